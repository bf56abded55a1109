/*
 * Creates scratch directories with mkdtemp and deletes them, with everything inside, when the
 * owning object is destroyed. It also points XDG_RUNTIME_DIR at a given directory for an object's
 * lifetime and then restores the earlier value. TempDir's file and write build paths inside path_,
 * so they rely on the constructor having succeeded. ScopedRuntimeDirectory records the old value
 * in its constructor, and its destructor either sets that value again or removes the variable.
 */
#include "base/testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace modhaul::testing {

TempDir::TempDir(const std::string& parent) {
  std::string where = parent;
  // An empty parent falls back to $TMPDIR, and to /tmp when TMPDIR is unset or empty.
  if (where.empty()) {
    const char* base = std::getenv("TMPDIR");
    where = base != nullptr && *base != '\0' ? base : "/tmp";
  }
  // mkdtemp rewrites the six trailing X characters in place, so the buffer must be writable; path_
  // is set only once creation succeeds.
  std::string pattern = where + "/modhaul-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory in " + where);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are discarded so that destruction never throws, even if the directory is already gone.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string path = file(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream failed, so this one check covers both open and write.
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  return write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

ScopedRuntimeDirectory::ScopedRuntimeDirectory(const std::string& directory) {
  // saved_ stays empty when the variable was unset, so the destructor unsets it rather than
  // setting it to an empty value.
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
  setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
}

ScopedRuntimeDirectory::~ScopedRuntimeDirectory() {
  if (saved_) {
    setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace modhaul::testing
