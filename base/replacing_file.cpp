#include "base/replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/high_descriptor.h"

namespace modhaul {
namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit
constexpr char kTempInfix[] = ".modhaul-";
constexpr size_t kTempRandomLength = 6;  // the XXXXXX of mkostemp
constexpr size_t kMaxNameLength = 255;   // NAME_MAX of Linux file systems

// Off only in tests of the named temporary files.
bool g_unnamedTemporaries = true;

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int descriptorNamedBy(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t length = std::strlen(prefix);
    if (path.compare(0, length, prefix) != 0 || path.size() == length || path.size() > length + 9) continue;
    int fd = 0;
    for (size_t i = length; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  return -1;
}

namespace {

// ".<name>.modhaul-" for the temporary files of a target named `base`,
// with the name cut so that the whole file name stays within the limit.
std::string temporaryPrefix(const std::string& base) {
  const size_t room = kMaxNameLength - 1 - (sizeof kTempInfix - 1) - kTempRandomLength;
  return "." + base.substr(0, room) + kTempInfix;
}

// Follows symbolic links from `path` to the final target (which need not
// exist). A link of /proc/.../fd to a pipe or socket ("pipe:[N]") is not a
// path: the link itself is the final target, and opening it reaches the
// object. False on a loop or an unreadable link.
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
    if (to[0] != '/' && to.find(":[") != std::string::npos && at.compare(0, 6, "/proc/") == 0) {
      *final = at;
      return true;
    }
    at = to[0] == '/' || at.find('/') == std::string::npos ? to : directoryOf(at) + "/" + to;
  }
  return false;
}

// The mode of a new file: 0666 less the umask. The umask is read from
// /proc: setting it to read it, as umask() does, would change it for the
// whole process, and a file another thread made in that moment would get
// no mask at all.
mode_t newFileMode() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "Umask:", 6) != 0) continue;
      char* end = nullptr;
      const long mask = std::strtol(line + 6, &end, 8);
      std::fclose(status);
      return end != line + 6 && mask >= 0 ? 0666 & ~static_cast<mode_t>(mask) : 0644;
    }
    std::fclose(status);
  }
  return 0644;  // the usual umask's result, where /proc does not tell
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
  const std::string prefix = temporaryPrefix(base);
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

// Whether `name` in the directory `dirFd` leads to the file open as `fd`.
bool namesFileIn(int dirFd, const char* name, int fd) {
  struct stat held;
  struct stat named;
  return ::fstat(fd, &held) == 0 && ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// `prefix` and random letters: a name for a temporary file.
std::string randomName(const std::string& prefix, uint64_t* mix) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t random[kTempRandomLength];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No random bytes to be had: any letters do, O_EXCL keeps the name new.
    for (uint8_t& byte : random) byte = static_cast<uint8_t>((*mix = *mix * 6364136223846793005u + 1) >> 56);
  }
  std::string name = prefix;
  for (uint8_t byte : random) name.push_back(kLetters[byte % (sizeof kLetters - 1)]);
  return name;
}

uint64_t randomSeed() {
  return static_cast<uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15u ^ static_cast<uint64_t>(::getpid());
}

// Makes a new file, private to the user, named `prefix` and random letters
// in the directory `dirFd`, as mkostemp does for a whole path. Named from
// the directory, the file's path never has to fit PATH_MAX: a target's
// path may come near it, and the temporary name beside it is longer.
int createTemporary(int dirFd, const std::string& prefix, std::string* name) {
  uint64_t mix = randomSeed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = randomName(prefix, &mix);
    const int fd = ::openat(dirFd, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const int moved = highDescriptor(fd);
      if (moved < 0) {
        const int error = errno;
        ::unlinkat(dirFd, name->c_str(), 0);
        errno = error;
      }
      return moved;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;  // errno EEXIST
}

// The path by which the open file `fd` can be linked into a directory.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Makes a new file, private to the user, without a name in the directory
// `dirFd` (O_TMPFILE): a process that ends before commit(), even killed,
// leaves nothing behind. Locked as a named temporary file is, for the
// moment in commit() when it has a name. -1 where the file system has no
// such files, or /proc, through which commit() names it, is missing.
int createUnnamed(int dirFd) {
  if (!g_unnamedTemporaries) return -1;
  const int fd = highDescriptor(::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd < 0) return -1;
  const bool locked = ::flock(fd, LOCK_EX) == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
  if (!locked || ::access(procPath(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the unnamed file `fd` a temporary name, `prefix` and random
// letters, in the directory `dirFd`.
bool nameUnnamed(int dirFd, int fd, const std::string& prefix, std::string* name) {
  uint64_t mix = randomSeed();
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = randomName(prefix, &mix);
    if (::linkat(AT_FDCWD, procPath(fd).c_str(), dirFd, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) break;
  }
  name->clear();
  return false;
}

// Locks the new temporary file `fd` named `name` in `dirFd` for as long as
// it is open, and checks that the name still leads to it: a concurrent
// clean-up may have taken it for stale in the moment before the lock. On a
// file system without locks (some network ones) it stays unlocked; the
// clean-up cannot lock it either, so it leaves it alone. When the lock
// fails otherwise, the file is removed.
bool lockTemporary(int dirFd, int fd, const char* name) {
  if (::flock(fd, LOCK_EX) != 0) {
    if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
      const int error = errno;
      if (namesFileIn(dirFd, name, fd)) ::unlinkat(dirFd, name, 0);
      errno = error;
      return false;
    }
  }
  return namesFileIn(dirFd, name, fd);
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

// Makes the regular file `fd`, about to be overwritten with `length` bytes
// from its start, hold room for them first: a full disk or the file size
// limit then refuses the bytes while the old contents are still whole.
// Where the file system cannot set room aside, the file is emptied, as a
// new one would be, freeing its room for the new contents.
bool makeRoom(int fd, off_t length) {
  if (length > 0 && ::fallocate(fd, 0, 0, length) == 0) return true;
  if (length > 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) return false;
  return ::ftruncate(fd, 0) == 0;
}

// Makes a rename in the directory `dirFd` reach the disk: until the
// directory's own entries are synced, a power loss soon after could leave
// the old file, or none, under the name. A directory that cannot be read
// keeps the rename as its file system does.
void syncDirectory(int dirFd) {
  const int fd = highDescriptor(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void useUnnamedTemporaries(bool use) { g_unnamedTemporaries = use; }

ReplacingFile::~ReplacingFile() { abandon(); }

bool ReplacingFile::open(const std::string& target) {
  abandon();
  unnamed_ = false;
  inPlace_ = false;
  regular_ = false;
  descriptor_ = descriptorNamedBy(target);
  if (descriptor_ >= 0) {
    // A descriptor the caller holds (standard output, a shell's >(...)):
    // written through it, in place, where its offset is (an appending one
    // appends); never replaced or cut short.
    struct stat st;
    if (::fstat(descriptor_, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    target_ = target;
    inPlace_ = true;
    file_ = highDescriptor(std::tmpfile(), "w+b");
    return file_ != nullptr;
  }
  if (!followLinks(target, &target_)) return false;

  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && S_ISDIR(st.st_mode)) return false;
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO or a device is written in place, never replaced.
    if (::access(target_.c_str(), W_OK) != 0) return false;
    inPlace_ = true;
    file_ = highDescriptor(std::tmpfile(), "w+b");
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
    file_ = highDescriptor(std::tmpfile(), "w+b");
    return file_ != nullptr;
  }
  return false;
}

bool ReplacingFile::openTemporary(mode_t mode) {
  directory_ = highDescriptor(::open(directoryOf(target_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (directory_ < 0) return false;
  const std::string prefix = temporaryPrefix(baseNameOf(target_));
  std::string name;
  int fd = createUnnamed(directory_);
  unnamed_ = fd >= 0;
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    fd = createTemporary(directory_, prefix, &name);
    if (fd < 0) break;
    if (!lockTemporary(directory_, fd, name.c_str())) {
      ::close(fd);
      fd = -1;
      errno = EAGAIN;
    }
  }
  if (fd < 0) {
    const int error = errno;
    abandon();
    errno = error;
    return false;
  }
  temp_ = name;
  // The file is made private to the user; give it the mode the target has,
  // or would get as a new file.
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
  // An unnamed file gets its temporary name only now, for the rename. A
  // stop signal that comes between the two waits until the rename is done,
  // so that it cannot leave the file under its temporary name.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  const bool held = unnamed_ && ::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
  const bool named = flushed && (!unnamed_ || nameUnnamed(directory_, ::fileno(file_),
                                                          temporaryPrefix(baseNameOf(target_)), &temp_));
  const bool renamed =
      named && ::renameat(directory_, temp_.c_str(), directory_, baseNameOf(target_).c_str()) == 0;
  if (!renamed && !temp_.empty() && unnamed_) {
    ::unlinkat(directory_, temp_.c_str(), 0);
    temp_.clear();
  }
  if (held) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (renamed) {
    temp_.clear();
    syncDirectory(directory_);
  }
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  abandon();  // removes the temporary file when it was not renamed
  return renamed && closed;
}

bool ReplacingFile::commitInPlace() {
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_END) != 0) return false;
  const off_t length = ::ftello(file_);
  if (length < 0 || std::fseek(file_, 0, SEEK_SET) != 0) return false;
  const int fd = descriptor_ >= 0 ? ::fcntl(descriptor_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)
                                  : highDescriptor(::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (fd < 0) return false;
  bool ok = !regular_ || makeRoom(fd, length);
  uint8_t buffer[65536];
  size_t n;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) ok = writeAll(fd, buffer, n);
  ok = ok && !std::ferror(file_);
  if (regular_) ok = ok && ::ftruncate(fd, length) == 0 && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

void ReplacingFile::abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) ::unlinkat(directory_, temp_.c_str(), 0);
  temp_.clear();
  if (directory_ >= 0) ::close(directory_);
  directory_ = -1;
}

}  // namespace modhaul
