// Feeds packet sequences to the virtual handheld's request handler: every
// request, in any order and with any payload, must get well-formed replies
// (each payload inside one packet) and never crash the device model.
//
// Input: records of [code, subcode, length (1 byte), payload of that length
// (cut at the end of the input)]. A handshake runs first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "handheld/device.h"
#include "handheld/log.h"
#include "handheld/request_handler.h"
#include "base/protocol.h"

using namespace modhaul::handheld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (setLogVerbosity(-1), true);
  (void)quiet;
  Config config;
  config.flashCapacity = 256 * 1024;
  config.inUseModules = {"app"};
  Store store(":memory:");
  Device device(store, config, [] { return int64_t{1700000000000}; });
  RequestHandler handler(device);
  std::vector<Reply> replies;
  handler.handle(modhaul::kCmdHandshake, 0, nullptr, 0, replies);

  // Long uploads are made of many records: a record with code 0xFF repeats
  // the previous request (a 104 piece) `subcode` times.
  uint8_t lastCode = 0;
  std::vector<uint8_t> lastPayload;
  size_t p = 0;
  while (p + 3 <= size) {
    uint8_t code = data[p];
    uint8_t subcode = data[p + 1];
    size_t length = data[p + 2];
    p += 3;
    if (length > size - p) length = size - p;
    std::vector<uint8_t> payload(data + p, data + p + length);
    p += length;
    int repeat = 1;
    if (code == 0xFF) {
      code = lastCode;
      repeat = subcode;
      payload = lastPayload;
      subcode = 0;
    }
    for (int i = 0; i < repeat; ++i) {
      replies.clear();
      handler.handle(code, subcode, payload.data(), payload.size(), replies);
      for (const Reply& r : replies) {
        if (r.payload.size() > static_cast<size_t>(modhaul::kMaxPayload)) std::abort();
      }
    }
    lastCode = code;
    lastPayload = std::move(payload);
  }
  return 0;
}
