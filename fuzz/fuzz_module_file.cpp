// Feeds arbitrary bytes to the module file reader: as a file to every
// exported file query, and in memory to the image lookups and name lists.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/modhaul.h"
#include "files/module_file.h"

namespace {

const std::string& scratchPath() {
  static const std::string path = [] {
    std::string pattern = "/tmp/fuzz-module-file-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  FileInfo info;
  loaderGetFileInfo(path.c_str(), &info);
  char list[512];
  loaderGetFileDependencies(path.c_str(), list, sizeof list);
  loaderGetFileSiblings(path.c_str(), list, sizeof list);
  loaderGetFileSiblings(path.c_str(), list, 9);
  unsigned char sibling;
  loaderIsSibling(path.c_str(), &sibling);
  int32_t count;
  loaderGetNumSiblings(path.c_str(), &count);
  SiblingInfo records[8];
  loaderGetAllSiblingInfo(path.c_str(), records, 8);
  unsigned char hash[20];
  loaderGetModuleHash(path.c_str(), hash);

  // The lookups on the raw bytes, valid image or not.
  using namespace modhaul;
  for (int32_t i = -1; i < 260; ++i) {
    moduleNameAt(data, size, i);
    moduleVersionAt(data, size, i);
    siblingNameAt(data, size, i);
  }
  uint32_t used = collectDependencyNames(data, size, list, 0, sizeof list);
  if (used < sizeof list) collectSiblingNames(data, size, list, used, sizeof list);
  literalDataSize(data, size);
  moduleImageHash(data, size, hash);
  return 0;
}
