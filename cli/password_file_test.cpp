#include "cli/password_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace modhaul::cli {
namespace {

class PasswordFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text, mode_t mode = 0600) {
    const std::string file = dir_.write("pw", text);
    chmod(file.c_str(), mode);
    return file;
  }
  modhaul::testing::TempDir dir_;
};

TEST_F(PasswordFile, TheFirstLineIsThePassword) {
  struct Case {
    std::string text;
    std::string password;
  };
  const Case cases[] = {
      {"secret\n", "secret"},
      {"secret", "secret"},            // no line end
      {"secret\r\n", "secret"},        // written on another system
      {"se cret \n", "se cret "},      // blanks are the password's
      {"first\nsecond\n", "first"},
      {"\n", ""},                      // empty, as -w alone
      {"SHA#e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4\n", "SHA#e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4"},
  };
  for (const Case& c : cases) {
    std::string password = "left over";
    EXPECT_EQ(readPasswordFile(write(c.text), &password), "") << c.text;
    EXPECT_EQ(password, c.password) << c.text;
  }
}

TEST_F(PasswordFile, RefusesWhatWouldShareOrMangleIt) {
  struct Case {
    std::string text;
    mode_t mode;
    const char* problem;
  };
  const Case cases[] = {
      {"secret\n", 0644, "others may read it (mode 0644); make it the owner's alone (chmod 600)"},
      {"secret\n", 0640, "others may read it (mode 0640); make it the owner's alone (chmod 600)"},
      {"secret\n", 0604, "others may read it (mode 0604); make it the owner's alone (chmod 600)"},
      {std::string("se\0cret\n", 8), 0600, "its first line holds a NUL byte"},
      {std::string(5000, 'x'), 0600, "its first line is too long"},
      // Nothing at all (a used-up standard input, a failed <(command)) is no
      // password: sent, a wrong one costs the handheld an attempt.
      {"", 0600, "it is empty (for an empty password, give a line end alone)"},
  };
  for (const Case& c : cases) {
    std::string password = "left over";
    EXPECT_EQ(readPasswordFile(write(c.text, c.mode), &password), c.problem);
    EXPECT_EQ(password, "");
  }
  std::string password;
  EXPECT_EQ(readPasswordFile(dir_.file("none"), &password), "cannot open it: No such file or directory");
  EXPECT_EQ(readPasswordFile(dir_.path(), &password), "cannot read it: Is a directory");
}

// A pipe (bash's <(...)) has no mode to check; its line may come in pieces.
TEST_F(PasswordFile, ReadsAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "sec", 3), 3);
  ASSERT_EQ(::write(fds[1], "ret\nrest", 8), 8);
  close(fds[1]);
  std::string password;
  EXPECT_EQ(readPasswordFile("/dev/fd/" + std::to_string(fds[0]), &password), "");
  EXPECT_EQ(password, "secret");
  close(fds[0]);
}

}  // namespace
}  // namespace modhaul::cli
