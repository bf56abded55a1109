// The exported functions through which C callers read and build module group
// objects: one call to the group's own operation each, with the status codes
// of the flat API instead of null texts and false.
#include "api/guard.h"
#include "api/modhaul.h"

using namespace modhaul;

namespace {

// The group's text of `kind` for `languageId`; false for an unknown kind.
bool localisedText(CodeModuleGroup* group, int32_t kind, int32_t languageId, const char** text) {
  // Every known kind stores the getter's result and returns true, even when that result is null.
  // Only an unknown kind returns false, which lets getText answer LOADER_INVALID_PARAMETER for a
  // bad kind and LOADER_INVALID_HANDLE for a kind the group has no text of.
  switch (kind) {
    case LOADER_GROUP_FRIENDLY_NAME: *text = group->getFriendlyName(languageId); return true;
    case LOADER_GROUP_DESCRIPTION: *text = group->getDescription(languageId); return true;
    case LOADER_GROUP_VERSION: *text = group->getVersion(languageId); return true;
    case LOADER_GROUP_VENDOR: *text = group->getVendor(languageId); return true;
    case LOADER_GROUP_COPYRIGHT: *text = group->getCopyright(languageId); return true;
    default: return false;
  }
}

// Adds a text of `kind`; LOADER_INVALID_PARAMETER for an unknown kind.
LoaderStatus addLocalisedText(CodeModuleGroup* group, int32_t kind, int32_t languageId, const char* text) {
  bool added = false;
  // An unknown kind returns before any add call, so the group is left unchanged; a known kind
  // whose add returns false is reported as LOADER_OUT_OF_MEMORY at the end.
  switch (kind) {
    case LOADER_GROUP_FRIENDLY_NAME: added = group->addFriendlyName(languageId, text); break;
    case LOADER_GROUP_DESCRIPTION: added = group->addDescription(languageId, text); break;
    case LOADER_GROUP_VERSION: added = group->addVersion(languageId, text); break;
    case LOADER_GROUP_VENDOR: added = group->addVendor(languageId, text); break;
    case LOADER_GROUP_COPYRIGHT: added = group->addCopyright(languageId, text); break;
    default: return LOADER_INVALID_PARAMETER;
  }
  return added ? LOADER_OK : LOADER_OUT_OF_MEMORY;
}

// A text a getter found, into *out; LOADER_INVALID_HANDLE for none.
LoaderStatus found(const char* text, const char** out) {
  // A null text means the entry is absent; *out is then left as it was, which the tests check by
  // comparing it with its earlier pointer.
  if (text == nullptr) return LOADER_INVALID_HANDLE;
  *out = text;
  return LOADER_OK;
}

// Every false from one of the group's add operations is reported as LOADER_OUT_OF_MEMORY; no other
// failure status comes from here.
LoaderStatus added(bool ok) { return ok ? LOADER_OK : LOADER_OUT_OF_MEMORY; }

LoaderStatus getName(CodeModuleGroup* group, const char** name) {
  // Argument checks come before any call on the group, so a null pointer gives
  // LOADER_INVALID_PARAMETER and never reaches the group.
  if (group == nullptr || name == nullptr) return LOADER_INVALID_PARAMETER;
  return found(group->getName(), name);
}

LoaderStatus getFlags(CodeModuleGroup* group, int32_t* flags) {
  if (group == nullptr || flags == nullptr) return LOADER_INVALID_PARAMETER;
  *flags = group->getFlags();
  // Once both pointers are non-null, reading the flags has no failure case.
  return LOADER_OK;
}

LoaderStatus getModule(CodeModuleGroup* group, int32_t index, const char** name) {
  if (group == nullptr || name == nullptr) return LOADER_INVALID_PARAMETER;
  // A negative index becomes a null text without calling getModule, so -1 and an index past the
  // last module both give LOADER_INVALID_HANDLE.
  return found(index < 0 ? nullptr : group->getModule(index), name);
}

LoaderStatus getDependency(CodeModuleGroup* group, int32_t index, const char** text) {
  if (group == nullptr || text == nullptr) return LOADER_INVALID_PARAMETER;
  // The same negative-index rule as getModule: getDependency only sees indices of zero or more.
  return found(index < 0 ? nullptr : group->getDependency(index), text);
}

LoaderStatus getText(CodeModuleGroup* group, int32_t kind, int32_t languageId, const char** text) {
  if (group == nullptr || text == nullptr) return LOADER_INVALID_PARAMETER;
  const char* result = nullptr;
  // The kind is checked before the text is looked at, so an unknown kind gives
  // LOADER_INVALID_PARAMETER even when the group has no texts at all.
  if (!localisedText(group, kind, languageId, &result)) return LOADER_INVALID_PARAMETER;
  return found(result, text);
}

LoaderStatus getProperty(CodeModuleGroup* group, int32_t index, const char** key, const char** value) {
  if (group == nullptr || key == nullptr || value == nullptr) return LOADER_INVALID_PARAMETER;
  const char* k = nullptr;
  const char* v = nullptr;
  // Key and value land in locals first and are copied out only when the lookup succeeds, so a
  // failing lookup writes neither caller pointer.
  if (index < 0 || !group->getProperty(index, &k, &v)) return LOADER_INVALID_HANDLE;
  *key = k;
  *value = v;
  return LOADER_OK;
}

LoaderStatus findProperty(CodeModuleGroup* group, const char* key, const char** value) {
  if (group == nullptr || key == nullptr || value == nullptr) return LOADER_INVALID_PARAMETER;
  // An empty value counts as found: only a null from findProperty is missing, so a key stored with
  // "" yields LOADER_OK and the empty text.
  return found(group->findProperty(key), value);
}

LoaderStatus addModule(CodeModuleGroup* group, const char* name) {
  if (group == nullptr || name == nullptr) return LOADER_INVALID_PARAMETER;
  return added(group->addModule(name));
}

LoaderStatus addDependency(CodeModuleGroup* group, const char* text) {
  if (group == nullptr || text == nullptr) return LOADER_INVALID_PARAMETER;
  return added(group->addDependency(text));
}

LoaderStatus addText(CodeModuleGroup* group, int32_t kind, int32_t languageId, const char* text) {
  // A null text is refused here and an unknown kind inside addLocalisedText, so both give
  // LOADER_INVALID_PARAMETER without adding anything.
  if (group == nullptr || text == nullptr) return LOADER_INVALID_PARAMETER;
  return addLocalisedText(group, kind, languageId, text);
}

LoaderStatus addProperty(CodeModuleGroup* group, const char* key, const char* value) {
  if (group == nullptr || key == nullptr || value == nullptr) return LOADER_INVALID_PARAMETER;
  return added(group->addProperty(key, value));
}

LoaderStatus getImage(CodeModuleGroup* group, const unsigned char** image, int32_t* size) {
  if (group == nullptr || image == nullptr || size == nullptr) return LOADER_INVALID_PARAMETER;
  int32_t bytes = 0;
  // The image comes from serialize; a null pointer or a negative size is reported as
  // LOADER_OUT_OF_MEMORY and leaves *image and *size unwritten.
  const unsigned char* finished = group->serialize(&bytes);
  if (finished == nullptr || bytes < 0) return LOADER_OUT_OF_MEMORY;
  *image = finished;
  *size = bytes;
  return LOADER_OK;
}

}  // namespace

extern "C" LoaderStatus loaderGetModuleGroupName(CodeModuleGroup* group, const char** name) {
  // Each exported function passes its arguments by reference into a lambda that calls the matching
  // worker above, and returns whatever guarded returns for it.
  return guarded([&] { return getName(group, name); });
}

extern "C" LoaderStatus loaderGetModuleGroupFlags(CodeModuleGroup* group, int32_t* flags) {
  return guarded([&] { return getFlags(group, flags); });
}

extern "C" LoaderStatus loaderGetModuleGroupModule(CodeModuleGroup* group, int32_t index, const char** name) {
  return guarded([&] { return getModule(group, index, name); });
}

extern "C" LoaderStatus loaderGetModuleGroupDependency(CodeModuleGroup* group, int32_t index, const char** text) {
  return guarded([&] { return getDependency(group, index, text); });
}

extern "C" LoaderStatus loaderGetModuleGroupText(CodeModuleGroup* group, int32_t kind, int32_t languageId,
                                                 const char** text) {
  return guarded([&] { return getText(group, kind, languageId, text); });
}

extern "C" LoaderStatus loaderGetModuleGroupProperty(CodeModuleGroup* group, int32_t index, const char** key,
                                                     const char** value) {
  return guarded([&] { return getProperty(group, index, key, value); });
}

extern "C" LoaderStatus loaderFindModuleGroupProperty(CodeModuleGroup* group, const char* key, const char** value) {
  return guarded([&] { return findProperty(group, key, value); });
}

extern "C" LoaderStatus loaderAddModuleGroupModule(CodeModuleGroup* group, const char* name) {
  return guarded([&] { return addModule(group, name); });
}

extern "C" LoaderStatus loaderAddModuleGroupDependency(CodeModuleGroup* group, const char* text) {
  return guarded([&] { return addDependency(group, text); });
}

extern "C" LoaderStatus loaderAddModuleGroupText(CodeModuleGroup* group, int32_t kind, int32_t languageId,
                                                 const char* text) {
  return guarded([&] { return addText(group, kind, languageId, text); });
}

extern "C" LoaderStatus loaderAddModuleGroupProperty(CodeModuleGroup* group, const char* key, const char* value) {
  return guarded([&] { return addProperty(group, key, value); });
}

extern "C" LoaderStatus loaderGetModuleGroupImage(CodeModuleGroup* group, const unsigned char** image,
                                                  int32_t* size) {
  return guarded([&] { return getImage(group, image, size); });
}
