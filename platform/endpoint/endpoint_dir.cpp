#include "platform/endpoint/endpoint_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modhaul {

std::string endpointDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/modhaul";
  return "/tmp/modhaul-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

DirectoryState checkEndpointDirectory(const std::string& dir, std::string* error) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return DirectoryState::kMissing;
    *error = "endpoint directory " + dir + ": " + std::strerror(errno);
    return DirectoryState::kRefused;
  }
  if (S_ISLNK(st.st_mode)) {
    *error = "endpoint directory " + dir + " is a symbolic link";
    return DirectoryState::kRefused;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "endpoint directory " + dir + " is not a directory";
    return DirectoryState::kRefused;
  }
  if (st.st_uid != geteuid()) {
    *error = "endpoint directory " + dir + " belongs to user " +
             std::to_string(static_cast<unsigned long>(st.st_uid)) + ", not to user " +
             std::to_string(static_cast<unsigned long>(geteuid()));
    return DirectoryState::kRefused;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "endpoint directory " + dir + " has mode " + mode +
             "; group and others must have no access (0700)";
    return DirectoryState::kRefused;
  }
  return DirectoryState::kUsable;
}

bool ensureEndpointDirectory(const std::string& dir, std::string* error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create endpoint directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  switch (checkEndpointDirectory(dir, error)) {
    case DirectoryState::kUsable:
      return true;
    case DirectoryState::kMissing:
      *error = "endpoint directory " + dir + " vanished";
      return false;
    case DirectoryState::kRefused:
      break;
  }
  return false;
}

std::vector<std::string> listEndpointSockets(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    constexpr std::string_view kSuffix = ".sock";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  for (std::string& name : names) name = dir + "/" + name;
  return names;
}

}  // namespace modhaul
