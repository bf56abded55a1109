#include "cli/password_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/console.h"
#include "cli/terminal.h"

namespace modhaul::cli {
namespace {

// More than any password: the first line must end within it.
constexpr size_t kMostPasswordFileBytes = 4096;

std::string systemError(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

std::string readPasswordFile(const std::string& path, std::string* password) {
  password->clear();
  const int fd = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                             : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return systemError("cannot open it", errno);
  struct stat st = {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return systemError("cannot read it", error);
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("others may read it (mode ") + mode + "); make it the owner's alone (chmod 600)";
  }
  // Up to the first line end or the end of the input; a pipe may bring it
  // in pieces.
  char buffer[kMostPasswordFileBytes];
  size_t length = 0;
  std::string problem;
  {
    // Typed on a terminal (-, /dev/tty), the password must not show on it:
    // its echo is off for the line, put back before the descriptor closes.
    HiddenTyping hidden(fd);
    if (hidden.active()) statusOut("Password: ");
    while (length < sizeof buffer && std::memchr(buffer, '\n', length) == nullptr) {
      const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = systemError("cannot read it", errno);
        break;
      }
      if (n == 0) break;
      length += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  const char* end = static_cast<const char*>(std::memchr(buffer, '\n', length));
  size_t line = end != nullptr ? static_cast<size_t>(end - buffer) : length;
  if (problem.empty() && end == nullptr && length == sizeof buffer) problem = "its first line is too long";
  // Nothing at all is what a used-up standard input, a truncated file or a
  // failed <(command) gives: sent, it would cost each handheld an attempt.
  // An empty password is a line end alone.
  if (problem.empty() && length == 0) problem = "it is empty (for an empty password, give a line end alone)";
  if (line > 0 && buffer[line - 1] == '\r') --line;
  if (problem.empty() && std::memchr(buffer, '\0', line) != nullptr) problem = "its first line holds a NUL byte";
  if (problem.empty()) password->assign(buffer, line);
  explicit_bzero(buffer, sizeof buffer);
  return problem;
}

}  // namespace modhaul::cli
