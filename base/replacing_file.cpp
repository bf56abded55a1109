#include "base/replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace modhaul {
namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit
constexpr char kTempInfix[] = ".modhaul-";
constexpr size_t kTempRandomLength = 6;  // the XXXXXX of mkostemp

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from `path` to the final target (which need not
// exist). False on a loop or an unreadable link.
bool followLinks(const std::string& path, std::string* final) {
  std::string at = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *final = at;
      return true;
    }
    std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) return false;
    const std::string to(link.data(), static_cast<size_t>(n));
    if (to.empty()) return false;
    at = to[0] == '/' || at.find('/') == std::string::npos ? to : directoryOf(at) + "/" + to;
  }
  return false;
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool isTemporaryOf(const char* entry, const std::string& prefix) {
  const size_t length = std::strlen(entry);
  return length == prefix.size() + kTempRandomLength && std::strncmp(entry, prefix.data(), prefix.size()) == 0;
}

// Removes this user's regular files named like our temporary files of
// `base` in `directory`: leftovers of a process that ended between write
// and rename. A live writer holds a lock on its temporary file until the
// rename (the kernel drops it when the process dies), so a file that
// cannot be locked belongs to a writer at work, perhaps another process
// writing the same target, and is left alone.
void removeStaleTemporaries(const std::string& directory, const std::string& base) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const std::string prefix = "." + base + kTempInfix;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryOf(entry->d_name, prefix)) continue;
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(dirFd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// Locks the new temporary file `fd` named `name` for as long as it is open,
// and checks that the name still leads to it: a concurrent clean-up may
// have taken it for stale in the moment before the lock.
bool lockTemporary(int fd, const char* name) {
  if (::flock(fd, LOCK_EX) != 0) return false;
  struct stat held;
  struct stat named;
  return ::fstat(fd, &held) == 0 && ::lstat(name, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ReplacingFile::~ReplacingFile() { abandon(); }

bool ReplacingFile::open(const std::string& target) {
  abandon();
  inPlace_ = false;
  regular_ = false;
  if (!followLinks(target, &target_)) return false;

  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && S_ISDIR(st.st_mode)) return false;
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO or a device is written in place, never replaced.
    if (::access(target_.c_str(), W_OK) != 0) return false;
    inPlace_ = true;
    file_ = std::tmpfile();
    return file_ != nullptr;
  }

  removeStaleTemporaries(directoryOf(target_), baseNameOf(target_));
  if (openTemporary(exists ? st.st_mode & 07777 : newFileMode())) return true;
  const int error = errno;
  // A directory closed to new files, holding a file the user may write:
  // the file is written in place once its bytes are complete.
  if (exists && (error == EACCES || error == EPERM) && ::access(target_.c_str(), W_OK) == 0) {
    inPlace_ = true;
    regular_ = true;
    file_ = std::tmpfile();
    return file_ != nullptr;
  }
  return false;
}

bool ReplacingFile::openTemporary(mode_t mode) {
  std::string pattern = directoryOf(target_) + "/." + baseNameOf(target_) + kTempInfix;
  pattern.append(kTempRandomLength, 'X');
  std::vector<char> name;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    name.assign(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    if (!lockTemporary(fd, name.data())) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    errno = EAGAIN;
    return false;
  }
  temp_.assign(name.data());
  // mkostemp makes the file private to the user; give it the mode the
  // target has, or would get as a new file.
  ::fchmod(fd, mode);
  file_ = ::fdopen(fd, "w+b");
  if (file_ == nullptr) {
    const int error = errno;
    ::close(fd);
    abandon();
    errno = error;
    return false;
  }
  return true;
}

bool ReplacingFile::write(const void* data, size_t size) {
  // Nothing to write may come with no buffer at all (an empty vector's data()).
  if (size == 0) return file_ != nullptr;
  return file_ != nullptr && std::fwrite(data, 1, size, file_) == size;
}

bool ReplacingFile::commit() {
  if (file_ == nullptr) return false;
  if (inPlace_) {
    const bool ok = commitInPlace();
    abandon();
    return ok;
  }
  // Renamed before it is closed: closing drops the lock that keeps other
  // writers' clean-up away from the temporary file.
  const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  const bool renamed = flushed && std::rename(temp_.c_str(), target_.c_str()) == 0;
  if (renamed) temp_.clear();
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!renamed) abandon();
  return renamed && closed;
}

bool ReplacingFile::commitInPlace() {
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) return false;
  const int fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (regular_ ? O_TRUNC : 0));
  if (fd < 0) return false;
  bool ok = true;
  uint8_t buffer[65536];
  size_t n;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) ok = writeAll(fd, buffer, n);
  ok = ok && !std::ferror(file_);
  if (regular_) ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

void ReplacingFile::abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) std::remove(temp_.c_str());
  temp_.clear();
}

}  // namespace modhaul
