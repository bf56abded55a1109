// Module operations shared by the save, group and JAD operations.
#ifndef MODHAUL_API_MODULE_OPS_H_
#define MODHAUL_API_MODULE_OPS_H_

#include <cstdint>

#include "api/modhaul.h"

namespace modhaul {

// Sends a list request (prepare first) and reads its reply with
// readHandleList.
LoaderStatus requestHandleList(uint8_t code, const uint8_t* payload, uint16_t length, uint16_t* handles,
                               int32_t capacity, int32_t* count);

// Looks a name up with `code` (kCmdGetModuleHandleByName or
// kCmdGetGroupHandleByName): the name's bytes without terminator go out, the
// handle is the u16 BE at the start of the kReplyDone reply.
// LOADER_INVALID_HANDLE for a name of length 0 or above kMaxPayload (nothing
// is sent); kMalformedReply for a reply too short to hold a handle.
LoaderStatus handleByName(const char* name, uint8_t code, uint16_t* handle);

// Loads one module image of `length` bytes: the start request (the
// session's load command, subcode 1 or 17 with extraFlag) and the image in
// kCmdPiece pieces. `total` and `offset` only feed the progress reports; a
// progress result of 0 cancels with kCmdCancel and gives LOADER_CANCELLED.
LoaderStatus sendModuleImage(const uint8_t* image, uint32_t length, int32_t total, int32_t offset,
                             bool extraFlag, ProgressCallback progress);

// The bodies of the exported operations that the library's own operations
// are made of (a JAD load runs module loads and a group replacement, say).
// Those call these, never the exports: an export refuses with LOADER_BUSY
// while a session call, here the composite one, is under way.
LoaderStatus getModuleSiblingHandles(int32_t handle, uint16_t* handles, int32_t capacity, int32_t* count);
LoaderStatus getModuleHandle(char* moduleName, uint16_t* handle);
LoaderStatus isFileInstalled(const char* fileName, int32_t* installed);
LoaderStatus deleteModule(int32_t handle, int32_t force);
LoaderStatus loadModule(const char* fileName, int32_t extraFlag, ProgressCallback progress);
LoaderStatus saveModule(int32_t handle, const char* fileName, ProgressCallback progress);  // module_save.cpp
LoaderStatus getModuleGroupHandle(const char* name, uint16_t* handle);                     // group_ops.cpp
LoaderStatus getModuleGroup(int32_t handle, CodeModuleGroup** group);
LoaderStatus deleteModuleGroup(int32_t handle);
LoaderStatus replaceModuleGroup(CodeModuleGroup* group);

}  // namespace modhaul

#endif  // MODHAUL_API_MODULE_OPS_H_
