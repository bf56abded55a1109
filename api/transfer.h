// The multi-packet exchange shapes shared by the device operations: the
// handle list, the bulk download and the upload in pieces. Each runs on a
// link that the caller has already checked; each call that starts a new
// operation calls prepare itself only where stated.
#ifndef MODHAUL_API_TRANSFER_H_
#define MODHAUL_API_TRANSFER_H_

#include <cstdint>
#include <cstdio>

#include "api/modhaul.h"
#include "link/loader_driver.h"

namespace modhaul {

// A download or a list gives up with kMalformedReply after this many packets
// in a row that bring nothing (an unexpected code, or an empty kReplyMore): a
// handheld that never ends its reply must not hold the caller forever.
constexpr int32_t kMaxIdlePackets = 1000;

// Code 0 in a download means "not ready, ask again": a slow but correct
// handheld may answer it for a long time, so it is bounded by time, not by
// packets. A download gives up with LOADER_TIMEOUT when code 0 alone has answered for
// this long without data in between.
constexpr int32_t kMaxRepeatSeconds = 300;

// Test seam: the code-0 bound in milliseconds (a negative value restores
// kMaxRepeatSeconds).
void setRepeatLimitForTesting(int64_t milliseconds);

// The largest download size the library allocates for a module or a group
// image announced by the handheld (8 MiB, the module file limit).
constexpr uint32_t kMaxDownloadSize = 8u * 1024 * 1024;

// The largest VM dump file the library writes (1 GiB). The dump announces no
// size; real ones are far smaller.
constexpr int32_t kMaxDumpSize = 1 << 30;

// Reads a list reply after its request was sent: packets kReplyMore...
// kReplyDone, each a run of big-endian 16-bit values (an odd last byte is
// ignored). LOADER_TIMEOUT when a packet is missing, kMalformedReply when one
// has another code; LOADER_BUFFER_TOO_SMALL when the values would pass
// `capacity` (values of earlier packets stay stored, `count` unwritten). A
// list that does not fit is still read to its end, so that its last packets
// are not taken for the reply to the next request.
LoaderStatus readHandleList(LoaderDriver& link, uint16_t* handles, int32_t capacity, int32_t* count);

// How a download reports progress through its callback.
enum class DownloadProgress {
  kNone,         // no reports
  kEveryPacket,  // (total, received) after every packet; the result is ignored
  kCancellable,  // (total, received) after every kReplyMore; 0 sends kCmdCancel, gives LOADER_CANCELLED
};

struct DownloadReport {
  DownloadProgress mode = DownloadProgress::kNone;
  ProgressCallback callback = nullptr;
  int32_t total = 0;
};

// Bulk download after the opening request was answered kReplyDone: sends
// kCmdPiece and receives each packet straight into `buffer` at the running
// offset R with the room left (size - R) as maximum. kReplyMore adds its
// length to R and asks for the next packet, kReplyRepeat asks again (for at
// most kMaxRepeatSeconds in a row, then LOADER_TIMEOUT), kReplyDone ends the
// download (its payload lands at R but is not counted), any other code is
// refused with the control packet (kControlRefuse) and the next packet read.
// A lost packet gives LOADER_TIMEOUT; a kReplyDone that leaves the buffer
// short of `size` gives kMalformedReply.
LoaderStatus downloadToBuffer(LoaderDriver& link, uint8_t* buffer, uint32_t size,
                              const DownloadReport& report = {});

// The same download appended to `file` through the packet buffer (maximum
// kMaxPayload per packet); a short write gives LOADER_UNABLE_TO_READ_FILE. A
// download without an announced size gives kMalformedReply as soon as it
// would pass `maxBytes`, so a handheld that never ends it cannot fill the
// disk.
LoaderStatus downloadToFile(LoaderDriver& link, std::FILE* file, int32_t maxBytes = kMaxDumpSize);

// How an upload reports progress: before each piece, (total, offset + sent)
// or, with countPiece, (total, offset + sent + piece). A result of 0 sends
// kCmdCancel (header only) and gives LOADER_CANCELLED without reading a
// reply. Before the opening reply it reports (total, offset) and ignores the
// result.
struct UploadReport {
  ProgressCallback callback = nullptr;  // null: no reports, no cancel
  int32_t total = 0;
  int32_t offset = 0;
  bool countPiece = false;
};

// prepare; sends the opening request {code, subcode} with its payload and
// reads its reply (none: LOADER_TIMEOUT; not kReplyDone: its status); then
// sends `data` in order as kCmdPiece pieces of at most kMaxPayload bytes,
// each of which must be answered kReplyDone. Returns LOADER_OK once every
// byte went out.
LoaderStatus upload(LoaderDriver& link, uint8_t code, uint8_t subcode, const uint8_t* payload,
                    uint16_t length, const uint8_t* data, uint32_t size, const UploadReport& report = {});

}  // namespace modhaul

#endif  // MODHAUL_API_TRANSFER_H_
