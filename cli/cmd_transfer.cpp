// load, save, erase and wipe: code onto and off the handheld, item by item.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <strings.h>
#include <utility>

#include "api/modhaul.h"
#include "base/plain_name.h"
#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/file_names.h"
#include "cli/json_output.h"
#include "cli/output_folder.h"

namespace modhaul::cli {
namespace {

// A manifest line holds at most this many characters; a longer one goes on
// as a line of its own.
constexpr int kManifestLine = 260;

// load --changed: files whose modules the handheld holds already are left
// out.
bool g_onlyChanged = false;
// load --changed --dry-run: every file is only compared, none is sent.
bool g_dryRun = false;

// With --changed: whether the item begun for `path` is left out, as `check`
// (loaderIsFileInstalled or loaderIsJADFileInstalled) finds it installed
// already; its line then ends in "Unchanged". A file that cannot be
// compared is loaded: the load then says what is wrong with the file or
// the handheld, as without --changed. A dry run leaves out every file: one
// that differs ends in "Changed", one that cannot be compared in the error
// that the comparison met.
bool leftOut(const char* path, LoaderStatus (*check)(const char*, int32_t*)) {
  if (!g_onlyChanged) return false;
  int32_t installed = 0;
  const LoaderStatus status = check(path, &installed);
  const bool unchanged = status == LOADER_OK && installed != 0;
  if (status == LOADER_OK || !g_dryRun) jsonItemField("unchanged", unchanged);
  if (unchanged) {
    finishItem(LOADER_OK, "Unchanged");
  } else if (g_dryRun) {
    finishItem(status, "Changed");
  }
  return unchanged || g_dryRun;
}

// The label of a load's item: a dry run loads nothing.
const char* itemVerb() { return g_dryRun ? "Checking" : "Loading"; }

void loadModule(const char* path) {
  jsonItem(path);
  beginItem("%s %-30s", itemVerb(), baseNameOf(path).c_str());
  if (leftOut(path, loaderIsFileInstalled)) return;
  finishItem(loaderLoadModule(path, 0, showProgress));
}

// Reads what fgets would into `line` (at most size - 1 characters, up to and
// including a line feed) and returns how many; 0 at the end of the file or
// on a read error. Unlike fgets it tells where the line ends, so that a NUL
// byte inside it can be seen.
size_t readManifestLine(std::FILE* file, char* line, size_t size) {
  size_t n = 0;
  while (n + 1 < size) {
    const int c = std::getc(file);
    if (c == EOF) break;
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[n] = '\0';
  return n;
}

void loadManifest(const char* manifest) {
  std::FILE* file = std::fopen(manifest, "r");
  if (file == nullptr) printUsage();
  char line[kManifestLine];
  int lineNumber = 0;
  bool lineStarts = true;  // a longer line's rest is read as a line, but counts as none
  for (size_t n; (n = readManifestLine(file, line, sizeof line)) != 0;) {
    if (lineStarts) ++lineNumber;
    lineStarts = line[n - 1] == '\n';
    // A path cannot hold a NUL byte: the line would be loaded cut short, and
    // a binary file (a module named by mistake, /dev/zero) is no list.
    if (std::memchr(line, '\0', n) != nullptr) {
      statusOut("Error: manifest %s is not a text file: line %d holds a NUL byte\n", manifest, lineNumber);
      noteFailure(LOADER_UNABLE_TO_READ_FILE);
      std::fclose(file);
      return;
    }
    line[std::strcspn(line, "\n")] = '\0';
    line[std::strcspn(line, "\r")] = '\0';
    loadModule(line);
  }
  // A manifest that could not be read to its end (a directory, an I/O
  // error) did not load what it lists: not a success.
  if (std::ferror(file)) {
    const int error = errno;
    statusOut("Error: cannot read manifest %s: %s\n", manifest, std::strerror(error));
    noteFailure(LOADER_UNABLE_TO_READ_FILE);
  }
  std::fclose(file);
}

// The file `path` leads to, by device and inode; false when there is none.
bool fileIdentity(const std::string& path, std::pair<dev_t, ino_t>* identity) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *identity = {st.st_dev, st.st_ino};
  return true;
}

// save --all-modules: every module the handheld lists, each into
// <name>.cod as `save <name>` writes it (a sibling set is listed once and
// becomes one archive). A name that would lead out of the folder (or an
// empty one) is a failed item of its own (status 8), and the others go on.
// So is a name whose file is one this run saved already: a folder that
// ignores case opens "app.cod" as the "App.cod" of module App, which the
// save would overwrite while both lines said Done.
void saveAllModules() {
  auto handles = std::make_unique<uint16_t[]>(LOADER_MAX_HANDLES);
  int32_t count = 0;
  requireSuccess(loaderGetModuleHandles(handles.get(), LOADER_MAX_HANDLES, &count));
  std::map<std::pair<dev_t, ino_t>, std::string> saved;  // the files written, and whose they are
  for (int32_t i = 0; i < count && i < LOADER_MAX_HANDLES; ++i) {
    FileInfo info = {};
    const LoaderStatus status = loaderGetModuleInfo(handles[i], &info, 1);
    if (status != LOADER_OK) {
      const std::string label = "handle " + std::to_string(handles[i]);
      jsonItem(label);
      beginItem("Saving %-30s", label.c_str());
      finishItem(status);
      continue;
    }
    const std::string name(info.name, strnlen(info.name, sizeof info.name));
    jsonItem(name);
    beginItem("Saving %-30s", shownText(name).c_str());
    if (name.empty() || !isPlainModuleName(name.data(), name.size())) {
      finishItem(LOADER_UNABLE_TO_OPEN_FILE);  // no file is opened under such a name
      continue;
    }
    const std::string file = name + ".cod";
    std::pair<dev_t, ino_t> identity;
    const auto earlier = fileIdentity(file, &identity) ? saved.find(identity) : saved.end();
    if (earlier != saved.end()) {
      finishItem(LOADER_UNABLE_TO_OPEN_FILE);
      statusOut("%s is the file saved for %s above: this folder does not tell their names apart\n",
                shownText(file).c_str(), shownText(earlier->second).c_str());
      continue;
    }
    const LoaderStatus saveStatus = loaderSaveModule(handles[i], file.c_str(), showProgress);
    if (saveStatus == LOADER_OK && fileIdentity(file, &identity)) saved.emplace(identity, name);
    finishItem(saveStatus);
  }
}

}  // namespace

void runLoad(int argc, char** argv) {
  resetBytesTransferred();
  const int64_t start = static_cast<int64_t>(std::time(nullptr));
  for (; argc > 0; --argc, ++argv) {
    if (std::strcmp(argv[0], "--changed") == 0) {
      g_onlyChanged = true;
    } else if (std::strcmp(argv[0], "--dry-run") == 0) {
      g_dryRun = true;
    } else {
      break;
    }
  }
  // An option after the files would otherwise be taken for a file (or,
  // after a manifest, ignored), and the files before it loaded whole.
  for (int i = 0; i < argc; ++i) {
    for (const char* option : {"--changed", "--dry-run"}) {
      if (std::strcmp(argv[i], option) != 0) continue;
      statusOut("Error: load %s goes before the files\n", option);
      endProcess(kUsageStatus);
    }
  }
  if (g_dryRun && !g_onlyChanged) {
    statusOut("Error: load --dry-run needs --changed\n");
    endProcess(kUsageStatus);
  }
  if (argc == 0) printUsage();
  if (isJadFile(argv[0]) && argc > 1) {
    if (isJadFile(argv[1])) {
      statusOut("\nOnly one JAD file may be loaded at a time.\n\n");
    } else {
      statusOut("\n.jad and other file types can not be loaded at the same time.\n\n");
    }
    printUsage();
  }
  connectDevice();
  if (isJadFile(argv[0])) {
    jsonItem(argv[0]);
    // A dry run prints no module lines under the JAD's.
    beginItem(g_dryRun ? "%s %-30s" : "%s %-30s\n", itemVerb(), argv[0]);
    if (!leftOut(argv[0], loaderIsJADFileInstalled)) finishItem(loaderLoadJADFile(argv[0], 0, showProgress));
  } else if (argv[0][0] == '@') {
    loadManifest(argv[0] + 1);
  } else {
    for (int i = 0; i < argc; ++i) loadModule(argv[i]);
  }
  const int64_t elapsed = static_cast<int64_t>(std::time(nullptr)) - start;
  if (elapsed != 0 && !g_dryRun) {
    // bits computed in 32 bits, as the byte count is
    int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(bytesTransferred()) * 8u);
    statusOut("%d bytes sent at ~%lld bps\n", static_cast<int>(bytesTransferred()),
              static_cast<long long>(int64_t{bits} / elapsed));
  }
}

void runSave(int argc, char** argv) {
  if (argc == 0) printUsage();
  if (std::strcmp(argv[0], "--all-modules") == 0) {
    if (argc > 1) {
      statusOut("Error: save --all-modules takes no module names\n");
      endProcess(kUsageStatus);
    }
    connectDevice();
    saveAllModules();
    return;
  }
  connectDevice();
  if (strcasecmp(argv[0], "-g") == 0) {
    if (argc < 2) printUsage();
    jsonItem(argv[1]);
    beginItem("Saving group %-30s ", argv[1]);
    finishItem(loaderSaveGroup(argv[1], showProgress));
    return;
  }
  if (isJadFile(argv[0])) {
    jsonItem(argv[0]);
    beginItem("Saving %-30s", argv[0]);
    // The label and the JSON item show the JAD as given; it is read from
    // where the tool started (--into may have changed the folder since).
    finishItem(loaderSaveJADFile(fromStartFolder(argv[0]).c_str(), showProgress));
    return;
  }
  for (int i = 0; i < argc; ++i) {
    jsonItem(argv[i]);
    beginItem("Saving %-30s", argv[i]);
    // The file keeps the whole argument (sized to it, never cut short).
    std::string fileName = argv[i];
    if (char* suffix = codSuffix(argv[i])) {
      *suffix = '\0';
    } else {
      fileName += ".cod";
    }
    uint16_t handle = 0;
    requireSuccess(loaderGetModuleHandle(argv[i], &handle));
    finishItem(loaderSaveModule(handle, fileName.c_str(), showProgress));
  }
}

void runErase(int argc, char** argv) {
  int32_t force = 0;
  bool group = false;
  int i = 0;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (argv[i][1] == 'f' || argv[i][1] == 'F') force = 1;
    if (argv[i][1] == 'g' || argv[i][1] == 'G') group = true;
  }
  if (i >= argc) printUsage();
  connectDevice();
  if (group) {
    jsonItem(argv[i]);
    beginItem("Erasing group %-30s ", argv[i]);
    finishItem(loaderDeleteGroup(argv[i], force));
    return;
  }
  if (isJadFile(argv[i])) {
    jsonItem(argv[i]);
    beginItem("Erasing %-30s", argv[i]);
    finishItem(loaderDeleteJADFile(argv[i], force));
    return;
  }
  for (; i < argc; ++i) {
    if (char* suffix = codSuffix(argv[i])) *suffix = '\0';
    jsonItem(argv[i]);
    beginItem("Erasing %-30s ", argv[i]);
    uint16_t handle = 0;
    LoaderStatus status = loaderGetModuleHandle(argv[i], &handle);
    if (status == LOADER_OK) status = loaderDeleteModule(handle, force);
    finishItem(status);
  }
}

void runWipe(int argc, char** argv) {
  connectDevice();
  LoaderStatus status = LOADER_OK;
  if (argc == 0) {
    status = loaderDeletePersistentStore();
    status |= loaderDeleteAllModules();
  } else if (strcasecmp(argv[0], "-f") == 0) {
    status = loaderDeletePersistentStore();
  } else if (strcasecmp(argv[0], "-a") == 0) {
    status = loaderDeleteAllModules();
  }
  requireSuccess(status);
}

}  // namespace modhaul::cli
