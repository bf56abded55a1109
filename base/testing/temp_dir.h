// Test support (tests and benchmarks, never the library): temporary
// directories and a scoped XDG_RUNTIME_DIR, the one implementation that the
// module builder's work directories, the scripted endpoint's directory and
// the end-to-end sandbox share.
#ifndef MODHAUL_BASE_TESTING_TEMP_DIR_H_
#define MODHAUL_BASE_TESTING_TEMP_DIR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modhaul::testing {

// A fresh directory (mode 0700), removed with everything in it when the
// object goes. Throws std::runtime_error when none can be made.
class TempDir {
 public:
  // Made in `parent`; empty: in $TMPDIR, else /tmp. Directories that hold
  // endpoint sockets pass "/tmp" so that socket paths stay short.
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Writes the bytes to file(name) and returns that path.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Points this process's XDG_RUNTIME_DIR at `directory` for the object's
// lifetime, so that the library in the test process finds the endpoints
// there, and puts back what was there before (or unsets it).
class ScopedRuntimeDirectory {
 public:
  explicit ScopedRuntimeDirectory(const std::string& directory);
  ~ScopedRuntimeDirectory();
  ScopedRuntimeDirectory(const ScopedRuntimeDirectory&) = delete;
  ScopedRuntimeDirectory& operator=(const ScopedRuntimeDirectory&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace modhaul::testing

#endif  // MODHAUL_BASE_TESTING_TEMP_DIR_H_
