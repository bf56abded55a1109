// Whole applications: building the module group of a JAD, loading, saving
// and deleting the modules a JAD names, and saving or deleting every module
// of a named group.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/module_ops.h"
#include "base/plain_name.h"
#include "base/shown_text.h"
#include "api/modhaul.h"
#include "files/jad_reader.h"
#include "files/module_file.h"

namespace modhaul {
namespace {

constexpr int32_t kMaxReferences = 1024;
constexpr int32_t kMaxSiblingSet = 256;  // as a save takes it
constexpr size_t kMaxValueLength = 200;
constexpr size_t kMaxDependenciesLength = 32768;

constexpr char kDependenciesKey[] = "QVX-COD-Module-Dependencies";
constexpr char kReferenceKey[] = "QVX-COD-URL";

struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Bookmarks = std::unique_ptr<JadBookmarks, Free>;
using OwnedText = std::unique_ptr<char, Free>;

struct GroupDestroyer {
  void operator()(CodeModuleGroup* group) const { group->destroy(); }
};
using Group = std::unique_ptr<CodeModuleGroup, GroupDestroyer>;

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The length rule every attribute value must pass
// (LOADER_JAD_ATTRIBUTE_TOO_LONG otherwise).
bool valueTooLong(const JadPair& pair) {
  const size_t limit = startsWith(pair.key, kDependenciesKey) ? kMaxDependenciesLength : kMaxValueLength;
  return std::strlen(pair.value) > limit;
}

// The group name of a JAD: its explicit group name, else "name:vendor".
LoaderStatus jadGroupName(const JadBookmarks* bookmarks, std::string* name) {
  const char* explicitName = getJadValue(bookmarks, "QVX-CodeModuleGroup");
  if (std::strlen(explicitName) > kMaxValueLength) return LOADER_JAD_ATTRIBUTE_TOO_LONG;
  if (explicitName[0] != '\0') {
    *name = explicitName;
    return LOADER_OK;
  }
  const char* midletName = getJadValue(bookmarks, "MIDlet-Name");
  const char* vendor = getJadValue(bookmarks, "MIDlet-Vendor");
  if (std::strlen(midletName) > kMaxValueLength || std::strlen(vendor) > kMaxValueLength) {
    return LOADER_JAD_ATTRIBUTE_TOO_LONG;
  }
  *name = std::string(midletName) + ":" + vendor;
  return LOADER_OK;
}

// The module file references of a JAD, in file order.
LoaderStatus collectReferences(const JadBookmarks* bookmarks, std::vector<std::string>* references) {
  for (JadPair pair = firstJadPair(bookmarks); pair.key != nullptr; pair = nextJadPair(pair)) {
    if (valueTooLong(pair)) return LOADER_JAD_ATTRIBUTE_TOO_LONG;
    if (!startsWith(pair.key, kReferenceKey)) continue;
    if (references->size() == kMaxReferences) return LOADER_INVALID_CODE_FILE;
    references->emplace_back(pair.value);
  }
  return LOADER_OK;
}

// Applies one attribute to the new group; false when memory ran out.
bool applyAttribute(CodeModuleGroup* group, const JadPair& pair) {
  const char* key = pair.key;
  const char* value = pair.value;
  if (startsWith(key, "MIDlet-Version")) return group->addVersion(0, value);
  if (startsWith(key, "MIDlet-Description")) return group->addDescription(0, value);
  if (startsWith(key, "MIDlet-Name")) return group->addFriendlyName(0, value);
  if (startsWith(key, "MIDlet-Vendor")) return group->addVendor(0, value);
  if (startsWith(key, kDependenciesKey)) return group->addDependency(value);
  if (startsWith(key, "QVX-") && !startsWith(key, "QVX-COD-") && !startsWith(key, "QVX-MIDlet-")) {
    return group->addProperty(key, value);
  }
  if (startsWith(key, "Copyright")) return group->addCopyright(0, value);
  return true;
}

LoaderStatus buildGroup(const JadBookmarks* bookmarks, Group* group, char** references, int32_t* count) {
  std::string name;
  LoaderStatus status = jadGroupName(bookmarks, &name);
  if (status != LOADER_OK) return status;
  const int32_t flags = static_cast<int32_t>(std::strtol(getJadValue(bookmarks, "QVX-MIDlet-Flags"), nullptr, 10));
  CodeModuleGroup* created = nullptr;
  status = loaderCreateModuleGroup(name.c_str(), flags, &created);
  if (status != LOADER_OK) return status;
  group->reset(created);

  for (JadPair pair = firstJadPair(bookmarks); pair.key != nullptr; pair = nextJadPair(pair)) {
    if (valueTooLong(pair)) return LOADER_JAD_ATTRIBUTE_TOO_LONG;
    if (!startsWith(pair.key, kReferenceKey)) {
      if (!applyAttribute(created, pair)) return LOADER_OUT_OF_MEMORY;
      continue;
    }
    if (*count >= kMaxReferences) return LOADER_INVALID_CODE_FILE;
    OwnedText moduleName(codUrlToModuleName(pair.value));
    char* copy = strdup(pair.value);
    if (moduleName == nullptr || copy == nullptr || !created->addModule(moduleName.get())) {
      std::free(copy);
      return LOADER_OUT_OF_MEMORY;
    }
    references[(*count)++] = copy;
  }
  return *count == 0 ? LOADER_JAD_NO_CODE_FILES : LOADER_OK;
}

// The JAD's group as the handheld holds it.
LoaderStatus getJadModuleGroup(const JadBookmarks* bookmarks, Group* group) {
  std::string name;
  LoaderStatus status = jadGroupName(bookmarks, &name);
  if (status != LOADER_OK) return status;
  uint16_t handle = 0;
  status = getModuleGroupHandle(name.c_str(), &handle);
  if (status != LOADER_OK) return status;
  CodeModuleGroup* fetched = nullptr;
  status = getModuleGroup(handle, &fetched);
  if (status != LOADER_OK) return status;
  group->reset(fetched);
  return LOADER_OK;
}

// A module's handle from its name (a trailing ".cod" is dropped).
LoaderStatus moduleHandle(const std::string& name, uint16_t* handle) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return getModuleHandle(text.data(), handle);
}

LoaderStatus referenceHandle(const std::string& reference, uint16_t* handle) {
  OwnedText name(codUrlToModuleName(reference.c_str()));
  if (name == nullptr) return LOADER_OUT_OF_MEMORY;
  return moduleHandle(name.get(), handle);
}

// A JAD as a load takes it: the group the load puts, and the module files
// it names, each as written in the JAD and where it is read (the JAD's
// folder joined with it).
struct JadLoad {
  Group group;
  std::vector<OwnedText> references;
  std::vector<std::string> paths;
};

LoaderStatus readJadLoad(const char* jadPath, JadLoad* jad) {
  JadBookmarks* read = nullptr;
  LoaderStatus status = readJadFile(jadPath, &read);
  if (status != LOADER_OK) return status;
  Bookmarks bookmarks(read);

  jad->references.reserve(kMaxReferences);  // taking the copies cannot fail then
  CodeModuleGroup* built = nullptr;
  char* references[kMaxReferences];
  int32_t count = 0;
  status = loaderSetModuleGroup(bookmarks.get(), &built, references, &count);
  jad->group.reset(built);  // destroyed whatever the status
  if (status != LOADER_OK) return status;
  for (int32_t i = 0; i < count; ++i) jad->references.emplace_back(references[i]);

  char* directory = nullptr;
  const int32_t directoryLength = setPath(&directory, jadPath);
  OwnedText ownedDirectory(directory);
  for (const OwnedText& reference : jad->references) {
    OwnedText joined(joinJadPath(directory, directoryLength, reference.get()));
    jad->paths.emplace_back(joined != nullptr ? joined.get() : reference.get());
  }
  return LOADER_OK;
}

LoaderStatus loadJad(const char* jadPath, int32_t extraFlag, ProgressCallback progress) {
  if (jadPath == nullptr) return LOADER_INVALID_PARAMETER;
  JadLoad jad;
  LoaderStatus status = readJadLoad(jadPath, &jad);
  if (status != LOADER_OK) return status;

  int32_t loaded = 0;
  bool allLoaded = true;
  // An application with a module missing, or without its group, is not
  // installed: after the rest and the group, the first failure is the load's.
  LoaderStatus firstFailure = LOADER_OK;
  for (size_t i = 0; i < jad.paths.size(); ++i) {
    const char* reference = jad.references[i].get();
    // Each module through its own guard, as the export would run it: one
    // that runs out of memory fails alone and the rest are still loaded.
    if (LoaderStatus moduleStatus = guarded([&] { return loadModule(jad.paths[i].c_str(), extraFlag, progress); });
        moduleStatus != LOADER_OK) {
      if (allLoaded) std::fputc('\n', stderr);
      allLoaded = false;
      if (firstFailure == LOADER_OK) firstFailure = moduleStatus;
      // The reference names come from the JAD file: on a terminal they are
      // shown without control characters, elsewhere byte for byte.
      std::fprintf(stderr, "Could not load: %s\n", shownOn(stderr, reference).c_str());
      continue;
    }
    std::fprintf(stdout, " %s loaded\n", shownOn(stdout, reference).c_str());
    std::fflush(stdout);
    ++loaded;
  }
  if (loaded == 0) return LOADER_JAD_NO_CODE_FILES;
  const LoaderStatus groupStatus = replaceModuleGroup(jad.group.get());
  return firstFailure != LOADER_OK ? firstFailure : groupStatus;
}

// Reads a JAD, fetches its group from the handheld and runs `action` on
// the handle of each module it references, in order; the first failure
// ends it.
template <typename Action>
LoaderStatus forEachJadModule(const char* jadPath, Group* group, Action action) {
  JadBookmarks* read = nullptr;
  LoaderStatus status = readJadFile(jadPath, &read);
  if (status != LOADER_OK) return status;
  Bookmarks bookmarks(read);
  status = getJadModuleGroup(bookmarks.get(), group);
  if (status != LOADER_OK) return status;
  std::vector<std::string> references;
  status = collectReferences(bookmarks.get(), &references);
  if (status != LOADER_OK) return status;
  bookmarks.reset();
  for (const std::string& reference : references) {
    uint16_t handle = 0;
    status = referenceHandle(reference, &handle);
    if (status == LOADER_OK) status = action(handle, reference);
    if (status != LOADER_OK) return status;
  }
  return LOADER_OK;
}

LoaderStatus saveJad(const char* jadPath, ProgressCallback progress) {
  if (jadPath == nullptr) return LOADER_INVALID_PARAMETER;
  Group group;
  return forEachJadModule(jadPath, &group, [&](uint16_t handle, const std::string& reference) {
    return saveModule(handle, reference.c_str(), progress);
  });
}

// Adds the sibling set of `handle` (every module that loading its file
// installed: a sibling archive installs several) to `handles`, each handle
// once.
LoaderStatus addSiblingSet(uint16_t handle, std::vector<uint16_t>* handles) {
  uint16_t siblings[kMaxSiblingSet];
  int32_t count = 0;
  LoaderStatus status = getModuleSiblingHandles(handle, siblings, kMaxSiblingSet, &count);
  if (status != LOADER_OK) return status;
  for (int32_t i = 0; i < count; ++i) {
    if (std::find(handles->begin(), handles->end(), siblings[i]) == handles->end()) handles->push_back(siblings[i]);
  }
  return LOADER_OK;
}

// Every module the JAD's references installed is looked up first, then
// deleted: a reference whose set was already deleted with an earlier one
// cannot fail its lookup, and a failed lookup leaves everything in place.
LoaderStatus deleteJad(const char* jadPath, int32_t force) {
  if (jadPath == nullptr) return LOADER_INVALID_PARAMETER;
  Group group;
  std::vector<uint16_t> handles;
  LoaderStatus status = forEachJadModule(
      jadPath, &group, [&](uint16_t handle, const std::string&) { return addSiblingSet(handle, &handles); });
  if (status != LOADER_OK) return status;
  for (uint16_t handle : handles) {
    status = deleteModule(handle, force);
    if (status != LOADER_OK) return status;
  }
  uint16_t groupHandle = 0;
  status = getModuleGroupHandle(group->getName(), &groupHandle);
  if (status != LOADER_OK) return status;
  group.reset();
  return deleteModuleGroup(groupHandle);
}

// Looks a named group up and fetches it, with its handle.
LoaderStatus fetchNamedGroup(const char* groupName, uint16_t* handle, Group* group) {
  LoaderStatus status = getModuleGroupHandle(groupName, handle);
  if (status != LOADER_OK) return status;
  CodeModuleGroup* fetched = nullptr;
  status = getModuleGroup(*handle, &fetched);
  if (status != LOADER_OK) return status;
  group->reset(fetched);
  return LOADER_OK;
}

// Whether loading the JAD would change nothing: every module file it names
// is installed as it stands (loaderIsFileInstalled), and the handheld holds
// the JAD's group with the very image the load would put.
LoaderStatus isJadInstalled(const char* jadPath, int32_t* installed) {
  if (jadPath == nullptr || installed == nullptr) return LOADER_INVALID_PARAMETER;
  *installed = 0;
  JadLoad jad;
  LoaderStatus status = readJadLoad(jadPath, &jad);
  if (status != LOADER_OK) return status;
  for (const std::string& path : jad.paths) {
    int32_t same = 0;
    status = isFileInstalled(path.c_str(), &same);
    if (status != LOADER_OK || same == 0) return status;
  }
  uint16_t handle = 0;
  Group held;
  status = fetchNamedGroup(jad.group->getName(), &handle, &held);
  if (status == LOADER_INVALID_HANDLE) return LOADER_OK;  // no group of that name
  if (status != LOADER_OK) return status;
  int32_t builtSize = 0;
  int32_t heldSize = 0;
  const unsigned char* builtImage = jad.group->serialize(&builtSize);
  const unsigned char* heldImage = held->serialize(&heldSize);
  *installed = builtImage != nullptr && heldImage != nullptr && builtSize == heldSize &&
               std::memcmp(builtImage, heldImage, static_cast<size_t>(builtSize)) == 0;
  return LOADER_OK;
}

// The module names of a group, up to the first missing or empty one.
std::vector<std::string> groupModules(CodeModuleGroup* group) {
  std::vector<std::string> names;
  for (int32_t i = 0;; ++i) {
    const char* name = group->getModule(i);
    if (name == nullptr || name[0] == '\0') return names;
    names.emplace_back(name);
  }
}

LoaderStatus saveGroup(const char* groupName, ProgressCallback progress) {
  if (groupName == nullptr) return LOADER_INVALID_PARAMETER;
  uint16_t groupHandle = 0;
  Group group;
  LoaderStatus status = fetchNamedGroup(groupName, &groupHandle, &group);
  if (status != LOADER_OK) return status;
  // A failed save does not stop the others, and the first failure is the
  // result: a group with a module left unsaved is not reported as saved.
  LoaderStatus first = LOADER_OK;
  for (const std::string& name : groupModules(group.get())) {
    // A module name from the handheld becomes a file name in the current
    // directory: one that leads elsewhere is a failed save of its own.
    if (!isPlainModuleName(name.data(), name.size())) {
      if (first == LOADER_OK) first = LOADER_INVALID_HANDLE;
      continue;
    }
    uint16_t handle = 0;
    status = moduleHandle(name, &handle);
    if (status != LOADER_OK) return first != LOADER_OK ? first : status;  // a failed lookup stops the saves
    status = guarded([&] { return saveModule(handle, name.c_str(), progress); });
    if (first == LOADER_OK) first = status;
  }
  return first;
}

LoaderStatus deleteGroup(const char* groupName, int32_t force) {
  if (groupName == nullptr) return LOADER_INVALID_PARAMETER;
  uint16_t groupHandle = 0;
  Group group;
  LoaderStatus status = fetchNamedGroup(groupName, &groupHandle, &group);
  if (status != LOADER_OK) return status;
  for (const std::string& name : groupModules(group.get())) {
    uint16_t handle = 0;
    status = moduleHandle(name, &handle);
    if (status != LOADER_OK) return status;
    guarded([&] { return deleteModule(handle, force); });
  }
  group.reset();
  return deleteModuleGroup(groupHandle);
}

}  // namespace
}  // namespace modhaul

using namespace modhaul;

namespace {

LoaderStatus setModuleGroup(const JadBookmarks* bookmarks, CodeModuleGroup** group, char** references,
                            int32_t* count) {
  if (bookmarks == nullptr || group == nullptr || references == nullptr || count == nullptr || *count < 0 ||
      *count > kMaxReferences) {
    return LOADER_INVALID_PARAMETER;
  }
  const int32_t first = *count;
  Group built;
  LoaderStatus status = guarded([&] { return buildGroup(bookmarks, &built, references, count); });
  // Once created, the group is handed out whatever the status (the caller
  // destroys it); the reference copies only on success.
  if (built != nullptr) *group = built.release();
  if (status != LOADER_OK) {
    for (int32_t i = first; i < *count; ++i) {
      std::free(references[i]);
      references[i] = nullptr;
    }
    *count = first;
  }
  return status;
}

}  // namespace

extern "C" LoaderStatus loaderSetModuleGroup(const JadBookmarks* bookmarks, CodeModuleGroup** group,
                                             char** references, int32_t* count) {
  return guarded([&] { return setModuleGroup(bookmarks, group, references, count); });
}

extern "C" LoaderStatus loaderLoadJADFile(const char* jadPath, int32_t extraFlag, ProgressCallback progress) {
  return sessionGuarded([&] { return loadJad(jadPath, extraFlag, progress); });
}

extern "C" LoaderStatus loaderIsJADFileInstalled(const char* jadPath, int32_t* installed) {
  return sessionGuarded([&] { return isJadInstalled(jadPath, installed); });
}

extern "C" LoaderStatus loaderSaveJADFile(const char* jadPath, ProgressCallback progress) {
  return sessionGuarded([&] { return saveJad(jadPath, progress); });
}

extern "C" LoaderStatus loaderDeleteJADFile(const char* jadPath, int32_t force) {
  return sessionGuarded([&] { return deleteJad(jadPath, force); });
}

extern "C" LoaderStatus loaderSaveGroup(const char* groupName, ProgressCallback progress) {
  return sessionGuarded([&] { return saveGroup(groupName, progress); });
}

extern "C" LoaderStatus loaderDeleteGroup(const char* groupName, int32_t force) {
  return sessionGuarded([&] { return deleteGroup(groupName, force); });
}
