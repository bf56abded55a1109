#include "cli/bitmap.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/wire.h"

namespace modhaul::cli {

int64_t bitmapPixelBytes(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return -1;
  uint64_t pixels = uint64_t(uint32_t(width)) * uint32_t(height);  // below 2^62
  if (pixels > (uint64_t{UINT32_MAX} - kBitmapHeaderSize) / 4) return -1;
  return static_cast<int64_t>(pixels * 4);
}

std::array<uint8_t, kBitmapHeaderSize> bitmapHeader(int32_t width, int32_t height) {
  std::array<uint8_t, kBitmapHeaderSize> h{};
  uint32_t pixelBytes = static_cast<uint32_t>(bitmapPixelBytes(width, height));
  h[0] = 'B';
  h[1] = 'M';
  writeLE32(&h[2], kBitmapHeaderSize + pixelBytes);
  writeLE32(&h[10], kBitmapHeaderSize);
  writeLE32(&h[14], 40);
  writeLE32(&h[18], static_cast<uint32_t>(width));
  writeLE32(&h[22], static_cast<uint32_t>(height));
  writeLE16(&h[26], 1);
  writeLE16(&h[28], 32);
  writeLE32(&h[34], pixelBytes);
  return h;
}

namespace {

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Creates a new file beside `target` (mode 0666 less the umask, like the
// file it replaces would get). Returns its descriptor and name.
int createTemporary(const std::string& target, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool writeBitmap(const char* fileName, const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
  int64_t pixelBytes = bitmapPixelBytes(width, height);
  if (pixelBytes < 0 || static_cast<uint64_t>(pixelBytes) != pixels.size()) return false;
  auto header = bitmapHeader(width, height);
  // An existing target that is not a plain file (a symbolic link, a device,
  // a pipe) is written through, not replaced.
  struct stat target;
  if (lstat(fileName, &target) == 0 && !S_ISREG(target.st_mode)) {
    int fd = open(fileName, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writeAll(fd, header.data(), header.size()) && writeAll(fd, pixels.data(), pixels.size());
    return (close(fd) == 0) && ok;
  }
  std::string temporary;
  int fd = createTemporary(fileName, &temporary);
  if (fd < 0) return false;
  bool ok = writeAll(fd, header.data(), header.size()) && writeAll(fd, pixels.data(), pixels.size());
  ok = (fsync(fd) == 0) && ok;
  ok = (close(fd) == 0) && ok;
  if (ok) ok = std::rename(temporary.c_str(), fileName) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace modhaul::cli
