/*
 * Turns each desktop request packet into reply packets and keeps the channel's state between
 * calls. handle() first refuses oversized payloads, then applies the Config's forced answers and
 * unknown codes. dispatch() then picks the work by code and either pushes replies itself or
 * returns a status, which handle() sends as a header-only reply. Bulk data leaves through
 * startDownload() and sendPiece(), one piece per piece request. Uploads are announced in
 * handleUploadStart(), gathered by handlePiece() and handed to the device by finishUpload(). Only
 * handshake, control, cancel and disconnect work before a handshake, and any other request ends a
 * transfer that is still going on.
 */
#include "handheld/request_handler.h"

#include <algorithm>
#include <cstring>

#include "files/module_file.h"
#include "handheld/device_data.h"
#include "handheld/log.h"
#include "handheld/payload.h"
#include "handheld/screen.h"
#include "base/protocol.h"
#include "base/wire.h"

namespace modhaul::handheld {

namespace {

// Largest group image handleUploadStart accepts; a larger announced size is an invalid parameter.
constexpr size_t kMaxGroupImage = 65536;
// Largest stream handleUploadStart accepts, and so the most memory staged_ reserves for one
// upload.
constexpr size_t kMaxStream = 8388608;
constexpr size_t kMaxInfoText = 255;  // name and version in a module information reply
constexpr ReplyCode kNoReply = static_cast<ReplyCode>(0);  // cancel and control get no answer

// Builds a Reply by moving the payload in, so large download pieces are not copied again.
Reply reply(uint8_t code, Bytes payload = {}) { return Reply{code, std::move(payload)}; }


// The text of a payload up to its first NUL (or its end).
std::string textUpToNul(const uint8_t* p, size_t n) {
  // For bytes "ab\0c" with n 4 this finds the NUL at offset 2 and keeps "ab"; with no NUL all n
  // bytes are kept.
  const void* nul = std::memchr(p, 0, n);
  size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), length);
}

}  // namespace

// Only the device reference is set; every channel flag starts false through its member
// initializer.
RequestHandler::RequestHandler(Device& device) : device_(device) {}

// Returns the channel to the state before a handshake, dropping any upload or download and
// forgetting a requested finish or a due reset.
void RequestHandler::reset() {
  dropTransfer();
  handshaken_ = false;
  finishRequested_ = false;
  resetDue_ = false;
}

// Clears both transfer directions. shrink_to_fit gives back the staged or downloaded buffer, which
// can be as large as kMaxStream, instead of keeping its capacity for the next transfer.
void RequestHandler::dropTransfer() {
  upload_ = Upload::kNone;
  staged_.clear();
  staged_.shrink_to_fit();
  downloading_ = false;
  download_.clear();
  download_.shrink_to_fit();
  downloadPosition_ = 0;
}

void RequestHandler::handle(uint8_t code, uint8_t subcode, const uint8_t* payload, size_t length,
                            std::vector<Reply>& replies) {
  // A null payload becomes a pointer to one zero byte with length 0, so handlers can read
  // r.payload without a null check.
  static const uint8_t none = 0;
  Request r{code, subcode, payload ? payload : &none, payload ? length : 0};
  const Config& config = device_.config();
  // An oversized request also ends any transfer in progress, so later pieces cannot join a stream
  // that was cut.
  if (r.length > static_cast<size_t>(kMaxPayload)) {
    logf(1, "request %u with %zu payload bytes refused", unsigned{code}, r.length);
    dropTransfer();
    replies.push_back(reply(kReplyInvalidParameter));
    return;
  }
  // A forced answer comes before the handshake check and dispatch, and it leaves the transfer
  // state untouched.
  if (auto forced = config.answers.find(code); forced != config.answers.end()) {
    logf(2, "request %u answered %u by knob", unsigned{code}, unsigned{forced->second});
    replies.push_back(reply(forced->second));
    return;
  }
  if (config.unknownCommands.count(code)) {
    replies.push_back(reply(kReplyUnknownRequest));
    return;
  }
  // Remembers how many replies came before this request, so a failure can drop exactly this
  // request's replies.
  size_t before = replies.size();
  try {
    ReplyCode status = dispatch(r, replies);
    // The returned status is sent only if dispatch pushed nothing itself; kNoReply means the
    // request gets no reply at all.
    if (status != kNoReply && replies.size() == before) replies.push_back(reply(status));
  } catch (const StoreError& e) {
    logf(0, "%s", e.what());
    dropTransfer();
    // Replies already pushed for this request are discarded, so the desktop sees one failure reply
    // and never half a list or a download opening.
    replies.resize(before);
    replies.push_back(reply(e.full() ? kReplyFull : kReplyInternal));
  }
}

// Handles the request. Either pushes its replies itself, or returns the
// status to answer with in one header-only packet, or kNoReply.
ReplyCode RequestHandler::dispatch(const Request& r, std::vector<Reply>& replies) {
  // needs(n) checks for an exact payload length; handle16 reads the first two payload bytes as a
  // big-endian handle and is only called after needs(2) succeeds.
  auto needs = [&](size_t n) { return r.length == n; };
  auto handle16 = [&]() { return static_cast<uint16_t>(readBE16(r.payload)); };
  // done() pushes a 'd' reply with the payload and returns kReplyDone, so handle() adds no second
  // packet.
  auto done = [&](Bytes payload = {}) {
    replies.push_back(reply(kReplyDone, std::move(payload)));
    return kReplyDone;
  };

  if (r.code == kCmdHandshake) {
    // A handshake always starts from scratch, even in the middle of a session: any transfer is
    // dropped and the reset and finish flags are cleared.
    reset();
    handshaken_ = true;
    device_.logEventUnlessNewest("LOADER", "desktop connected");
    replies.push_back(reply(kReplyHandshake));
    return kReplyDone;
  }
  if (r.code == kCmdControl) {
    // The desktop asks again for the packet it has not received.
    if (!downloading_ || r.subcode != kControlRefuse) return kNoReply;
    // Answers the refusal with the next piece from downloadPosition_, which also ends the download
    // when that piece is the last.
    sendPiece(replies);
    return kReplyDone;
  }
  if (r.code == kCmdCancel) {
    if (upload_ != Upload::kNone || downloading_) logf(1, "transfer cancelled");
    dropTransfer();
    return kNoReply;
  }
  if (r.code == kCmdDisconnect) {
    dropTransfer();
    // A finish is asked for only after a handshake, and only when a reset load or factory reset
    // happened or the device has pending changes; handshaken_ stays set.
    finishRequested_ = handshaken_ && (resetDue_ || device_.hasPendingChanges());
    replies.push_back(reply(finishRequested_ ? kReplyFinish : kReplyDone));
    return kReplyDone;
  }
  // Before a handshake every other code, including piece requests, is answered as unknown.
  if (!handshaken_) return kReplyUnknownRequest;
  // Pieces are dispatched before the dropTransfer below; that call would otherwise end the very
  // upload or download they belong to.
  if (r.code == kCmdPiece) return handlePiece(r, replies);
  // Any other request ends a transfer that was still going on.
  dropTransfer();

  switch (r.code) {
    case kCmdLoadStart:
    case kCmdLoadStartNoReset:
    case kCmdPutGroup:
    case kCmdLoadOtaslStream:
      // All four start an upload; handleUploadStart returns a status only, and that status becomes
      // the header-only reply.
      return handleUploadStart(r);

    case kCmdGetModuleHandles:
      sendHandleList(device_.topLevelHandles(), replies);
      return kReplyDone;
    case kCmdGetModuleSiblingHandles: {
      if (!needs(2)) return kReplyInvalidParameter;
      auto handles = device_.siblingHandles(handle16());
      // An empty sibling list means no such module, so it is answered as an invalid handle rather
      // than sent as an empty list.
      if (handles.empty()) return kReplyInvalidHandle;
      sendHandleList(handles, replies);
      return kReplyDone;
    }
    case kCmdGetGroupHandles:
      sendHandleList(device_.groupHandles(), replies);
      return kReplyDone;

    case kCmdGetModuleInfo:
    case kCmdGetSiblingModuleInfo:
      return moduleInfo(r, replies);
    case kCmdGetModuleDependencies: {
      if (!needs(2)) return kReplyInvalidParameter;
      // Loaded without its image: only the dependency names are needed.
      auto record = device_.module(handle16(), false);
      if (!record) return kReplyInvalidHandle;
      Bytes list = record->dependencies;
      if (list.size() > kMaxPayload) {
        // One reply holds 2040 bytes of names: keep whole names only.
        size_t end = 0;
        size_t kept = 0;
        // Walks the NUL-terminated names, each n counting its terminator, and stops before the
        // first name that would cross kMaxPayload. Names of 1000, 1000 and 100 bytes give p =
        // 1001, then 2002; the third needs 2103, so end is 2002 and kept is 2.
        for (size_t p = 0; p < list.size() && p < kMaxPayload; ++kept) {
          size_t n = strnlen(reinterpret_cast<const char*>(&list[p]), list.size() - p) + 1;
          if (p + n > kMaxPayload) break;
          p += n;
          end = p;
        }
        logf(1, "warning: dependency list of module %s cut to %zu names (%zu of %zu bytes): "
                "one reply holds %d bytes",
             record->name.c_str(), kept, end, list.size(), kMaxPayload);
        list.resize(end);
      }
      return done(std::move(list));
    }
    case kCmdGetModuleHandleByName:
    case kCmdGetGroupHandleByName: {
      if (r.length == 0) return kReplyInvalidParameter;
      // The whole payload is taken as the name, without stopping at a NUL, unlike the purge
      // request below.
      std::string name(reinterpret_cast<const char*>(r.payload), r.length);
      auto handle = r.code == kCmdGetModuleHandleByName ? device_.moduleHandle(name)
                                                       : device_.groupHandle(name);
      if (!handle) return kReplyInvalidHandle;
      return done(be16(*handle));
    }
    case kCmdDeleteModule:
    case kCmdForceDeleteModule:
      if (!needs(2)) return kReplyInvalidParameter;
      // Deleting answers with the device's own status; the force request passes true to
      // eraseModule.
      return device_.eraseModule(handle16(), r.code == kCmdForceDeleteModule);
    case kCmdDeleteAllModules:
      return device_.eraseAllModules();
    case kCmdSaveModule: {
      if (!needs(2)) return kReplyInvalidParameter;
      // Loaded with its image, which is moved into the download: the opening 'd' holds its 4-byte
      // length and the bytes follow piece by piece.
      auto record = device_.module(handle16(), true);
      if (!record) return kReplyInvalidHandle;
      Bytes opening = be32(static_cast<uint32_t>(record->image.size()));
      return startDownload(std::move(record->image), std::move(opening), replies);
    }

    case kCmdGetGroup: {
      if (!needs(2)) return kReplyInvalidParameter;
      auto record = device_.group(handle16());
      if (!record) return kReplyInvalidHandle;
      Bytes opening = be32(static_cast<uint32_t>(record->image.size()));
      return startDownload(std::move(record->image), std::move(opening), replies);
    }
    case kCmdDeleteGroup:
      if (!needs(2)) return kReplyInvalidParameter;
      return device_.deleteGroup(handle16());

    case kCmdDeletePersistentStore:
      device_.deletePersistentStore();
      return done();
    case kCmdDebugMode:
      // The flag byte must be exactly 0 or 1; any other value is refused before the device is
      // touched.
      if (!needs(1) || r.payload[0] > 1) return kReplyInvalidParameter;
      device_.setVmDebug(r.payload[0] == 1);
      return done();
    case kCmdGetDeviceInfo:
      return done(deviceInfo(device_));
    case kCmdGetEventLogSize:
      return done(be32(static_cast<uint32_t>(device_.eventCount())));
    case kCmdGetEventLogEntry: {
      if (!needs(2)) return kReplyInvalidParameter;
      auto text = device_.eventText(handle16());
      // An index with no entry is answered as an invalid parameter, not an invalid handle.
      if (!text) return kReplyInvalidParameter;
      // Entry reply: a 16-bit big-endian text length, then the text bytes with no terminator.
      Bytes out = be16(static_cast<uint32_t>(text->size()));
      out.insert(out.end(), text->begin(), text->end());
      return done(std::move(out));
    }
    case kCmdClearEventLog:
      device_.clearEventLog();
      return done();
    case kCmdGetOSMetrics:
      return done(osMetrics(device_));
    case kCmdGetBootromMetrics:
      return done(bootromMetrics());
    case kCmdSetTime:
      if (!needs(4)) return kReplyInvalidParameter;
      device_.setTime(readBE32(r.payload));
      return done();
    case kCmdSetWafsLegacy:
      if (!needs(4)) return kReplyInvalidParameter;
      device_.changeWafs(0xFFFFFFFF, readBE32(r.payload) != 0);
      return done();
    case kCmdActivateWafs:
    case kCmdDeactivateWafs:
      if (!needs(4)) return kReplyInvalidParameter;
      // Activate and deactivate share this call and differ only in the flag, taken from the
      // request code.
      device_.changeWafs(readBE32(r.payload), r.code == kCmdActivateWafs);
      return done();
    case kCmdScreenDump: {
      if (!needs(4)) return kReplyInvalidParameter;
      auto screen = renderScreen(readBE32(r.payload), screenContent(device_));
      if (!screen) return kReplyInvalidParameter;
      // The opening is 12 bytes: the 4-byte data length, then type, width, height and depth as
      // 16-bit fields. A primary dump opens with 76800, 1, 240, 160, 16.
      Bytes opening = be32(static_cast<uint32_t>(screen->data.size()));
      appendBE16(opening, screen->type);
      appendBE16(opening, screen->width);
      appendBE16(opening, screen->height);
      appendBE16(opening, screen->depth);
      return startDownload(std::move(screen->data), std::move(opening), replies);
    }
    case kCmdNvStoreDump: {
      Bytes image = nvStoreImage(device_);
      Bytes opening = be32(static_cast<uint32_t>(image.size()));
      return startDownload(std::move(image), std::move(opening), replies);
    }
    case kCmdJavaDump: {
      Bytes dump = vmDump(device_);
      Bytes opening = be32(static_cast<uint32_t>(dump.size()));
      return startDownload(std::move(dump), std::move(opening), replies);
    }
    case kCmdRecoverFlash:
      if (!needs(4)) return kReplyInvalidParameter;
      device_.recoverFlash(readBE32(r.payload));
      return done();
    case kCmdLogStackTraces:
      device_.logStackTraces();
      return done();
    case kCmdResetToFactory:
      device_.factoryReset();
      // Recorded so that a later disconnect asks the desktop to finish the session.
      resetDue_ = true;
      return done();
    case kCmdForcePendingUpdates:
      device_.applyPendingChanges();
      return done();
    case kCmdSupportsHotSwap:
      return done();

    case kCmdPurgeOtaslStream: {
      // The name ends at the first NUL or at the end of the payload; an empty name is refused.
      std::string name = textUpToNul(r.payload, r.length);
      if (name.empty()) return kReplyInvalidParameter;
      return device_.purgeStream(name);
    }
    case kCmdSetOtaslState:
      if (!needs(4)) return kReplyInvalidParameter;
      device_.setOtaslState(readBE32(r.payload));
      return done();

    default:
      return kReplyUnknownRequest;
  }
}

// ---- Lists ----

void RequestHandler::sendHandleList(const std::vector<uint16_t>& handles,
                                    std::vector<Reply>& replies) {
  // Two bytes per handle, so one packet holds kMaxPayload / 2 handles. With 1020 per packet, 2500
  // handles go out as 1020 'n', 1020 'n', then 460 'd'.
  constexpr size_t kPerPacket = kMaxPayload / 2;
  size_t i = 0;
  // A do-while loop, so an empty list still gets one empty 'd' that ends it.
  do {
    size_t n = std::min(kPerPacket, handles.size() - i);
    Bytes payload(n * 2);
    for (size_t k = 0; k < n; ++k) writeBE16(&payload[k * 2], handles[i + k]);
    i += n;
    replies.push_back(reply(i < handles.size() ? kReplyMore : kReplyDone, std::move(payload)));
  } while (i < handles.size());
}

// ---- Single records ----

ReplyCode RequestHandler::moduleInfo(const Request& r, std::vector<Reply>& replies) {
  if (r.length != 2) return kReplyInvalidParameter;
  // Fetched without the image; imageSize still gives its length.
  auto record = device_.module(static_cast<uint16_t>(readBE16(r.payload)), false);
  if (!record) return kReplyInvalidHandle;
  // Name and version are each cut to kMaxInfoText bytes so their lengths stay within the limit of
  // a module information reply.
  std::string name = record->name.substr(0, kMaxInfoText);
  std::string version = record->version.substr(0, kMaxInfoText);
  if (name.size() < record->name.size() || version.size() < record->version.size()) {
    logf(1, "warning: information on module %s cut to %zu name and %zu version bytes",
         name.c_str(), name.size(), version.size());
  }
  // The top-level request (110) describes the application: the size is
  // that of its whole sibling set. 125 describes the one module.
  uint32_t size = r.code == kCmdGetModuleInfo
                      ? static_cast<uint32_t>(device_.siblingSetSize(record->handle))
                      : record->imageSize;
  // The leading 16-bit size saturates: 70000 is sent as 65535 here, while the 32-bit field near
  // the end carries the full 70000.
  Bytes out = be16(std::min<uint32_t>(size, 0xFFFF));
  appendBE32(out, record->created);
  appendBE16(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  appendBE16(out, static_cast<uint32_t>(version.size()));
  out.insert(out.end(), version.begin(), version.end());
  // The full size again, in 32 bits, followed by the flags; this field and the 16-bit one at the
  // start come from the same value.
  appendBE32(out, size);
  appendBE32(out, record->flags);
  replies.push_back(reply(kReplyDone, std::move(out)));
  return kReplyDone;
}

// ---- Downloads ----

ReplyCode RequestHandler::startDownload(Bytes data, Bytes opening, std::vector<Reply>& replies) {
  // Only the opening goes out now; each later piece request takes the next part of download_
  // through sendPiece.
  downloading_ = true;
  download_ = std::move(data);
  downloadPosition_ = 0;
  replies.push_back(reply(kReplyDone, std::move(opening)));
  return kReplyDone;
}

// The next piece: 'n' while more follows, 'd' for the last one (an empty
// 'd' when nothing is left), which ends the download.
void RequestHandler::sendPiece(std::vector<Reply>& replies) {
  // Takes at most kMaxPayload bytes from the current position. With 5000 bytes and 2040 per piece,
  // the pieces are 2040 'n', 2040 'n', then 920 'd'.
  size_t left = download_.size() - downloadPosition_;
  size_t n = std::min(left, static_cast<size_t>(kMaxPayload));
  auto first = download_.begin() + static_cast<std::ptrdiff_t>(downloadPosition_);
  Bytes piece(first, first + static_cast<std::ptrdiff_t>(n));
  downloadPosition_ += n;
  // An empty download, or a position already at the end, gives left 0, so an empty 'd' is sent and
  // the download ends.
  bool last = n == left;
  replies.push_back(reply(last ? kReplyDone : kReplyMore, std::move(piece)));
  // The last piece ends the download, and a later piece request then finds neither a download nor
  // an upload.
  if (last) dropTransfer();
}

// ---- Uploads ----

ReplyCode RequestHandler::handleUploadStart(const Request& r) {
  size_t size = 0;
  Upload kind = Upload::kNone;
  // A stream announcement for "a" with info "b" is 'a' 0 'b' 0 and four size bytes, 8 bytes in
  // all.
  if (r.code == kCmdLoadOtaslStream) {
    // streamName NUL streamInfo NUL u32 size
    const uint8_t* end = r.payload + r.length;
    const uint8_t* nul1 = static_cast<const uint8_t*>(std::memchr(r.payload, 0, r.length));
    if (!nul1) return kReplyInvalidParameter;
    const uint8_t* info = nul1 + 1;
    const uint8_t* nul2 =
        static_cast<const uint8_t*>(std::memchr(info, 0, static_cast<size_t>(end - info)));
    // Refused unless both NULs are present, exactly four bytes follow the second, and the name
    // before the first NUL is not empty.
    if (!nul2 || end - (nul2 + 1) != 4 || nul1 == r.payload) return kReplyInvalidParameter;
    streamName_ = textUpToNul(r.payload, r.length);
    streamInfo_ = textUpToNul(info, static_cast<size_t>(end - info));
    size = readBE32(nul2 + 1);
    if (size > kMaxStream) return kReplyInvalidParameter;
    kind = Upload::kStream;
  } else {
    if (r.length != 4) return kReplyInvalidParameter;
    size = readBE32(r.payload);
    if (r.code == kCmdPutGroup) {
      // An empty group is rejected outright; an oversized one counts as a bad parameter.
      if (size == 0) return kReplyRejected;
      if (size > kMaxGroupImage) return kReplyInvalidParameter;
      kind = Upload::kGroup;
    } else {
      // A module image outside the length range is answered as rejected, not as a bad parameter.
      if (size < static_cast<size_t>(kMinModuleImageLength) ||
          size > static_cast<size_t>(kMaxModuleImageLength)) {
        return kReplyRejected;
      }
      kind = Upload::kModule;
      // Only the plain load start installs with a reset; the no-reset variant clears the flag.
      uploadWithReset_ = r.code == kCmdLoadStart;
    }
  }
  // Space is checked before any state changes, so a refusal leaves no upload open and later pieces
  // are answered as invalid parameters.
  ReplyCode space = device_.checkSpace(static_cast<int64_t>(size));
  if (space != kReplyDone) return space;
  upload_ = kind;
  uploadSize_ = size;
  staged_.clear();
  // Reserving the announced size keeps appending pieces from reallocating; the size has already
  // been bounded above.
  staged_.reserve(size);
  if (size == 0) return finishUpload();  // an empty stream is complete at once
  return kReplyDone;
}

ReplyCode RequestHandler::handlePiece(const Request& r, std::vector<Reply>& replies) {
  // A piece request during a download is a request for the next piece; its payload is ignored.
  if (downloading_) {
    sendPiece(replies);
    return kReplyDone;
  }
  if (upload_ == Upload::kNone) return kReplyInvalidParameter;
  // staged_ never grows past uploadSize_, so this subtraction cannot wrap. A piece crossing the
  // announced size drops the whole upload, not just the piece.
  if (r.length > uploadSize_ - staged_.size()) {
    logf(1, "upload piece runs past the announced size: transfer dropped");
    dropTransfer();
    return kReplyInvalidParameter;
  }
  staged_.insert(staged_.end(), r.payload, r.payload + r.length);
  // An upload that is still short gets a header-only 'd' for each piece.
  if (staged_.size() < uploadSize_) return kReplyDone;
  return finishUpload();
}

ReplyCode RequestHandler::finishUpload() {
  // kind is saved and staged_ moved out before dropTransfer clears them, so the channel is free
  // again even if the device call throws.
  Upload kind = upload_;
  Bytes data = std::move(staged_);
  dropTransfer();
  switch (kind) {
    case Upload::kModule: {
      ReplyCode status = device_.installModule(std::move(data), uploadWithReset_);
      // A reset becomes due only when the install succeeded or is pending; uploadWithReset_
      // survives dropTransfer, which does not touch it.
      if (status == kReplyDone || status == kReplyPending) resetDue_ |= uploadWithReset_;
      return status;
    }
    case Upload::kGroup:
      return device_.putGroup(std::move(data));
    case Upload::kStream:
      return device_.putStream(streamName_, streamInfo_, std::move(data));
    case Upload::kNone:
      break;
  }
  return kReplyInvalidParameter;
}

}  // namespace modhaul::handheld
