// Limits, reply codes and the command code table of the loader protocol.
#ifndef MODHAUL_LINK_COMMANDS_H_
#define MODHAUL_LINK_COMMANDS_H_

#include <cstdint>

namespace modhaul {

constexpr int32_t MaxPayload = 2040;
constexpr int32_t PacketBufferSize = 2048;

// Reply codes with a meaning of their own at the packet layer.
enum ReplyCode : uint8_t {
  ReplyRepeat = 0,      // bulk download: send 104 again
  ReplyDone = 100,      // 'd': success / last packet
  ReplyHandshake = 101, // 'e'
  ReplyMore = 110,      // 'n': a further packet follows
  ReplyFinish = 120,    // 'x': answer to 141, finish the device session
};

enum Command : uint8_t {
  CmdControl = 0,  // control packet, subcode 4, header only
  CmdHandshake = 100,
  CmdLoadStart = 103,
  CmdPiece = 104,  // upload piece / download "next packet"
  CmdDeleteModule = 105,
  CmdDeleteAllModules = 106,
  CmdDeletePersistentStore = 107,
  CmdGetModuleHandles = 109,
  CmdGetModuleInfo = 110,
  CmdGetModuleDependencies = 111,
  CmdDebugMode = 112,
  CmdGetDeviceInfo = 113,
  CmdGetEventLogSize = 115,
  CmdGetEventLogEntry = 116,
  CmdGetOSMetrics = 120,
  CmdGetBootromMetrics = 121,
  CmdCancel = 122,
  CmdForceDeleteModule = 123,
  CmdSetTime = 124,
  CmdGetSiblingModuleInfo = 125,
  CmdSaveModule = 126,
  CmdGetModuleSiblingHandles = 127,
  CmdGetModuleHandleByName = 128,
  CmdSetWafsLegacy = 129,
  CmdGetGroupHandles = 130,
  CmdGetGroupHandleByName = 131,
  CmdGetGroup = 132,
  CmdPutGroup = 133,
  CmdDeleteGroup = 134,
  CmdScreenDump = 135,
  CmdClearEventLog = 136,
  CmdRecoverFlash = 137,
  CmdLoadOtaslStream = 138,
  CmdPurgeOtaslStream = 139,
  CmdSetOtaslState = 140,
  CmdDisconnect = 141,
  CmdLogStackTraces = 142,
  CmdActivateWafs = 143,
  CmdDeactivateWafs = 144,
  CmdResetToFactory = 145,
  CmdNvStoreDump = 146,
  CmdJavaDump = 147,
  CmdLoadStartNoReset = 148,
  CmdForcePendingUpdates = 149,
  CmdSupportsHotSwap = 150,
};

// Subcode of the control packet that refuses a reply.
constexpr uint8_t ControlRefuse = 4;

}  // namespace modhaul

#endif  // MODHAUL_LINK_COMMANDS_H_
