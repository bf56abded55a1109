// The files of an on-disk store before and while SQLite uses them: the
// database file and its -wal and -shm side files hold the modules and the
// password digest, so none of them may be another user's, a symbolic link,
// or readable by group or others.
#ifndef MODHAUL_HANDHELD_STORE_FILE_H_
#define MODHAUL_HANDHELD_STORE_FILE_H_

#include <cstdint>
#include <string>

namespace modhaul::handheld {

// The bytes of the store's file system that new writes may still take:
// free blocks for an unprivileged user. -1 when it cannot be told.
int64_t freeBytesBeside(const std::string& path);

class StoreFileGuard {
 public:
  StoreFileGuard() = default;
  // Releases the lock and closes the file. Must outlive every SQLite
  // connection to the file: closing a descriptor of a file drops the POSIX
  // locks SQLite holds on it.
  ~StoreFileGuard();
  StoreFileGuard(const StoreFileGuard&) = delete;
  StoreFileGuard& operator=(const StoreFileGuard&) = delete;

  // Opens `path` without following a symbolic link (creating it with mode
  // 0600 when missing) and checks it and its side files: each must be a
  // regular file of the current user; one that group or others may use is
  // brought to 0600, with a note on standard error. Then takes an exclusive
  // lock on it, so a second handheld cannot open the same store. False with
  // *error (naming the path and the reason) otherwise.
  bool acquire(const std::string& path, std::string* error);

  // After SQLite has opened the store: checks that the path still names
  // the locked file and checks the side files again (SQLite creates them;
  // another user could have put one there first).
  bool recheck(std::string* error) const;

  // Makes an empty -shm file beside the store when there is none, for a
  // store SQLite writes in exclusive locking mode (which keeps the log's
  // index in memory, never in that file). What a killed handheld leaves is
  // then still readable where nothing can be created beside the store (a
  // file system mounted read-only since): SQLite reads a log there only
  // through a -shm file that exists. A failure is logged, not raised.
  void keepIndexFile() const;

  // False when the file could be opened for reading only.
  bool writable() const { return writable_; }

 private:
  bool checkSideFiles(std::string* error) const;

  std::string path_;
  int fd_ = -1;
  bool writable_ = true;
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_STORE_FILE_H_
