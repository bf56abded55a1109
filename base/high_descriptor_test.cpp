#include "base/high_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace modhaul {
namespace {

// Frees descriptor `fd` (0, 1 or 2) for the test's lifetime and puts the
// test process's own stream back afterwards. Nothing may print meanwhile.
class FreedStandardDescriptor {
 public:
  explicit FreedStandardDescriptor(int fd) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 10)) { ::close(fd); }
  ~FreedStandardDescriptor() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(HighDescriptor, MovesOnlyTheStandardNumbers) {
  for (int standard = 0; standard <= 2; ++standard) {
    int moved = -1;
    bool freedAgain = false;
    {
      FreedStandardDescriptor freed(standard);
      const int opened = ::open("/dev/null", O_RDONLY);
      if (opened != standard) {
        if (opened >= 0) ::close(opened);
        continue;  // the kernel handed out another number: nothing to check
      }
      moved = highDescriptor(opened);
      freedAgain = !isOpen(standard);
      if (moved >= 0) {
        EXPECT_NE(::fcntl(moved, F_GETFD) & FD_CLOEXEC, 0);
        ::close(moved);
      }
    }
    EXPECT_GT(moved, 2) << standard;
    EXPECT_TRUE(freedAgain) << standard;
  }

  const int high = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(high, 2);
  EXPECT_EQ(highDescriptor(high), high);
  ::close(high);
  EXPECT_EQ(highDescriptor(-1), -1);
}

TEST(HighDescriptor, AMovedStreamKeepsWorking) {
  std::FILE* moved = nullptr;
  bool freedAgain = false;
  {
    FreedStandardDescriptor freed(STDERR_FILENO);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    moved = highDescriptor(file, "w+b");
    freedAgain = !isOpen(STDERR_FILENO);
  }
  ASSERT_NE(moved, nullptr);
  EXPECT_GT(::fileno(moved), 2);
  EXPECT_TRUE(freedAgain);
  // The staged bytes go in and come back out through the moved stream.
  ASSERT_GE(std::fputs("staged bytes", moved), 0);
  std::rewind(moved);
  char back[32] = {};
  ASSERT_NE(std::fgets(back, sizeof back, moved), nullptr);
  EXPECT_STREQ(back, "staged bytes");
  std::fclose(moved);
}

}  // namespace
}  // namespace modhaul
