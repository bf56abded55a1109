#include "cli/output_folder.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "api/modhaul.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/file_names.h"

namespace modhaul::cli {
namespace {

// Where the tool started, when enterOutputFolder left it; else "".
std::string g_startFolder;
// The folder it entered, as --into named it; else "".
std::string g_runFolder;

// An absolute path, or one that climbs out of its folder with "..".
bool leavesFolder(const char* path) {
  const std::filesystem::path parts(path);
  return parts.is_absolute() || std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Makes `folder` and its missing parents and makes it the current
// directory, noting first where the tool started.
void enterOutputFolder(const std::string& folder) {
  if (char* start = getcwd(nullptr, 0)) {
    g_startFolder = start;
    std::free(start);
  }
  // A folder made meanwhile by the run of another handheld is no failure.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!error && chdir(folder.c_str()) != 0) error.assign(errno, std::generic_category());
  if (error) {
    statusOut("Error: cannot write into folder %s: %s\n", folder.c_str(), error.message().c_str());
    endProcess(LOADER_UNABLE_TO_OPEN_FILE);
  }
  g_runFolder = folder;
}

}  // namespace

bool writesNamedFiles(const char* command) {
  for (const char* writer : {"save", "screenshot"}) {
    if (strcasecmp(command, writer) == 0) return true;
  }
  return false;
}

std::string outputFolder(const std::string& into, int32_t pin, bool perHandheld) {
  if (!perHandheld) return into;
  return (std::filesystem::path(into) / pinText(pin)).string();
}

const char* fileOutsideFolder(const char* command, int argc, char* const* args) {
  if (argc == 0) return nullptr;
  if (strcasecmp(command, "screenshot") == 0) {
    const char* file = argc >= 2 ? args[1] : args[0];
    return leavesFolder(file) ? file : nullptr;
  }
  // save: each module argument names its file; a group's modules and a
  // JAD's references are named elsewhere.
  if (strcasecmp(command, "save") != 0 || strcasecmp(args[0], "-g") == 0 || isJadFile(args[0])) return nullptr;
  for (int i = 0; i < argc; ++i) {
    if (leavesFolder(args[i])) return args[i];
  }
  return nullptr;
}

void enterRunFolder(const LongOptions& longOptions, int32_t pin) {
  static bool entered = false;
  if (entered || longOptions.into.empty()) return;
  entered = true;
  enterOutputFolder(outputFolder(longOptions.into, pin, longOptions.fleetChild));
}

std::string fromStartFolder(const char* path) {
  if (g_startFolder.empty() || path[0] == '/') return path;
  return g_startFolder + "/" + path;
}

std::string inRunFolder(const char* path) {
  if (g_runFolder.empty() || path[0] == '/') return path;
  return (std::filesystem::path(g_runFolder) / path).string();
}

}  // namespace modhaul::cli
