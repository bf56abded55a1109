#include "base/replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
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
// and rename.
void removeStaleTemporaries(const std::string& directory, const std::string& base) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const std::string prefix = "." + base + kTempInfix;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryOf(entry->d_name, prefix)) continue;
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);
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
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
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
  return file_ != nullptr && std::fwrite(data, 1, size, file_) == size;
}

bool ReplacingFile::commit() {
  if (file_ == nullptr) return false;
  if (inPlace_) {
    const bool ok = commitInPlace();
    abandon();
    return ok;
  }
  const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed || std::rename(temp_.c_str(), target_.c_str()) != 0) {
    abandon();
    return false;
  }
  temp_.clear();
  return true;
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
