// Test support: a raw client of a device endpoint that speaks the frames
// and the loader's packets directly, without the library. Every receive
// gives up after a time-out, so a handheld that stops answering fails the
// test instead of hanging it.
//
//   EndpointClient client;
//   ASSERT_TRUE(client.connect(handheld.socketPath()));
//   ASSERT_TRUE(client.openChannel());       // O, then Y and the sync byte
//   ASSERT_TRUE(client.handshake());         // 100 answered 'e'
//   auto reply = client.request(113);        // one reply packet
#ifndef MODHAUL_TESTS_SUPPORT_ENDPOINT_CLIENT_H_
#define MODHAUL_TESTS_SUPPORT_ENDPOINT_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/frame.h"

namespace modhaul::testing {

struct RawPacket {
  uint8_t code = 0;
  std::vector<uint8_t> payload;
};

class EndpointClient {
 public:
  explicit EndpointClient(int timeoutMs = 10000) : timeoutMs_(timeoutMs) {}
  ~EndpointClient();
  EndpointClient(const EndpointClient&) = delete;
  EndpointClient& operator=(const EndpointClient&) = delete;

  bool connect(const std::string& socketPath);
  void disconnect();
  bool connected() const { return fd_ >= 0; }
  // The socket, for tests that shape it (buffer sizes, a half close).
  int fd() const { return fd_; }

  // Frames.
  bool send(FrameType type, const std::vector<uint8_t>& body = {});
  bool send(FrameType type, const std::string& body);
  // Writes raw bytes (for malformed frames).
  bool sendRaw(const std::vector<uint8_t>& bytes);
  // False on time-out, end of stream or a malformed frame.
  bool receive(Frame* frame);
  // True when the handheld has closed the connection (end of stream within
  // the time-out, ignoring any frames that come first).
  bool waitForClose();

  // O with the loader channel's name; true after Y and the sync byte.
  // Otherwise *refusal gets the N text (if one came).
  bool openChannel(std::string* refusal = nullptr, const std::string& name = "QVX_Modhaul");

  // Packets on the open channel: header and payload as two D frames.
  bool sendPacket(uint8_t code, const std::vector<uint8_t>& payload = {}, uint8_t subcode = 0);
  std::optional<RawPacket> receivePacket();
  // sendPacket, then one receivePacket.
  std::optional<RawPacket> request(uint8_t code, const std::vector<uint8_t>& payload = {},
                                   uint8_t subcode = 0);
  bool handshake();

  // Q, then its q: the properties, or nothing when the answer is missing,
  // of another type or malformed.
  std::optional<std::vector<PropertyEntry>> queryProperties();

 private:
  int fd_ = -1;
  int timeoutMs_;
};

}  // namespace modhaul::testing

#endif  // MODHAUL_TESTS_SUPPORT_ENDPOINT_CLIENT_H_
