// The exported module group functions: create, list, look up, fetch, put,
// delete and replace groups on the handheld.
#include <cstring>
#include <string>
#include <vector>

#include "api/exchange.h"
#include "api/guard.h"
#include "api/module_group.h"
#include "api/module_ops.h"
#include "api/session.h"
#include "api/transfer.h"
#include "base/wire.h"

namespace modhaul {
namespace {

// Asks the handheld for the group with this handle. The reply's first four bytes give the image
// size in big-endian order; a group with a buffer for that size is made, and the image is
// downloaded into it over the same link. *out is written only on success.
LoaderStatus fetchGroup(int32_t handle, CodeModuleGroup** out) {
  // As the tests show, the handle is sent as two bytes: 0x10007 goes out as 7.
  const HandlePayload payload(handle);
  Packet reply;
  LoaderDriver* link = nullptr;
  LoaderStatus status = exchange(kCmdGetGroup, payload.bytes, sizeof payload.bytes, reply, &link);
  if (status != LOADER_OK) return status;
  // A reply too short to hold the size is refused before it is read, and a size above
  // kMaxDownloadSize is refused before any buffer is made.
  if (reply.header.length < 4) return kMalformedReply;
  const uint32_t size = readBE32(reply.payload);
  if (size > kMaxDownloadSize) return LOADER_OUT_OF_MEMORY;
  DesktopCodeModuleGroupImpl* group = DesktopCodeModuleGroupImpl::forImage(size);
  if (group == nullptr) return LOADER_OUT_OF_MEMORY;
  // The image is taken as it comes; the group's getters stay inside it.
  status = downloadToBuffer(*link, group->image(), size);
  // On a failed download the new group is destroyed so it does not leak, and *out stays as the
  // caller left it.
  if (status != LOADER_OK) {
    group->destroy();
    return status;
  }
  *out = group;
  return LOADER_OK;
}

// A null on either side never matches, so two groups that both lack a text are not treated as
// equal.
bool sameText(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Deletes every group on the handheld that `group` supersedes: one of the
// same name, or one with the same friendly name and vendor.
void deleteSuperseded(LoaderDriver& link, CodeModuleGroup* group) {
  std::vector<uint16_t> handles(LOADER_MAX_HANDLES);
  int32_t count = 0;
  // If the handle list cannot be read, nothing is deleted and replaceModuleGroup still goes on to
  // the put.
  link.prepare();
  link.sendCommand(kCmdGetGroupHandles, 0);
  if (readHandleList(link, handles.data(), LOADER_MAX_HANDLES, &count) != LOADER_OK) return;
  const std::string name = group->getName();
  const char* vendor = group->getVendor(0);
  const char* friendly = group->getFriendlyName(0);
  for (int32_t i = 0; i < count; ++i) {
    CodeModuleGroup* old = nullptr;
    if (fetchGroup(handles[i], &old) != LOADER_OK) continue;
    // A group is superseded if it has the same name. It is also superseded if the new group's
    // language-0 friendly name and vendor are both present and equal to the old group's. A new
    // group missing either text is matched by name only.
    const bool superseded = name == old->getName() || (friendly != nullptr && vendor != nullptr &&
                                                       sameText(old->getFriendlyName(0), friendly) &&
                                                       sameText(old->getVendor(0), vendor));
    // The fetched copy is released before the delete, which needs only the handle.
    old->destroy();
    // The delete's status is dropped, so a refused delete stops neither the loop nor the later
    // put.
    if (superseded) guarded([&] { return deleteModuleGroup(handles[i]); });
  }
}

}  // namespace
}  // namespace modhaul

using namespace modhaul;

namespace modhaul {

LoaderStatus createModuleGroup(const char* name, int32_t flags, CodeModuleGroup** group) {
  if (name == nullptr || group == nullptr) return LOADER_INVALID_PARAMETER;
  DesktopCodeModuleGroupImpl* created = DesktopCodeModuleGroupImpl::create(name, flags);
  if (created == nullptr) return LOADER_OUT_OF_MEMORY;
  *group = created;
  return LOADER_OK;
}

LoaderStatus getModuleGroup(int32_t handle, CodeModuleGroup** group) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (group == nullptr) return LOADER_INVALID_PARAMETER;
  return fetchGroup(handle, group);
}

LoaderStatus putModuleGroup(CodeModuleGroup* group) {
  LoaderDriver* link = sessionLink();
  if (link == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (group == nullptr) return LOADER_INVALID_PARAMETER;
  int32_t size = 0;
  const unsigned char* image = group->serialize(&size);
  if (image == nullptr || size < 0) return LOADER_OUT_OF_MEMORY;
  // The size goes first, as four big-endian bytes in the command payload; upload then sends the
  // image itself.
  uint8_t payload[4];
  writeBE32(payload, static_cast<uint32_t>(size));
  return upload(*link, kCmdPutGroup, 0, payload, sizeof payload, image, static_cast<uint32_t>(size));
}

// This function checks for no link itself. The exported function reaches it through
// sessionGuarded, and deleteSuperseded calls it while a link is already in use.
LoaderStatus deleteModuleGroup(int32_t handle) {
  const HandlePayload payload(handle);
  return simpleRequest(kCmdDeleteGroup, payload.bytes, sizeof payload.bytes);
}

LoaderStatus destroyModuleGroup(CodeModuleGroup* group) {
  // A null group is accepted and still yields LOADER_OK.
  if (group != nullptr) group->destroy();
  return LOADER_OK;
}

LoaderStatus replaceModuleGroup(CodeModuleGroup* group) {
  if (sessionLink() == nullptr) return LOADER_NOT_CONNECTED;  // before the arguments: they are not touched
  if (group == nullptr) return LOADER_INVALID_PARAMETER;
  // The link is read again for the delete pass; whatever that pass does, the new group is put
  // afterwards.
  if (LoaderDriver* link = sessionLink(); link != nullptr) deleteSuperseded(*link, group);
  return putModuleGroup(group);
}

LoaderStatus getModuleGroupHandle(const char* name, uint16_t* handle) {
  return handleByName(name, kCmdGetGroupHandleByName, handle);
}

}  // namespace modhaul

// Creating and destroying use guarded and work without a session link; every call that talks to
// the handheld goes through sessionGuarded instead.
extern "C" LoaderStatus loaderCreateModuleGroup(const char* name, int32_t flags, CodeModuleGroup** group) {
  return guarded([&] { return createModuleGroup(name, flags, group); });
}

extern "C" LoaderStatus loaderGetModuleGroupHandles(uint16_t* handles, int32_t capacity, int32_t* count) {
  return sessionGuarded([&] { return requestHandleList(kCmdGetGroupHandles, nullptr, 0, handles, capacity, count); });
}

extern "C" LoaderStatus loaderGetModuleGroupHandle(const char* name, uint16_t* handle) {
  return sessionGuarded([&] { return getModuleGroupHandle(name, handle); });
}

extern "C" LoaderStatus loaderGetModuleGroup(int32_t handle, CodeModuleGroup** group) {
  return sessionGuarded([&] { return getModuleGroup(handle, group); });
}

extern "C" LoaderStatus loaderPutModuleGroup(CodeModuleGroup* group) {
  return sessionGuarded([&] { return putModuleGroup(group); });
}

extern "C" LoaderStatus loaderDeleteModuleGroup(int32_t handle) {
  return sessionGuarded([&] { return deleteModuleGroup(handle); });
}

extern "C" LoaderStatus loaderReplaceModuleGroup(CodeModuleGroup* group) {
  return sessionGuarded([&] { return replaceModuleGroup(group); });
}

extern "C" LoaderStatus loaderDestroyModuleGroup(CodeModuleGroup* group) {
  return guarded([&] { return destroyModuleGroup(group); });
}
