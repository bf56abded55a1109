// The loader protocol's vocabulary, shared by the desktop link and the
// virtual handheld: packet limits, command codes and reply codes.
#ifndef MODHAUL_BASE_PROTOCOL_H_
#define MODHAUL_BASE_PROTOCOL_H_

#include <cstdint>

namespace modhaul {

constexpr int32_t kMaxPayload = 2040;
constexpr int32_t kPacketBufferSize = 2048;

// A reply packet's code: the handheld's status for the request.
enum ReplyCode : uint8_t {
  kReplyRepeat = 0,              // bulk download: send 104 again
  kReplyDone = 100,              // 'd': success / last packet
  kReplyHandshake = 101,         // 'e'
  kReplyRejected = 104,          // 'h': module or group image refused
  kReplyInvalidHandle = 105,     // 'i': no such module, group or stream
  kReplyFull = 106,              // 'j': flash capacity exceeded
  kReplyInUse = 107,             // 'k': module in use, not forced
  kReplyInUseForced = 108,       // 'l': module in use
  kReplyIncompatible = 109,      // 'm'
  kReplyMore = 110,              // 'n': another packet follows
  kReplyBadSignature = 111,      // 'o'
  kReplyInternal = 112,          // 'p': the handheld failed internally (out of memory)
  kReplyUnknownRequest = 113,    // 'q'
  kReplyExcluded = 114,          // 'r': module excluded by IT policy
  kReplyRequired = 115,          // 's': module required by IT policy
  kReplyPending = 117,           // 'u': change waits for the next reset
  kReplyVmNotRunning = 118,      // 'v'
  kReplyPatchMismatch = 119,     // 'w'
  kReplyFinish = 120,            // 'x': answer to 141, finish the session
  kReplyInvalidParameter = 121,  // 'y': malformed or out-of-range request
};

enum Command : uint8_t {
  kCmdControl = 0,  // control packet, subcode 4, header only
  kCmdHandshake = 100,
  kCmdLoadStart = 103,
  kCmdPiece = 104,  // upload piece / download "next packet"
  kCmdDeleteModule = 105,
  kCmdDeleteAllModules = 106,
  kCmdDeletePersistentStore = 107,
  kCmdGetModuleHandles = 109,
  kCmdGetModuleInfo = 110,
  kCmdGetModuleDependencies = 111,
  kCmdDebugMode = 112,
  kCmdGetDeviceInfo = 113,
  kCmdGetEventLogSize = 115,
  kCmdGetEventLogEntry = 116,
  kCmdGetOSMetrics = 120,
  kCmdGetBootromMetrics = 121,
  kCmdCancel = 122,
  kCmdForceDeleteModule = 123,
  kCmdSetTime = 124,
  kCmdGetSiblingModuleInfo = 125,
  kCmdSaveModule = 126,
  kCmdGetModuleSiblingHandles = 127,
  kCmdGetModuleHandleByName = 128,
  kCmdSetWafsLegacy = 129,
  kCmdGetGroupHandles = 130,
  kCmdGetGroupHandleByName = 131,
  kCmdGetGroup = 132,
  kCmdPutGroup = 133,
  kCmdDeleteGroup = 134,
  kCmdScreenDump = 135,
  kCmdClearEventLog = 136,
  kCmdRecoverFlash = 137,
  kCmdLoadOtaslStream = 138,
  kCmdPurgeOtaslStream = 139,
  kCmdSetOtaslState = 140,
  kCmdDisconnect = 141,
  kCmdLogStackTraces = 142,
  kCmdActivateWafs = 143,
  kCmdDeactivateWafs = 144,
  kCmdResetToFactory = 145,
  kCmdNvStoreDump = 146,
  kCmdJavaDump = 147,
  kCmdLoadStartNoReset = 148,
  kCmdForcePendingUpdates = 149,
  kCmdSupportsHotSwap = 150,
};

// Subcode of the control packet that refuses a reply.
constexpr uint8_t kControlRefuse = 4;

}  // namespace modhaul

#endif  // MODHAUL_BASE_PROTOCOL_H_
