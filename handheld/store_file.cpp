#include "handheld/store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "handheld/log.h"

namespace modhaul::handheld {

namespace {

constexpr const char* kSideSuffixes[] = {"-wal", "-shm"};

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Checks an open file of the store: a regular file of ours, brought to 0600
// (when makePrivate) if group or others have any access. `fd` may be an
// O_PATH descriptor.
bool checkOpenFile(int fd, const std::string& path, bool makePrivate, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = "store " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "store " + path + " is not a regular file";
    return false;
  }
  if (st.st_uid != geteuid()) {
    *error = "store " + path + " belongs to user " + std::to_string(st.st_uid) +
             ", not to you (user " + std::to_string(geteuid()) +
             "): refused, its owner could read and change the modules and the password digest";
    return false;
  }
  if (makePrivate && (st.st_mode & 077) != 0) {
    // fchmod does not take an O_PATH descriptor; its /proc name does.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (fchmod(fd, 0600) != 0 && chmod(self.c_str(), 0600) != 0) {
      *error = "store " + path + " has mode " + modeText(st.st_mode) +
               " and cannot be made private: " + std::strerror(errno);
      return false;
    }
    logf(0, "store %s had mode %s; changed to 0600 (it holds the password digest)", path.c_str(),
         modeText(st.st_mode).c_str());
  }
  return true;
}

// Opens an existing file without following a symbolic link; ENOENT is
// reported through *missing.
int openNoFollow(const std::string& path, int flags, bool* missing, std::string* error) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd >= 0) return fd;
  const int code = errno;
  if (code == ENOENT && missing != nullptr) {
    *missing = true;
  } else if (code == ELOOP) {
    *error = "store " + path + " is a symbolic link: refused";
  } else {
    *error = "cannot open store " + path + ": " + std::strerror(code);
  }
  errno = code;  // the caller may look at it
  return -1;
}

}  // namespace

int64_t freeBytesBeside(const std::string& path) {
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

StoreFileGuard::~StoreFileGuard() {
  if (fd_ >= 0) close(fd_);
}

bool StoreFileGuard::acquire(const std::string& path, std::string* error) {
  path_ = path;
  fd_ = openNoFollow(path, O_RDWR | O_CREAT, nullptr, error);
  const int openError = errno;
  if (fd_ < 0 && (openError == EROFS || openError == EACCES)) {
    // A file we may only read (or a read-only file system): SQLite then
    // opens the store read-only.
    std::string ignored;
    fd_ = openNoFollow(path, O_RDONLY, nullptr, &ignored);
    writable_ = false;
  }
  if (fd_ < 0) return false;
  if (!checkOpenFile(fd_, path, false, error)) return false;
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK
                 ? "store " + path + " is in use by another modhaul-handheld"
                 : "cannot lock store " + path + ": " + std::strerror(errno);
    return false;
  }
  for (size_t i = 0; i < std::size(kSideSuffixes); ++i) {
    struct stat st {};
    sideMissing_[i] = lstat((path + kSideSuffixes[i]).c_str(), &st) != 0 && errno == ENOENT;
  }
  return checkSideFiles(false, error);
}

bool StoreFileGuard::makePrivate(std::string* error) const {
  return checkOpenFile(fd_, path_, true, error) && checkSideFiles(true, error);
}

bool StoreFileGuard::recheck(std::string* error) const {
  struct stat locked {};
  struct stat named {};
  if (fstat(fd_, &locked) != 0 || lstat(path_.c_str(), &named) != 0 ||
      locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
    *error = "store " + path_ + " was replaced while it was being opened";
    return false;
  }
  return checkSideFiles(true, error);
}

void StoreFileGuard::keepIndexFile() const {
  std::string error;
  const int fd = openNoFollow(path_ + "-shm", O_RDONLY | O_CREAT, nullptr, &error);
  if (fd >= 0) {
    close(fd);
  } else {
    logf(1, "%s", error.c_str());
  }
}

void StoreFileGuard::removeNewSideFiles() const {
  for (size_t i = 0; i < std::size(kSideSuffixes); ++i) {
    if (!sideMissing_[i]) continue;
    const std::string side = path_ + kSideSuffixes[i];
    struct stat st {};
    if (lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(side.c_str());
  }
}

bool StoreFileGuard::checkSideFiles(bool makePrivate, std::string* error) const {
  for (const char* suffix : kSideSuffixes) {
    std::string side = path_ + suffix;
    bool missing = false;
    // O_PATH: closing it never drops the POSIX locks SQLite holds on the
    // side file through descriptors of its own.
    int fd = openNoFollow(side, O_PATH, &missing, error);
    if (missing) continue;  // SQLite creates it with the database file's mode
    if (fd < 0) return false;
    bool ok = checkOpenFile(fd, side, makePrivate, error);
    close(fd);
    if (!ok) return false;
  }
  return true;
}

}  // namespace modhaul::handheld
