/*
 * Tests writeBitmap on real files in a fresh directory under /tmp, made in SetUp and removed with
 * its contents in TearDown. contents() reads a file back and entries() counts what the directory
 * holds, so that leftover files would show. The cases cover a normal write, replacing a file,
 * failures that keep the old file, writing through a symbolic link and a device that refuses data.
 */
#include "cli/bitmap.h"

#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace modhaul::cli {
namespace {

class BitmapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the created directory.
    char pattern[] = "/tmp/modhaul-bitmap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) { return dir_ + "/" + name; }

  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Counts every name except "." and "..", so any stray file written beside the target raises the
  // count.
  int entries() {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    closedir(d);
    return n;
  }

  std::string dir_;
};

TEST_F(BitmapFiles, WritesHeaderAndPixels) {
  std::vector<uint8_t> pixels = {1, 2, 3, 0, 4, 5, 6, 0};
  ASSERT_EQ(writeBitmap(path("shot.bmp").c_str(), pixels, 2, 1), LOADER_OK);
  std::string file = contents(path("shot.bmp"));
  // 2 x 1 pixels are 8 bytes after the 54-byte header.
  ASSERT_EQ(file.size(), 54u + 8u);
  EXPECT_EQ(file.substr(0, 2), "BM");
  EXPECT_EQ(file.substr(54), std::string("\1\2\3\0\4\5\6\0", 8));
  EXPECT_EQ(entries(), 1);  // no temporary file left behind
}

TEST_F(BitmapFiles, ReplacesAnExistingFile) {
  { std::ofstream(path("shot.bmp")) << "old"; }
  // A 0 x 0 picture has no pixel bytes, so the replacement is the bare 54-byte header.
  ASSERT_EQ(writeBitmap(path("shot.bmp").c_str(), {}, 0, 0), LOADER_OK);
  EXPECT_EQ(contents(path("shot.bmp")).size(), 54u);
}

TEST_F(BitmapFiles, FailuresReportFalseAndKeepTheOldFile) {
  // The target is a directory.
  ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
  EXPECT_EQ(writeBitmap(path("adir").c_str(), {}, 0, 0), LOADER_UNABLE_TO_OPEN_FILE);
  // A directory that does not exist.
  EXPECT_EQ(writeBitmap(path("missing/shot.bmp").c_str(), {}, 0, 0), LOADER_UNABLE_TO_OPEN_FILE);
  // Pixels that do not match the dimensions.
  { std::ofstream(path("keep.bmp")) << "old"; }
  // A 1 x 1 picture needs 4 bytes and gets 3, so the call fails before keep.bmp is touched.
  EXPECT_EQ(writeBitmap(path("keep.bmp").c_str(), {1, 2, 3}, 1, 1), LOADER_INVALID_PARAMETER);
  EXPECT_EQ(contents(path("keep.bmp")), "old");
  EXPECT_EQ(entries(), 2);  // adir and keep.bmp, no temporary files
}

TEST_F(BitmapFiles, SymbolicLinkIsWrittenThrough) {
  { std::ofstream(path("real.bmp")) << "old"; }
  ASSERT_EQ(symlink("real.bmp", path("link.bmp").c_str()), 0);
  ASSERT_EQ(writeBitmap(path("link.bmp").c_str(), {}, 0, 0), LOADER_OK);
  struct stat st;
  ASSERT_EQ(lstat(path("link.bmp").c_str(), &st), 0);
  // The link itself must stay a link, with the new bytes landing in its target.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(contents(path("real.bmp")).size(), 54u);
}

TEST_F(BitmapFiles, FullDeviceIsAWriteFailure) {
  struct stat st;
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
  // The device is written in place and refuses the data: never success.
  std::vector<uint8_t> pixels(4 * 64 * 64);
  // 64 x 64 pixels are 16384 bytes, which the device cannot take.
  EXPECT_EQ(writeBitmap("/dev/full", pixels, 64, 64), LOADER_SHORT_WRITE);
  ASSERT_EQ(stat("/dev/full", &st), 0);
  // The device must not have been replaced by a regular file.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace modhaul::cli
