// Writes a file so that a failure never costs the caller the file that was
// there before: the bytes go to a temporary file in the target's directory,
// which replaces the target only when commit() succeeds. A file that is
// never committed is removed.
#ifndef MODHAUL_FILES_REPLACING_FILE_H_
#define MODHAUL_FILES_REPLACING_FILE_H_

#include <cstdio>
#include <string>

namespace modhaul {

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Creates the temporary file beside `target`, open for reading and writing
  // raw bytes. False when it cannot be created.
  bool open(const std::string& target);
  std::FILE* file() const { return file_; }
  // Writes all of data[0..size); false when fewer bytes went out.
  bool write(const void* data, size_t size);
  // Flushes and closes the temporary file and renames it over the target.
  // False when any of that fails; the target is then left as it was.
  bool commit();

 private:
  void abandon();

  std::string target_;
  std::string temp_;
  std::FILE* file_ = nullptr;
};

}  // namespace modhaul

#endif  // MODHAUL_FILES_REPLACING_FILE_H_
