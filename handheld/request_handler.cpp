#include "handheld/request_handler.h"

#include <algorithm>
#include <cstring>

#include "files/module_file.h"
#include "handheld/device_data.h"
#include "handheld/log.h"
#include "handheld/payload.h"
#include "handheld/screen.h"
#include "link/commands.h"
#include "link/wire.h"

namespace modhaul::handheld {

namespace {

constexpr size_t MaxGroupImage = 65536;
constexpr size_t MaxStream = 8388608;
constexpr size_t MaxInfoText = 255;  // name and version in a module information reply
constexpr Status NoReply = static_cast<Status>(0);  // cancel and control get no answer

Reply reply(uint8_t code, Bytes payload = {}) { return Reply{code, std::move(payload)}; }


// The text of a payload up to its first NUL (or its end).
std::string textUpToNul(const uint8_t* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), length);
}

}  // namespace

RequestHandler::RequestHandler(Device& device) : device_(device) {}

void RequestHandler::reset() {
  dropTransfer();
  handshaken_ = false;
  finishRequested_ = false;
  resetDue_ = false;
}

void RequestHandler::dropTransfer() {
  upload_ = Upload::None;
  staged_.clear();
  staged_.shrink_to_fit();
  downloading_ = false;
  download_.clear();
  download_.shrink_to_fit();
  downloadPosition_ = 0;
}

void RequestHandler::handle(uint8_t code, uint8_t subcode, const uint8_t* payload, size_t length,
                            std::vector<Reply>& replies) {
  static const uint8_t none = 0;
  Request r{code, subcode, payload ? payload : &none, payload ? length : 0};
  const Config& config = device_.config();
  if (r.length > static_cast<size_t>(MaxPayload)) {
    logf(1, "request %u with %zu payload bytes refused", unsigned{code}, r.length);
    dropTransfer();
    replies.push_back(reply(StatusInvalidParameter));
    return;
  }
  if (auto forced = config.answers.find(code); forced != config.answers.end()) {
    logf(2, "request %u answered %u by knob", unsigned{code}, unsigned{forced->second});
    replies.push_back(reply(forced->second));
    return;
  }
  if (config.unknownCommands.count(code)) {
    replies.push_back(reply(StatusUnknownRequest));
    return;
  }
  size_t before = replies.size();
  try {
    Status status = dispatch(r, replies);
    if (status != NoReply && replies.size() == before) replies.push_back(reply(status));
  } catch (const StoreError& e) {
    logf(0, "%s", e.what());
    dropTransfer();
    replies.resize(before);
    replies.push_back(reply(e.full() ? StatusFull : StatusInternal));
  }
}

// Handles the request. Either pushes its replies itself, or returns the
// status to answer with in one header-only packet, or NoReply.
Status RequestHandler::dispatch(const Request& r, std::vector<Reply>& replies) {
  auto needs = [&](size_t n) { return r.length == n; };
  auto handle16 = [&]() { return static_cast<uint16_t>(readBE16(r.payload)); };
  auto done = [&](Bytes payload = {}) {
    replies.push_back(reply(StatusOk, std::move(payload)));
    return StatusOk;
  };

  if (r.code == CmdHandshake) {
    reset();
    handshaken_ = true;
    device_.logEvent("LOADER", "desktop connected");
    replies.push_back(reply(StatusHandshake));
    return StatusOk;
  }
  if (r.code == CmdControl) {
    // The desktop asks again for the packet it has not received.
    if (!downloading_ || r.subcode != ControlRefuse) return NoReply;
    sendPiece(replies);
    return StatusOk;
  }
  if (r.code == CmdCancel) {
    if (upload_ != Upload::None || downloading_) logf(1, "transfer cancelled");
    dropTransfer();
    return NoReply;
  }
  if (r.code == CmdDisconnect) {
    dropTransfer();
    finishRequested_ = handshaken_ && (resetDue_ || device_.hasPendingChanges());
    replies.push_back(reply(finishRequested_ ? StatusFinish : StatusOk));
    return StatusOk;
  }
  if (!handshaken_) return StatusUnknownRequest;
  if (r.code == CmdPiece) return handlePiece(r, replies);
  // Any other request ends a transfer that was still going on.
  dropTransfer();

  switch (r.code) {
    case CmdLoadStart:
    case CmdLoadStartNoReset:
    case CmdPutGroup:
    case CmdLoadOtaslStream:
      return handleUploadStart(r);

    case CmdGetModuleHandles:
      sendHandleList(device_.topLevelHandles(), replies);
      return StatusOk;
    case CmdGetModuleSiblingHandles: {
      if (!needs(2)) return StatusInvalidParameter;
      auto handles = device_.siblingHandles(handle16());
      if (handles.empty()) return StatusInvalidHandle;
      sendHandleList(handles, replies);
      return StatusOk;
    }
    case CmdGetGroupHandles:
      sendHandleList(device_.groupHandles(), replies);
      return StatusOk;

    case CmdGetModuleInfo:
    case CmdGetSiblingModuleInfo:
      return moduleInfo(r, replies);
    case CmdGetModuleDependencies: {
      if (!needs(2)) return StatusInvalidParameter;
      auto record = device_.module(handle16(), false);
      if (!record) return StatusInvalidHandle;
      Bytes list = record->dependencies;
      if (list.size() > MaxPayload) {
        // Keep whole names only.
        size_t end = 0;
        for (size_t p = 0; p < list.size() && p < MaxPayload;) {
          size_t n = strnlen(reinterpret_cast<const char*>(&list[p]), list.size() - p) + 1;
          if (p + n > MaxPayload) break;
          p += n;
          end = p;
        }
        list.resize(end);
      }
      return done(std::move(list));
    }
    case CmdGetModuleHandleByName:
    case CmdGetGroupHandleByName: {
      if (r.length == 0) return StatusInvalidParameter;
      std::string name(reinterpret_cast<const char*>(r.payload), r.length);
      auto handle = r.code == CmdGetModuleHandleByName ? device_.moduleHandle(name)
                                                       : device_.groupHandle(name);
      if (!handle) return StatusInvalidHandle;
      return done(be16(*handle));
    }
    case CmdDeleteModule:
    case CmdForceDeleteModule:
      if (!needs(2)) return StatusInvalidParameter;
      return device_.eraseModule(handle16(), r.code == CmdForceDeleteModule);
    case CmdDeleteAllModules:
      return device_.eraseAllModules();
    case CmdSaveModule: {
      if (!needs(2)) return StatusInvalidParameter;
      auto record = device_.module(handle16(), true);
      if (!record) return StatusInvalidHandle;
      Bytes opening = be32(static_cast<uint32_t>(record->image.size()));
      return startDownload(std::move(record->image), std::move(opening), replies);
    }

    case CmdGetGroup: {
      if (!needs(2)) return StatusInvalidParameter;
      auto record = device_.group(handle16());
      if (!record) return StatusInvalidHandle;
      Bytes opening = be32(static_cast<uint32_t>(record->image.size()));
      return startDownload(std::move(record->image), std::move(opening), replies);
    }
    case CmdDeleteGroup:
      if (!needs(2)) return StatusInvalidParameter;
      return device_.deleteGroup(handle16());

    case CmdDeletePersistentStore:
      device_.deletePersistentStore();
      return done();
    case CmdDebugMode:
      if (!needs(1) || r.payload[0] > 1) return StatusInvalidParameter;
      device_.setVmDebug(r.payload[0] == 1);
      return done();
    case CmdGetDeviceInfo:
      return done(deviceInfo(device_));
    case CmdGetEventLogSize:
      return done(be32(static_cast<uint32_t>(device_.eventCount())));
    case CmdGetEventLogEntry: {
      if (!needs(2)) return StatusInvalidParameter;
      auto text = device_.eventText(handle16());
      if (!text) return StatusInvalidParameter;
      Bytes out = be16(static_cast<uint32_t>(text->size()));
      out.insert(out.end(), text->begin(), text->end());
      return done(std::move(out));
    }
    case CmdClearEventLog:
      device_.clearEventLog();
      return done();
    case CmdGetOSMetrics:
      return done(osMetrics(device_));
    case CmdGetBootromMetrics:
      return done(bootromMetrics());
    case CmdSetTime:
      if (!needs(4)) return StatusInvalidParameter;
      device_.setTime(readBE32(r.payload));
      return done();
    case CmdSetWafsLegacy:
      if (!needs(4)) return StatusInvalidParameter;
      device_.changeWafs(0xFFFFFFFF, readBE32(r.payload) != 0);
      return done();
    case CmdActivateWafs:
    case CmdDeactivateWafs:
      if (!needs(4)) return StatusInvalidParameter;
      device_.changeWafs(readBE32(r.payload), r.code == CmdActivateWafs);
      return done();
    case CmdScreenDump: {
      if (!needs(4)) return StatusInvalidParameter;
      auto screen = renderScreen(readBE32(r.payload), screenContent(device_));
      if (!screen) return StatusInvalidParameter;
      Bytes opening = be32(static_cast<uint32_t>(screen->data.size()));
      appendBE16(opening, screen->type);
      appendBE16(opening, screen->width);
      appendBE16(opening, screen->height);
      appendBE16(opening, screen->depth);
      return startDownload(std::move(screen->data), std::move(opening), replies);
    }
    case CmdNvStoreDump: {
      Bytes image = nvStoreImage(device_);
      Bytes opening = be32(static_cast<uint32_t>(image.size()));
      return startDownload(std::move(image), std::move(opening), replies);
    }
    case CmdJavaDump: {
      Bytes dump = vmDump(device_);
      Bytes opening = be32(static_cast<uint32_t>(dump.size()));
      return startDownload(std::move(dump), std::move(opening), replies);
    }
    case CmdRecoverFlash:
      if (!needs(4)) return StatusInvalidParameter;
      device_.recoverFlash(readBE32(r.payload));
      return done();
    case CmdLogStackTraces:
      device_.logStackTraces();
      return done();
    case CmdResetToFactory:
      device_.factoryReset();
      resetDue_ = true;
      return done();
    case CmdForcePendingUpdates:
      device_.applyPendingChanges();
      return done();
    case CmdSupportsHotSwap:
      return done();

    case CmdPurgeOtaslStream: {
      std::string name = textUpToNul(r.payload, r.length);
      if (name.empty()) return StatusInvalidParameter;
      return device_.purgeStream(name);
    }
    case CmdSetOtaslState:
      if (!needs(4)) return StatusInvalidParameter;
      device_.setOtaslState(readBE32(r.payload));
      return done();

    default:
      return StatusUnknownRequest;
  }
}

// ---- Lists ----

void RequestHandler::sendHandleList(const std::vector<uint16_t>& handles,
                                    std::vector<Reply>& replies) {
  constexpr size_t PerPacket = MaxPayload / 2;
  size_t i = 0;
  do {
    size_t n = std::min(PerPacket, handles.size() - i);
    Bytes payload(n * 2);
    for (size_t k = 0; k < n; ++k) writeBE16(&payload[k * 2], handles[i + k]);
    i += n;
    replies.push_back(reply(i < handles.size() ? StatusMore : StatusOk, std::move(payload)));
  } while (i < handles.size());
}

// ---- Single records ----

Status RequestHandler::moduleInfo(const Request& r, std::vector<Reply>& replies) {
  if (r.length != 2) return StatusInvalidParameter;
  auto record = device_.module(static_cast<uint16_t>(readBE16(r.payload)), true);
  if (!record) return StatusInvalidHandle;
  std::string name = record->name.substr(0, MaxInfoText);
  std::string version = record->version.substr(0, MaxInfoText);
  // The top-level request (110) describes the application: the size is
  // that of its whole sibling set. 125 describes the one module.
  uint32_t size = r.code == CmdGetModuleInfo
                      ? static_cast<uint32_t>(device_.siblingSetSize(record->handle))
                      : static_cast<uint32_t>(record->image.size());
  Bytes out = be16(std::min<uint32_t>(size, 0xFFFF));
  appendBE32(out, record->created);
  appendBE16(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  appendBE16(out, static_cast<uint32_t>(version.size()));
  out.insert(out.end(), version.begin(), version.end());
  appendBE32(out, size);
  appendBE32(out, record->flags);
  replies.push_back(reply(StatusOk, std::move(out)));
  return StatusOk;
}

// ---- Downloads ----

Status RequestHandler::startDownload(Bytes data, Bytes opening, std::vector<Reply>& replies) {
  downloading_ = true;
  download_ = std::move(data);
  downloadPosition_ = 0;
  replies.push_back(reply(StatusOk, std::move(opening)));
  return StatusOk;
}

// The next piece: 'n' while more follows, 'd' for the last one (an empty
// 'd' when nothing is left), which ends the download.
void RequestHandler::sendPiece(std::vector<Reply>& replies) {
  size_t left = download_.size() - downloadPosition_;
  size_t n = std::min(left, static_cast<size_t>(MaxPayload));
  auto first = download_.begin() + static_cast<std::ptrdiff_t>(downloadPosition_);
  Bytes piece(first, first + static_cast<std::ptrdiff_t>(n));
  downloadPosition_ += n;
  bool last = n == left;
  replies.push_back(reply(last ? StatusOk : StatusMore, std::move(piece)));
  if (last) dropTransfer();
}

// ---- Uploads ----

Status RequestHandler::handleUploadStart(const Request& r) {
  size_t size = 0;
  Upload kind = Upload::None;
  if (r.code == CmdLoadOtaslStream) {
    // streamName NUL streamInfo NUL u32 size
    const uint8_t* end = r.payload + r.length;
    const uint8_t* nul1 = static_cast<const uint8_t*>(std::memchr(r.payload, 0, r.length));
    if (!nul1) return StatusInvalidParameter;
    const uint8_t* info = nul1 + 1;
    const uint8_t* nul2 =
        static_cast<const uint8_t*>(std::memchr(info, 0, static_cast<size_t>(end - info)));
    if (!nul2 || end - (nul2 + 1) != 4 || nul1 == r.payload) return StatusInvalidParameter;
    streamName_ = textUpToNul(r.payload, r.length);
    streamInfo_ = textUpToNul(info, static_cast<size_t>(end - info));
    size = readBE32(nul2 + 1);
    if (size > MaxStream) return StatusInvalidParameter;
    kind = Upload::Stream;
  } else {
    if (r.length != 4) return StatusInvalidParameter;
    size = readBE32(r.payload);
    if (r.code == CmdPutGroup) {
      if (size == 0) return StatusRejected;
      if (size > MaxGroupImage) return StatusInvalidParameter;
      kind = Upload::Group;
    } else {
      if (size < static_cast<size_t>(MinModuleImageLength) ||
          size > static_cast<size_t>(MaxModuleImageLength)) {
        return StatusRejected;
      }
      kind = Upload::Module;
      uploadWithReset_ = r.code == CmdLoadStart;
    }
  }
  Status space = device_.checkSpace(static_cast<int64_t>(size));
  if (space != StatusOk) return space;
  upload_ = kind;
  uploadSize_ = size;
  staged_.clear();
  staged_.reserve(size);
  if (size == 0) return finishUpload();  // an empty stream is complete at once
  return StatusOk;
}

Status RequestHandler::handlePiece(const Request& r, std::vector<Reply>& replies) {
  if (downloading_) {
    sendPiece(replies);
    return StatusOk;
  }
  if (upload_ == Upload::None) return StatusInvalidParameter;
  if (r.length > uploadSize_ - staged_.size()) {
    logf(1, "upload piece runs past the announced size: transfer dropped");
    dropTransfer();
    return StatusInvalidParameter;
  }
  staged_.insert(staged_.end(), r.payload, r.payload + r.length);
  if (staged_.size() < uploadSize_) return StatusOk;
  return finishUpload();
}

Status RequestHandler::finishUpload() {
  Upload kind = upload_;
  Bytes data = std::move(staged_);
  dropTransfer();
  switch (kind) {
    case Upload::Module: {
      Status status = device_.installModule(std::move(data), uploadWithReset_);
      if (status == StatusOk || status == StatusPending) resetDue_ |= uploadWithReset_;
      return status;
    }
    case Upload::Group:
      return device_.putGroup(std::move(data));
    case Upload::Stream:
      return device_.putStream(streamName_, streamInfo_, std::move(data));
    case Upload::None:
      break;
  }
  return StatusInvalidParameter;
}

}  // namespace modhaul::handheld
