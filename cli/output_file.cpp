#include "cli/output_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace modhaul::cli {
namespace {

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeParts(int fd, std::initializer_list<std::span<const uint8_t>> parts) {
  for (std::span<const uint8_t> part : parts) {
    if (!writeAll(fd, part.data(), part.size())) return false;
  }
  return true;
}

// Creates a new file beside `target` (mode 0666 less the umask, like the
// file it replaces would get). Returns its descriptor and name.
int createTemporary(const std::string& target, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool writeOutputFile(const char* fileName, std::initializer_list<std::span<const uint8_t>> parts) {
  // An existing target that is not a plain file (a symbolic link, a device,
  // a pipe) is written through, not replaced.
  struct stat target;
  if (lstat(fileName, &target) == 0 && !S_ISREG(target.st_mode)) {
    int fd = open(fileName, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writeParts(fd, parts);
    return (close(fd) == 0) && ok;
  }
  std::string temporary;
  int fd = createTemporary(fileName, &temporary);
  if (fd < 0) return false;
  bool ok = writeParts(fd, parts);
  ok = (fsync(fd) == 0) && ok;
  ok = (close(fd) == 0) && ok;
  if (ok) ok = std::rename(temporary.c_str(), fileName) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace modhaul::cli
