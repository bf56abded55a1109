#include "cli/output_folder.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/modhaul.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/file_names.h"

namespace modhaul::cli {
namespace {

// mkdir -p: every missing folder of `path`; an existing one (made meanwhile
// by the run of another handheld included) is no failure here, and one that
// is not a folder shows when it is entered.
bool makeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (mkdir(path.substr(0, at).c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

// Where the tool started, when enterOutputFolder left it; else "".
std::string g_startFolder;

// An absolute path, or one that climbs out of its folder with "..".
bool leavesFolder(const char* path) {
  if (path[0] == '/') return true;
  for (const char* part = path; part != nullptr;) {
    const char* end = std::strchr(part, '/');
    const size_t length = end == nullptr ? std::strlen(part) : static_cast<size_t>(end - part);
    if (length == 2 && part[0] == '.' && part[1] == '.') return true;
    part = end == nullptr ? nullptr : end + 1;
  }
  return false;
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
  return (into.back() == '/' ? into : into + "/") + pinText(pin);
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

void enterOutputFolder(const std::string& folder) {
  if (char* start = getcwd(nullptr, 0)) {
    g_startFolder = start;
    std::free(start);
  }
  if (!makeFolders(folder) || chdir(folder.c_str()) != 0) {
    const int error = errno;
    statusOut("Error: cannot write into folder %s: %s\n", folder.c_str(), std::strerror(error));
    endProcess(LOADER_UNABLE_TO_OPEN_FILE);
  }
}

std::string fromStartFolder(const char* path) {
  if (g_startFolder.empty() || path[0] == '/') return path;
  return g_startFolder + "/" + path;
}

}  // namespace modhaul::cli
