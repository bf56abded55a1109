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
  // regular file of the current user. Then takes an exclusive lock on it,
  // so a second handheld cannot open the same store. False with *error
  // (naming the path and the reason) otherwise. Changes nothing in a file
  // that is there: what it holds is checked before makePrivate().
  bool acquire(const std::string& path, std::string* error);

  // Brings the file and its side files to 0600 when group or others may
  // use them, with a note on standard error. For a file accepted as a
  // store, before anything is written to it.
  bool makePrivate(std::string* error) const;

  // After SQLite has opened the store: checks that the path still names
  // the locked file and checks the side files again (SQLite creates them;
  // another user could have put one there first), making them private.
  bool recheck(std::string* error) const;

  // Makes an empty -shm file beside the store when there is none, for a
  // store SQLite writes in exclusive locking mode (which keeps the log's
  // index in memory, never in that file). What a killed handheld leaves is
  // then still readable where nothing can be created beside the store (a
  // file system mounted read-only since): SQLite reads a log there only
  // through a -shm file that exists. A failure is logged, not raised.
  void keepIndexFile() const;

  // Removes the side files that were not there when acquire() ran and are
  // still empty (keepIndexFile() and SQLite make them as the file is read):
  // nothing is left beside a file that turned out to be no store.
  void removeNewSideFiles() const;

  // False when the file could be opened for reading only.
  bool writable() const { return writable_; }

 private:
  bool checkSideFiles(bool makePrivate, std::string* error) const;

  std::string path_;
  int fd_ = -1;
  bool writable_ = true;
  bool sideMissing_[2] = {false, false};  // -wal, -shm when acquire() ran
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_STORE_FILE_H_
