// Test fixture: a device on an in-memory store with a fixed clock, driven
// packet by packet through its request handler, plus builders for module
// and group images.
#ifndef MODHAUL_HANDHELD_TESTING_HANDHELD_FIXTURE_H_
#define MODHAUL_HANDHELD_TESTING_HANDHELD_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "files/testing/module_builder.h"
#include "handheld/device.h"
#include "handheld/payload.h"
#include "handheld/request_handler.h"
#include "base/protocol.h"
#include "base/wire.h"

namespace modhaul::handheld {

// A module image named `name` whose sibling table lists `siblings`.
inline Bytes moduleImage(const std::string& name, std::vector<std::string> siblings = {},
                         std::vector<std::string> references = {}, uint16_t codeSize = 16) {
  modhaul::testing::ModuleParams params;
  params.name = name;
  params.version = "1.0";
  params.siblings = std::move(siblings);
  for (const auto& r : references) params.references.push_back({r, "2.0"});
  params.codeSize = codeSize;
  return modhaul::testing::buildModule(params);
}

// A finished group image: name, then module entries, padded and checksummed.
inline Bytes groupImage(const std::string& name, const std::vector<std::string>& modules = {},
                        uint32_t flags = 0) {
  Bytes image(12, 0);
  writeLE32(image.data(), 0x7AD276AB);
  writeLE32(image.data() + 8, flags);
  image.insert(image.end(), name.begin(), name.end());
  image.push_back(0);
  for (const auto& m : modules) {
    image.push_back(0);
    image.push_back(0);
    image.insert(image.end(), m.begin(), m.end());
    image.push_back(0);
  }
  while (image.size() % 4 != 0) image.push_back(0xFF);
  writeLE32(image.data() + 4,
            crc32Update(0xFFFFFFFF, image.data() + 12, static_cast<int32_t>(image.size() - 12)));
  return image;
}

class HandheldTest : public ::testing::Test {
 protected:
  static constexpr int64_t kClockMs = 1700000000000;

  HandheldTest() { rebuild(); }

  // Recreates the device and handler with the current config (same store).
  void rebuild() {
    handler_.reset();
    device_ = std::make_unique<Device>(store_, config_, [] { return kClockMs; });
    handler_ = std::make_unique<RequestHandler>(*device_);
  }

  std::vector<Reply> send(uint8_t code, const Bytes& payload = {}, uint8_t subcode = 0) {
    std::vector<Reply> replies;
    handler_->handle(code, subcode, payload.data(), payload.size(), replies);
    return replies;
  }

  // The code of the one reply a request gets.
  uint8_t status(uint8_t code, const Bytes& payload = {}) {
    auto replies = send(code, payload);
    EXPECT_EQ(replies.size(), 1u) << "request " << int{code};
    return replies.empty() ? 0 : replies[0].code;
  }

  void handshake() { ASSERT_EQ(status(kCmdHandshake), kReplyHandshake); }

  // Opening request plus 104 pieces of at most 2040 bytes; returns the code
  // of the first reply that is not 'd' (or of the last piece).
  uint8_t upload(uint8_t code, const Bytes& opening, const Bytes& data, uint8_t subcode = 1) {
    auto replies = send(code, opening, subcode);
    if (replies.size() != 1) return 0;
    if (replies[0].code != kReplyDone) return replies[0].code;
    uint8_t last = kReplyDone;
    for (size_t sent = 0; sent < data.size();) {
      size_t n = std::min<size_t>(kMaxPayload, data.size() - sent);
      last = status(kCmdPiece, Bytes(data.begin() + static_cast<long>(sent),
                                    data.begin() + static_cast<long>(sent + n)));
      sent += n;
      if (last != kReplyDone) return last;
    }
    return last;
  }

  uint8_t load(const Bytes& image, uint8_t code = kCmdLoadStart) {
    return upload(code, be32(static_cast<uint32_t>(image.size())), image);
  }

  uint8_t putGroup(const Bytes& image) {
    return upload(kCmdPutGroup, be32(static_cast<uint32_t>(image.size())), image, 0);
  }

  // A bulk download: the opening reply's payload in *opening, then the data.
  Bytes download(uint8_t code, const Bytes& payload, Bytes* opening = nullptr) {
    auto replies = send(code, payload);
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty() || replies[0].code != kReplyDone) return {};
    if (opening) *opening = replies[0].payload;
    Bytes data;
    for (int guard = 0; guard < 100000; ++guard) {
      auto piece = send(kCmdPiece);
      EXPECT_EQ(piece.size(), 1u);
      if (piece.size() != 1) break;
      EXPECT_LE(piece[0].payload.size(), static_cast<size_t>(kMaxPayload));
      data.insert(data.end(), piece[0].payload.begin(), piece[0].payload.end());
      if (piece[0].code == kReplyDone) break;
      EXPECT_EQ(piece[0].code, kReplyMore);
    }
    return data;
  }

  // The handles of a list reply ('n' packets then 'd').
  std::vector<uint16_t> list(uint8_t code, const Bytes& payload = {}) {
    std::vector<uint16_t> handles;
    auto replies = send(code, payload);
    for (size_t i = 0; i < replies.size(); ++i) {
      const Reply& r = replies[i];
      EXPECT_EQ(r.code, i + 1 == replies.size() ? kReplyDone : kReplyMore);
      EXPECT_LE(r.payload.size(), static_cast<size_t>(kMaxPayload));
      for (size_t k = 0; k + 1 < r.payload.size(); k += 2) handles.push_back(readBE16(&r.payload[k]));
    }
    return handles;
  }

  uint16_t handleOf(const std::string& name) {
    auto replies = send(kCmdGetModuleHandleByName, Bytes(name.begin(), name.end()));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1 || replies[0].code != kReplyDone) return 0;
    return readBE16(replies[0].payload.data());
  }

  Config config_;
  Store store_{":memory:"};
  std::unique_ptr<Device> device_;
  std::unique_ptr<RequestHandler> handler_;
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_TESTING_HANDHELD_FIXTURE_H_
