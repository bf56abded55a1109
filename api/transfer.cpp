/*
 * Implements the three multi-packet exchanges on a LoaderDriver: the handle list, the bulk
 * download and the upload in pieces. Buffer and file downloads share one loop that works through
 * the DownloadSink interface. room() says where the next payload lands and how many bytes it may
 * hold, landed() keeps or refuses it, received() feeds progress reports, and refusal() names the
 * status of a refused packet. readHandleList gathers big-endian 16-bit values from consecutive
 * replies, and upload sends an opening request and then kCmdPiece pieces. The bound on code-0
 * polling is a file-wide variable that the test seam can change.
 */
#include "api/transfer.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "api/exchange.h"
#include "base/wire.h"

namespace modhaul {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by every download in the process; only setRepeatLimitForTesting changes it, so a test
// that lowers it has to restore it.
std::chrono::milliseconds g_repeatLimit = std::chrono::seconds(kMaxRepeatSeconds);

// Where the packets of a download land.
class DownloadSink {
 public:
  // Address for the next packet and the most bytes it may hold.
  virtual uint8_t* room(int32_t* maxLength) = 0;
  // A data packet of `length` bytes landed in the room; `last` for kReplyDone.
  // False when it could not be kept.
  virtual bool landed(int32_t length, bool last) = 0;
  // Bytes counted so far, as passed to progress callbacks.
  virtual int32_t received() const = 0;
  // The status of a packet that landed() refused.
  virtual LoaderStatus refusal() const = 0;

 protected:
  // Protected and non-virtual, so a sink cannot be deleted through a DownloadSink pointer; the
  // sinks here live on the stack of their caller.
  ~DownloadSink() = default;
};

// Lands each packet straight in the caller's buffer at the running offset, so the room shrinks as
// bytes arrive and no copy is made.
class BufferSink final : public DownloadSink {
 public:
  BufferSink(uint8_t* buffer, uint32_t size) : buffer_(buffer), size_(size) {}
  // With size_ 6 and 4 received, maxLength is 2 and the next packet lands at buffer_ + 4; the
  // INT32_MAX cap keeps the int32_t maximum from turning negative for sizes above 2 GiB.
  uint8_t* room(int32_t* maxLength) override {
    *maxLength = static_cast<int32_t>(std::min<uint32_t>(size_ - received_, INT32_MAX));
    return buffer_ + received_;
  }
  bool landed(int32_t length, bool last) override {
    // The last packet lies at the running offset but is not counted. It
    // must complete the announced size: a download that ends early would
    // leave bytes in the buffer that the handheld never sent.
    if (last) return received_ + static_cast<uint32_t>(length) == size_;
    received_ += static_cast<uint32_t>(length);
    return true;
  }
  int32_t received() const override { return static_cast<int32_t>(received_); }
  // landed() refuses only a final packet that misses the announced size, so that is the only
  // refusal to report.
  LoaderStatus refusal() const override { return kMalformedReply; }

 private:
  uint8_t* buffer_;
  uint32_t size_;
  uint32_t received_ = 0;
};

// Receives every packet into one fixed buffer and appends it to the file, counting written bytes
// against maxBytes_.
class FileSink final : public DownloadSink {
 public:
  FileSink(std::FILE* file, int32_t maxBytes) : file_(file), maxBytes_(maxBytes) {}
  // Every packet reuses the same buffer, so landed() must write it out before the next room() call
  // overwrites it.
  uint8_t* room(int32_t* maxLength) override {
    *maxLength = kMaxPayload;
    return packet_;
  }
  bool landed(int32_t length, bool) override {
    // Empty packets, including a bare kReplyDone, write nothing and are always accepted.
    if (length == 0) return true;
    // Written as a subtraction so that written_ + length cannot overflow; with maxBytes_ 4084 and
    // 4080 written, a 5-byte packet is refused and none of it reaches the file.
    if (length > maxBytes_ - written_) {
      tooLong_ = true;
      return false;
    }
    // A failed or short write leaves tooLong_ false, so refusal() reports a file error rather than
    // a malformed reply.
    if (std::fwrite(packet_, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) {
      return false;
    }
    written_ += length;
    return true;
  }
  int32_t received() const override { return written_; }
  LoaderStatus refusal() const override { return tooLong_ ? kMalformedReply : LOADER_UNABLE_TO_READ_FILE; }

 private:
  std::FILE* file_;
  int32_t maxBytes_;
  uint8_t packet_[kPacketBufferSize];
  int32_t written_ = 0;
  bool tooLong_ = false;
};

// Expects the opening request to be answered already; it asks for the first piece itself and then
// answers each packet except kReplyDone with exactly one message, so the handheld always has a
// request or refusal to act on.
LoaderStatus download(LoaderDriver& link, DownloadSink& sink, const DownloadReport& report) {
  // A mode without a callback behaves as kNone.
  const bool everyPacket = report.mode == DownloadProgress::kEveryPacket && report.callback != nullptr;
  const bool cancellable = report.mode == DownloadProgress::kCancellable && report.callback != nullptr;
  // This (total, 0) report comes before the first kCmdPiece is sent.
  if (everyPacket) report.callback(report.total, 0);
  link.sendCommand(kCmdPiece, 0);
  // idle counts packets in a row that brought no data; repeating and repeatSince track an unbroken
  // run of kReplyRepeat.
  int32_t idle = 0;
  bool repeating = false;  // code 0 answered since the last other packet
  Clock::time_point repeatSince;
  for (;;) {
    PacketHeader header{};
    int32_t maxLength = 0;
    uint8_t* at = sink.room(&maxLength);
    // A missing packet ends the download without sending anything further.
    if (!link.receivePacket(&header, at, maxLength)) return LOADER_TIMEOUT;
    const bool data = header.code == kReplyMore || header.code == kReplyDone;
    // Only data packets reach the sink; a refused one returns the sink's status at once, before
    // any progress report.
    if (data && !sink.landed(header.length, header.code == kReplyDone)) return sink.refusal();
    // The kReplyDone payload is not counted, so the last report shows the bytes before it.
    if (everyPacket) report.callback(report.total, sink.received());
    if (header.code == kReplyDone) return LOADER_OK;

    if (header.code == kReplyRepeat) {
      // Polling a slow handheld: bounded by time, and not an idle packet.
      const Clock::time_point now = Clock::now();
      // The clock starts at the first repeat of a run; any other code clears the run.
      if (!repeating) repeatSince = now;
      repeating = true;
      // With a limit of 0 the first repeat never trips (0 is not greater than 0); a later one does
      // once any time has passed.
      if (now - repeatSince > g_repeatLimit) return LOADER_TIMEOUT;
    } else {
      repeating = false;
      // A data packet with bytes resets the count; an empty kReplyMore or an unknown code adds
      // one, so the 1001st such packet in a row ends the download.
      idle = data && header.length > 0 ? 0 : idle + 1;
      if (idle > kMaxIdlePackets) return kMalformedReply;
    }
    if (header.code == kReplyMore) {
      // Cancelling is offered only after kReplyMore, while the handheld waits for the next piece;
      // kCmdCancel is sent in its place and no reply is read.
      if (cancellable && report.callback(report.total, sink.received()) == 0) {
        link.sendCommand(kCmdCancel, 0);
        return LOADER_CANCELLED;
      }
      link.sendCommand(kCmdPiece, 0);
    } else if (header.code == kReplyRepeat) {
      link.sendCommand(kCmdPiece, 0);
    } else {
      // An unknown code is answered with the refuse control instead of a request, and the loop
      // reads the next packet as usual.
      link.sendControl(kControlRefuse);
    }
  }
}

}  // namespace

// A negative value restores kMaxRepeatSeconds; any other value is taken as milliseconds.
void setRepeatLimitForTesting(int64_t milliseconds) {
  g_repeatLimit = milliseconds < 0 ? std::chrono::milliseconds(std::chrono::seconds(kMaxRepeatSeconds))
                                   : std::chrono::milliseconds(milliseconds);
}

// Keeps reading to kReplyDone even after the caller's array is full, so the link stays in step
// with the handheld.
LoaderStatus readHandleList(LoaderDriver& link, uint16_t* handles, int32_t capacity, int32_t* count) {
  Packet reply;
  int32_t stored = 0;
  int32_t idle = 0;
  int32_t listed = 0;
  bool overflowed = false;
  for (;;) {
    // One Packet is reused for every reply; its values are copied out before the next receive.
    if (!link.receivePacket(&reply.header, reply.payload, kMaxPayload)) return LOADER_TIMEOUT;
    const uint8_t code = reply.header.code;
    // The first packet with another code ends the read with count unwritten.
    if (code != kReplyMore && code != kReplyDone) return kMalformedReply;
    // Integer division drops an odd trailing byte: a 3-byte payload gives k = 1.
    const int32_t k = reply.header.length / 2;
    // listed counts every value received, stored or not, so the cap on distinct handles still
    // applies after an overflow.
    listed += k;
    // No list of distinct handles is longer; a handheld that keeps sending
    // is not followed for ever.
    if (listed > LOADER_MAX_HANDLES) return LOADER_BUFFER_TOO_SMALL;
    // Once set, overflowed stays set and later packets are not stored even if they would fit, so
    // the array keeps a prefix of the list. With capacity 5 and packets of 2, 3 and 1 values, the
    // third sets it and stored stays 5.
    overflowed = overflowed || k > capacity - stored;
    if (!overflowed) {
      for (int32_t i = 0; i < k; ++i) handles[stored + i] = readBE16(reply.payload + 2 * i);
      stored += k;
    }
    if (code == kReplyDone) {
      // Reached only after the whole list has been read.
      if (overflowed) return LOADER_BUFFER_TOO_SMALL;
      *count = stored;
      return LOADER_OK;
    }
    // As in download: more than kMaxIdlePackets empty packets in a row end the read.
    idle = k > 0 ? 0 : idle + 1;
    if (idle > kMaxIdlePackets) return kMalformedReply;
  }
}

// buffer must hold size bytes; the sink exists only for this call.
LoaderStatus downloadToBuffer(LoaderDriver& link, uint8_t* buffer, uint32_t size, const DownloadReport& report) {
  BufferSink sink(buffer, size);
  return download(link, sink, report);
}

// File downloads get no progress reports and cannot be cancelled.
LoaderStatus downloadToFile(LoaderDriver& link, std::FILE* file, int32_t maxBytes) {
  FileSink sink(file, maxBytes);
  return download(link, sink, DownloadReport{});
}

LoaderStatus upload(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                    uint16_t length, const uint8_t* data, uint32_t size, const UploadReport& report) {
  // Unlike download and readHandleList, upload calls prepare itself before its opening request.
  link.prepare();
  link.sendPacket(PacketHeader{code, subcode, length}, payload);
  // The result of this first report is ignored, so no cancel is possible before the reply.
  if (report.callback != nullptr) report.callback(report.total, report.offset);
  Packet reply;
  if (!link.receivePacket(&reply.header, reply.payload, kMaxPayload)) return LOADER_TIMEOUT;
  // Any reply other than kReplyDone is turned into a status by statusFromReply and ends the upload
  // before any data is sent.
  if (LoaderStatus status = statusFromReply(reply.header.code); status != LOADER_OK) return status;

  // With size 0 the loop never runs and only the opening request goes out.
  uint32_t sent = 0;
  while (sent < size) {
    const uint32_t piece = std::min<uint32_t>(size - sent, kMaxPayload);
    if (report.callback != nullptr) {
      // With offset 100 and countPiece, a first piece of 2040 bytes is reported as 2140 before it
      // is sent; without countPiece it is reported as 100.
      const uint32_t done = sent + (report.countPiece ? piece : 0);
      if (report.callback(report.total, report.offset + static_cast<int32_t>(done)) == 0) {
        link.sendCommand(kCmdCancel, 0);
        return LOADER_CANCELLED;
      }
    }
    // exchangeOn sends the piece and reads its reply; a failure returns at once and leaves the
    // remaining data unsent.
    LoaderStatus status = exchangeOn(link, kCmdPiece, 0, data + sent, static_cast<uint16_t>(piece), reply);
    if (status != LOADER_OK) return status;
    sent += piece;
  }
  return LOADER_OK;
}

}  // namespace modhaul
