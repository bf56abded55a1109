/*
 * Moves descriptors 0 to 2 to numbers above 2 by duplicating with close-on-exec and closing the
 * original, and leaves errno as the failing step set it.
 */
#include "base/high_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace modhaul {

int highDescriptor(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // The error is saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

std::FILE* highDescriptor(std::FILE* file, const char* mode) {
  if (file == nullptr || ::fileno(file) > STDERR_FILENO) return file;
  const int moved = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  std::fclose(file);
  if (moved < 0) {
    errno = error;
    return nullptr;
  }
  std::FILE* reopened = ::fdopen(moved, mode);
  if (reopened == nullptr) {
    const int fdopenError = errno;
    ::close(moved);
    errno = fdopenError;
  }
  return reopened;
}

}  // namespace modhaul
