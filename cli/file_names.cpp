/*
 * Splits paths into component, base name and extension, recognizes .jad and .cod names, and tells
 * whether a path names a standard stream.
 */
#include "cli/file_names.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/replacing_file.h"

namespace modhaul::cli {

const char* fileNameComponent(const char* path) {
  const char* component = path;
  for (const char* p = path; *p != '\0'; ++p) {
    // '/', '\\' and ':' all separate, so "C:\\apps\\x.cod" gives "x.cod"; a path ending in a
    // separator gives an empty component.
    if (*p == '/' || *p == '\\' || *p == ':') component = p + 1;
  }
  return component;
}

const char* extensionOf(const char* path) {
  const char* component = fileNameComponent(path);
  const char* dot = std::strrchr(component, '.');
  // The extension keeps its dot; without a dot the result is the empty string at the terminator,
  // never null.
  return dot ? dot : component + std::strlen(component);
}

std::string baseNameOf(const char* path) {
  const char* component = fileNameComponent(path);
  // The last dot splits, so "a/b.tar.gz" gives "b.tar".
  return std::string(component, extensionOf(path));
}

// The match ignores case, so ".JAD" counts; codSuffix compares exactly.
bool isJadFile(const char* path) { return strcasecmp(extensionOf(path), ".jad") == 0; }

char* codSuffix(char* text) {
  char* dot = std::strrchr(text, '.');
  return dot && std::strcmp(dot, ".cod") == 0 ? dot : nullptr;
}

bool namesStandardOutput(const char* path) { return descriptorNamedBy(path) == STDOUT_FILENO; }

bool namesStandardError(const char* path) { return descriptorNamedBy(path) == STDERR_FILENO; }

bool namesStandardInput(const char* path) {
  if (std::strcmp(path, "-") == 0) return true;
  struct stat named = {};
  struct stat input = {};
  // Matching device and inode means another path to the same file or pipe also counts; a failed
  // stat gives false.
  return ::stat(path, &named) == 0 && ::fstat(STDIN_FILENO, &input) == 0 && named.st_dev == input.st_dev &&
         named.st_ino == input.st_ino;
}

}  // namespace modhaul::cli
