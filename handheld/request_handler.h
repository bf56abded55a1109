// The loader side of the packet protocol: takes the desktop's request
// packets one at a time and produces the reply packets, driving the device
// model. It keeps the state of one channel: whether the handshake was done,
// the upload being staged or the download being sent, and whether the
// session must be finished.
//
// Reply shapes: one packet; handle lists as 'n' packets of at most 2040
// bytes and a last 'd'; bulk downloads as an opening 'd' and one piece per
// 104 request; uploads answered piece by piece. Cancel (122) and control
// packets (code 0) get no reply of their own. Knobs from the Config force
// replies before anything is dispatched.
#ifndef MODHAUL_HANDHELD_REQUEST_HANDLER_H_
#define MODHAUL_HANDHELD_REQUEST_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "handheld/device.h"

namespace modhaul::handheld {

struct Reply {
  uint8_t code = 0;
  Bytes payload;  // at most 2040 bytes
};

class RequestHandler {
 public:
  explicit RequestHandler(Device& device);

  // Starts a new channel: no handshake yet, nothing staged.
  void reset();

  // Handles one request and appends its replies, in order.
  void handle(uint8_t code, uint8_t subcode, const uint8_t* payload, size_t length,
              std::vector<Reply>& replies);

  // True once a disconnect (141) was answered 'x'.
  bool finishRequested() const { return finishRequested_; }

 private:
  enum class Upload { kNone, kModule, kGroup, kStream };

  struct Request {
    uint8_t code;
    uint8_t subcode;
    const uint8_t* payload;
    size_t length;
  };

  ReplyCode dispatch(const Request& r, std::vector<Reply>& replies);
  ReplyCode handleUploadStart(const Request& r);
  ReplyCode handlePiece(const Request& r, std::vector<Reply>& replies);
  void sendPiece(std::vector<Reply>& replies);
  ReplyCode startDownload(Bytes data, Bytes opening, std::vector<Reply>& replies);
  void sendHandleList(const std::vector<uint16_t>& handles, std::vector<Reply>& replies);
  ReplyCode moduleInfo(const Request& r, std::vector<Reply>& replies);
  ReplyCode finishUpload();
  void dropTransfer();

  Device& device_;
  bool handshaken_ = false;
  bool finishRequested_ = false;
  bool resetDue_ = false;  // a reset load or a factory reset happened

  Upload upload_ = Upload::kNone;
  size_t uploadSize_ = 0;
  bool uploadWithReset_ = false;
  std::string streamName_;
  std::string streamInfo_;
  Bytes staged_;

  bool downloading_ = false;
  Bytes download_;
  size_t downloadPosition_ = 0;
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_REQUEST_HANDLER_H_
