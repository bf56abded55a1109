#include "api/session.h"

#include "api/modhaul.h"
#include "link/debug.h"
#include "link/desktop_loader_driver_usb.h"

namespace modhaul {
namespace {

LoaderDriver* g_link = nullptr;  // the one live link, null when disconnected
bool g_linkOwned = false;        // false for a link installed by a test
uint8_t g_loadCommand = CmdLoadStart;
LinkMaker g_linkMaker{createDesktopLink, releaseDesktopLink};

void dropLink() {
  if (g_linkOwned) g_linkMaker.release(g_link);
  g_link = nullptr;
  g_linkOwned = false;
}

}  // namespace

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

extern "C" LoaderStatus loaderConnect(int32_t /*connectionType*/, int32_t pin, int32_t speed,
                                      PasswordCallback passwordCallback) {
  if (g_link != nullptr) return LOADER_ALREADY_CONNECTED;
  LoaderDriver* link = g_linkMaker.create(passwordCallback);
  if (link == nullptr) return LOADER_PORT_NOT_FOUND;
  g_link = link;
  g_linkOwned = true;

  LoaderStatus status = LOADER_OK;
  if (speed != -1 && !link->setSpeed(speed)) {
    status = LOADER_INVALID_BAUD_RATE;
  } else if (!link->open(pin, PacketBufferSize)) {
    status = LOADER_UNABLE_TO_OPEN_PORT;
  } else if (!link->readSync()) {
    status = LOADER_UNABLE_TO_CONNECT;
  } else if (!link->handshake()) {
    status = LOADER_HANDSHAKE_FAILED;
  }
  if (status != LOADER_OK) {
    link->close(false);
    dropLink();
  }
  return status;
}

extern "C" LoaderStatus loaderDisconnect(int32_t forceFinish) {
  if (g_link == nullptr) return LOADER_OK;
  LoaderDriver* link = g_link;
  link->prepare();
  // Only an answer may finish the device session: 'x', or any answer when
  // the caller forces it.
  bool finish = false;
  if (link->sendCommand(CmdDisconnect, 0)) {
    PacketHeader header{};
    uint8_t payload[PacketBufferSize];
    if (link->receivePacket(&header, payload, MaxPayload)) {
      finish = (forceFinish & 0xFF) != 0 || header.code == ReplyFinish;
    }
  }
  link->close(finish);
  dropLink();
  return LOADER_OK;
}

extern "C" int32_t loaderSetNoResetMode(int32_t noResetMode) {
  g_loadCommand = (noResetMode & 0xFF) != 0 ? CmdLoadStartNoReset : CmdLoadStart;
  return g_loadCommand;
}

extern "C" LoaderStatus loaderSetDebugCallback(DebugCallback callback) {
  setDebugTextSink(callback);
  return LOADER_OK;
}
