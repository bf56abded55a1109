/*
 * Implements ReplacingFile with a mkstemp temporary named after the target plus a random suffix;
 * commit flushes, fsyncs and closes it before renaming it over the target. abandon closes and
 * deletes any unfinished temporary; it runs from open, from a failed commit and from the
 * destructor.
 */
#include "files/replacing_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace modhaul {

ReplacingFile::~ReplacingFile() { abandon(); }

bool ReplacingFile::open(const std::string& target) {
  abandon();
  target_ = target;
  std::vector<char> name(target.begin(), target.end());
  const char suffix[] = ".tmp-XXXXXX";
  // sizeof suffix counts the NUL, so the name handed to mkstemp is terminated.
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  temp_.assign(name.data());
  // mkstemp creates the file private to the user; give it the mode a newly
  // created file would have had.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  file_ = ::fdopen(fd, "w+b");
  if (file_ == nullptr) {
    ::close(fd);
    abandon();
    return false;
  }
  return true;
}

bool ReplacingFile::write(const void* data, size_t size) {
  return file_ != nullptr && std::fwrite(data, 1, size, file_) == size;
}

bool ReplacingFile::commit() {
  if (file_ == nullptr) return false;
  const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed || std::rename(temp_.c_str(), target_.c_str()) != 0) {
    abandon();
    return false;
  }
  // Cleared after the rename so that a later abandon cannot remove the file that now holds the
  // target's name.
  temp_.clear();
  return true;
}

void ReplacingFile::abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) std::remove(temp_.c_str());
  temp_.clear();
}

}  // namespace modhaul
