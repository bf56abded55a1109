#include "api/session.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "api/guard.h"
#include "api/modhaul.h"
#include "link/debug.h"
#include "link/desktop_loader_driver_usb.h"
#include "platform/device_manager.h"

namespace modhaul {
namespace {

LoaderDriver* g_link = nullptr;  // the one live link, null when disconnected
bool g_linkOwned = false;        // false for a link installed by a test
uint8_t g_loadCommand = kCmdLoadStart;
LinkMaker g_linkMaker{createDesktopLink, releaseDesktopLink};
std::atomic<bool> g_sessionCallUnderWay{false};  // see enterSessionCall

void dropLink() {
  if (g_linkOwned) g_linkMaker.release(g_link);
  g_link = nullptr;
  g_linkOwned = false;
}

// A child forked while connected shares the parent's socket to the
// handheld: its requests would interleave with the parent's and its
// disconnect would end the parent's device session. The child starts
// without a session instead, and without the parent's call under way (one
// that another thread of the parent was running). The link object is left
// alone, not released: the threads it would stop did not come along.
void forgetSessionInChild() {
  g_link = nullptr;
  g_linkOwned = false;
  g_sessionCallUnderWay.store(false, std::memory_order_relaxed);
}

void forgetSessionInForkedChildren() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forgetSessionInChild); });
}

}  // namespace

bool enterSessionCall() noexcept { return !g_sessionCallUnderWay.exchange(true, std::memory_order_acquire); }
void leaveSessionCall() noexcept { g_sessionCallUnderWay.store(false, std::memory_order_release); }

LoaderDriver* sessionLink() { return g_link; }
uint8_t sessionLoadCommand() { return g_loadCommand; }

void setSessionLinkForTesting(LoaderDriver* link) {
  g_link = link;
  g_linkOwned = false;
}

void setLinkMakerForTesting(LinkMaker maker) {
  g_linkMaker = maker.create != nullptr ? maker : LinkMaker{createDesktopLink, releaseDesktopLink};
}

}  // namespace modhaul

using namespace modhaul;

namespace {

// The connect steps after the link exists, each with its status.
LoaderStatus connectSteps(LoaderDriver& link, int32_t pin, int32_t speed) {
  if (speed != -1 && !link.setSpeed(speed)) return LOADER_INVALID_BAUD_RATE;
  if (!link.open(pin, kPacketBufferSize)) return LOADER_UNABLE_TO_OPEN_PORT;
  if (!link.readSync()) return LOADER_UNABLE_TO_CONNECT;
  if (!link.handshake()) return LOADER_HANDSHAKE_FAILED;
  return LOADER_OK;
}

// Disconnect's request: only an answer may finish the device session,
// kReplyFinish or any answer when the caller forces it.
bool disconnectAsksToFinish(LoaderDriver& link, int32_t forceFinish) {
  link.prepare();
  if (!link.sendCommand(kCmdDisconnect, 0)) return false;
  PacketHeader header{};
  uint8_t payload[kPacketBufferSize];
  if (!link.receivePacket(&header, payload, kMaxPayload)) return false;
  return (forceFinish & 0xFF) != 0 || header.code == kReplyFinish;
}

LoaderStatus connectSession(int32_t pin, int32_t speed, PasswordCallback passwordCallback) {
  if (g_link != nullptr) return LOADER_ALREADY_CONNECTED;
  forgetSessionInForkedChildren();
  LoaderDriver* link = g_linkMaker.create(passwordCallback);
  if (link == nullptr) return LOADER_PORT_NOT_FOUND;
  g_link = link;
  g_linkOwned = true;

  // A throw inside the steps still closes and drops the link.
  const LoaderStatus status = guarded([&] { return connectSteps(*link, pin, speed); });
  if (status != LOADER_OK) {
    link->close(false);
    dropLink();
  }
  return status;
}

LoaderStatus disconnectSession(int32_t forceFinish) {
  if (g_link == nullptr) return LOADER_OK;
  const bool finish = guardedOr(false, [&] { return disconnectAsksToFinish(*g_link, forceFinish); });
  g_link->close(finish);
  dropLink();
  return LOADER_OK;
}

int32_t setNoResetMode(int32_t noResetMode) {
  g_loadCommand = (noResetMode & 0xFF) != 0 ? kCmdLoadStartNoReset : kCmdLoadStart;
  return g_loadCommand;
}

LoaderStatus setDebugCallback(DebugCallback callback) {
  setDebugTextSink(callback);
  return LOADER_OK;
}

// The least time a handheld is given to answer a property query or a
// channel open under a reply time-out: those answers come from the
// endpoint, not the handheld's loader, and a reply time-out of a few
// milliseconds, meant for replies to requests, would fail connects on any
// busy machine.
constexpr int32_t kLeastAnswerTimeoutMs = 1000;

LoaderStatus setReplyTimeout(int32_t milliseconds) {
  if (milliseconds < 0) return LOADER_INVALID_PARAMETER;
  setReplyTimeoutMs(milliseconds);
  setAnswerTimeoutMs(milliseconds == 0 ? 0 : std::max(milliseconds, kLeastAnswerTimeoutMs));
  return LOADER_OK;
}

}  // namespace

extern "C" LoaderStatus loaderConnect(int32_t /*connectionType*/, int32_t pin, int32_t speed,
                                      PasswordCallback passwordCallback) {
  return sessionGuarded([&] { return connectSession(pin, speed, passwordCallback); });
}

extern "C" LoaderStatus loaderDisconnect(int32_t forceFinish) {
  return sessionGuarded([&] { return disconnectSession(forceFinish); });
}

extern "C" int32_t loaderSetNoResetMode(int32_t noResetMode) {
  return guardedOr<int32_t>(sessionLoadCommand(), [&] { return setNoResetMode(noResetMode); });
}

extern "C" LoaderStatus loaderSetDebugCallback(DebugCallback callback) {
  return guarded([&] { return setDebugCallback(callback); });
}

extern "C" LoaderStatus loaderSetReplyTimeout(int32_t milliseconds) {
  return guarded([&] { return setReplyTimeout(milliseconds); });
}
