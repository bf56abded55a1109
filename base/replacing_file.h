// The one rule for every file the tool and the library write (saved
// modules, sibling archives, VM dumps, bitmaps): a failure never costs the
// caller the file that was there before, and the file ends where the user
// pointed.
//
//   - A symbolic link is followed to its final target; the link stays.
//   - A missing or regular final target is replaced atomically: the bytes
//     go to a temporary file in the same directory, which is renamed over
//     the target by commit(). A replaced file keeps its mode; a new file
//     gets 0666 less the umask. The bytes are synced before the rename and
//     the directory after it, so that a commit that succeeded survives a
//     power loss.
//   - A final target that is not a regular file (a FIFO, a device) is
//     written in place, and so is a writable regular file in a directory
//     where no temporary file can be made. In both cases the bytes are
//     staged first (in an unlinked temporary file) and reach the target
//     only in commit(), once they are complete. A regular file gets room
//     for them set aside before its old bytes are overwritten, so that a
//     full disk (or the file size limit) leaves it as it was.
//   - A target that names a descriptor (/dev/stdout, /dev/stderr,
//     /dev/fd/N, /proc/self/fd/N) is written through that descriptor, in
//     place at its offset, in commit(): a pipe gets the bytes, a file opened
//     for appending is appended to, nothing is replaced.
//   - A directory, or a target that can be neither replaced nor written,
//     cannot be opened.
//   - The temporary file has no name until commit() (O_TMPFILE), so that
//     a process that ends before, even killed, leaves nothing behind; it is
//     then named ".<name>.modhaul-XXXXXX" beside the target (the name cut
//     so that the whole stays within 255 bytes) and renamed at once. Where
//     the file system has no unnamed files it is made under that name from
//     the start: a file that is never committed is removed, and stale ones
//     of the pattern left by an earlier process (killed between write and
//     rename) are removed when the same target is opened again. A writer
//     locks its temporary file (flock) until the rename, so that another
//     writer of the same target, in this process or another, never takes
//     it for stale.
//
// Not thread-safe; one object writes one file.
#ifndef MODHAUL_BASE_REPLACING_FILE_H_
#define MODHAUL_BASE_REPLACING_FILE_H_

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace modhaul {

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Prepares writing `target` by the rule above: the staging file is open
  // for reading and writing raw bytes. False when the target cannot be
  // written (a directory, a missing directory, no permission, a link loop).
  bool open(const std::string& target);
  // The staging file, for callers that seek and read back what they wrote.
  std::FILE* file() const { return file_; }
  // Writes all of data[0..size); false when fewer bytes went out.
  bool write(const void* data, size_t size);
  // Puts the staged bytes in place (rename, or a copy into the target).
  // False when any step fails; a replaced target is then left as it was.
  bool commit();

  // The path that open() resolved `target` to (links followed).
  const std::string& finalTarget() const { return target_; }

 private:
  bool openTemporary(mode_t mode);
  bool commitInPlace();
  void abandon();

  std::string target_;  // the final target, links followed
  int directory_ = -1;  // the target's directory while a temporary file is made in it
  std::string temp_;    // the temporary file's name in that directory, once it has one
  std::FILE* file_ = nullptr;
  int descriptor_ = -1;  // the descriptor the target names, if it names one
  bool inPlace_ = false;
  bool regular_ = false;  // the in-place target is a regular file (cut to the new length)
  bool unnamed_ = false;  // the temporary file has no name until commit()
};

// The descriptor that `path` names (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N), which a ReplacingFile writes through; -1 for any other
// path.
int descriptorNamedBy(const std::string& path);

// For tests: false makes temporary files named from the start, as on a
// file system without unnamed files.
void useUnnamedTemporaries(bool use);

}  // namespace modhaul

#endif  // MODHAUL_BASE_REPLACING_FILE_H_
