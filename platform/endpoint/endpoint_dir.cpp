/*
 * Locates, checks, creates and lists the per-user directory that holds endpoint sockets.
 * endpointDirectory picks the path from the environment and the effective uid.
 * checkEndpointDirectory inspects the path with lstat, so a symlink is judged as itself rather
 * than by its target. ensureEndpointDirectory creates the directory and then runs that same check,
 * so a directory that already existed must meet the same owner and mode rules. listEndpointSockets
 * keeps only socket entries ending in .sock, and every failure leaves its reason in *error.
 */
#include "platform/endpoint/endpoint_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modhaul {

std::string endpointDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only a value starting with '/' is used; a relative or empty XDG_RUNTIME_DIR falls back to the
  // per-uid path, so euid 1000 gives /tmp/modhaul-1000.
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/modhaul";
  return "/tmp/modhaul-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string endpointFileName(int32_t pin) {
  char name[32];
  // The cast makes a negative PIN print as its 32-bit pattern in exactly 8 hex digits, so pin -1
  // gives handheld-ffffffff.sock, which is 22 characters and fits the 32-byte buffer.
  std::snprintf(name, sizeof name, "handheld-%08" PRIx32 ".sock", static_cast<uint32_t>(pin));
  return name;
}

namespace {

// "endpoint directory <path> <what> (mode <mmmm>, owner <uid>); it must be
// a directory, 0700 and yours (user <uid>)", or for a directory of the
// wrong mode or owner "endpoint directory <path> has mode <mmmm> and owner
// <uid>; it must be 0700 and yours (user <uid>)". Tools read path, mode and
// owner from it: keep the form.
std::string refusal(const std::string& dir, const struct stat& st, const char* what) {
  char text[96];
  // Permission, setuid, setgid and sticky bits are kept and printed as four octal digits, such as
  // 0755.
  const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
  const unsigned long owner = static_cast<unsigned long>(st.st_uid);
  // A null what selects the wrong-mode-or-owner wording; any other text names what kind of file
  // the path is.
  if (what == nullptr) {
    std::snprintf(text, sizeof text, " has mode %04o and owner %lu; it must be 0700", mode, owner);
  } else {
    std::snprintf(text, sizeof text, " %s (mode %04o, owner %lu); it must be a directory, 0700",
                  what, mode, owner);
  }
  return "endpoint directory " + dir + text + " and yours (user " +
         std::to_string(static_cast<unsigned long>(geteuid())) + ")";
}

}  // namespace

DirectoryState checkEndpointDirectory(const std::string& dir, std::string* error) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    // A missing directory is not an error, and *error is left untouched.
    if (errno == ENOENT) return DirectoryState::kMissing;
    *error = "endpoint directory " + dir + ": " + std::strerror(errno);
    return DirectoryState::kRefused;
  }
  if (S_ISLNK(st.st_mode)) {
    *error = refusal(dir, st, "is a symbolic link");
    return DirectoryState::kRefused;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = refusal(dir, st, "is not a directory");
    return DirectoryState::kRefused;
  }
  // Only group and other bits are tested, so 0750 or 0702 is refused while an owner-only mode such
  // as 0500 passes.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *error = refusal(dir, st, nullptr);
    return DirectoryState::kRefused;
  }
  return DirectoryState::kUsable;
}

bool ensureEndpointDirectory(const std::string& dir, std::string* error) {
  // On EEXIST the code goes on to the check, so whatever already sits at the path is judged by the
  // same rules as a new directory.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create endpoint directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  switch (checkEndpointDirectory(dir, error)) {
    case DirectoryState::kUsable:
      return true;
    // The path existed or was just created, so kMissing here means it was removed in between.
    case DirectoryState::kMissing:
      *error = "endpoint directory " + dir + " vanished";
      return false;
    // checkEndpointDirectory has already written the reason into *error.
    case DirectoryState::kRefused:
      break;
  }
  return false;
}

bool listEndpointSockets(const std::string& dir, std::vector<std::string>* paths,
                         std::string* error) {
  paths->clear();
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return true;
    *error = "cannot read the endpoint directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  for (;;) {
    // A null readdir result means either the end of the directory or an error, and only a nonzero
    // errno tells the two apart.
    errno = 0;
    const dirent* entry = readdir(d);
    if (!entry) break;
    const std::string name = entry->d_name;
    constexpr std::string_view kSuffix = ".sock";
    // The name must be longer than the suffix, so an entry named just .sock is skipped.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    struct stat st;
    // Regular files and symlinks are dropped, and an entry that vanishes between readdir and lstat
    // is skipped rather than failing the whole listing.
    if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    names.push_back(name);
  }
  // errno is saved before closedir, which may change it.
  const int readError = errno;
  closedir(d);
  if (readError != 0) {
    *error = "cannot read the endpoint directory " + dir + ": " + std::strerror(readError);
    return false;
  }
  // Sorting bare names before joining them with dir means B.sock comes before a.sock.
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  for (std::string& name : names) paths->push_back(dir + "/" + name);
  return true;
}

}  // namespace modhaul
