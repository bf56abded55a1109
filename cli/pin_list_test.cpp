/*
 * Tests for readPinLines and readPinFile. Each table case is a PIN file's text and the PINs or the
 * exact refusal it must give. The file cases cover line ends, comments, separators, empty files,
 * size bounds and open or read failures. Every refusal must leave the vector empty.
 */
#include "cli/pin_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace modhaul::cli {
namespace {

using Pins = std::vector<int32_t>;

// Text laid out as enum prints it, with CRLF, a leading byte order mark, comments, blank lines and
// mixed separators, must read to the listed PINs in order.
TEST(PinList, FileTakesWhatEnumPrintsAndCommentsAndBlanks) {
  struct Case {
    std::string text;
    Pins pins;
  };
  // An empty file and one holding only comments both succeed with no PINs.
  const Case cases[] = {
      {"0x2100000a\n0x2100000b\n", {0x2100000a, 0x2100000b}},
      {"0x2100000a\r\n0x2100000b", {0x2100000a, 0x2100000b}},  // CRLF, no last line end
      {"\xEF\xBB\xBF" "0x2100000a\r\n0x2100000b\r\n", {0x2100000a, 0x2100000b}},  // a byte order mark first
      {"# the lab\n\n  0x21, 0x22\t0x23  # bench\n#0x24\n", {0x21, 0x22, 0x23}},
      {"33 0x22,,0x23\n", {33, 0x22, 0x23}},
      {"", {}},
      {"# nobody left\n\n", {}},
  };
  // The text goes into the failure message so that a failing case shows which one it was.
  for (const Case& c : cases) {
    Pins pins;
    EXPECT_EQ(readPinLines(c.text, &pins), "") << c.text;
    EXPECT_EQ(pins, c.pins) << c.text;
  }
}

TEST(PinList, FileRefusalsNameTheLine) {
  struct Case {
    std::string text;
    const char* problem;
  };
  // Duplicates are compared by value but quoted as written: 0X21 equals 0x21. The NUL case is
  // built with an explicit length of 11 so that its embedded NUL is kept. The control byte shows
  // as '?' in the quoted word.
  const Case cases[] = {
      {"0x21\nhandheld 2: Error\n", "line 2: \"handheld\" is not a PIN (decimal, 0x hexadecimal or leading-0 octal, not 0, at most 0xFFFFFFFF)"},
      {"0x21\n\n0x100000000\n", "line 3: \"0x100000000\" is not a PIN (decimal, 0x hexadecimal or leading-0 octal, not 0, at most 0xFFFFFFFF)"},
      // A leading 0 makes the rest octal, as -p reads it: 0129 is no decimal 129.
      {"0129\n", "line 1: \"0129\" is not a PIN (decimal, 0x hexadecimal or leading-0 octal, not 0, at most 0xFFFFFFFF)"},
      {"0\n", "line 1: \"0\" is not a PIN (decimal, 0x hexadecimal or leading-0 octal, not 0, at most 0xFFFFFFFF)"},
      {"0x21\x1b[2J\n", "line 1: \"0x21?[2J\" is not a PIN (decimal, 0x hexadecimal or leading-0 octal, not 0, at most 0xFFFFFFFF)"},
      {"0x21\n34\n0x21\n", "line 3: 0x21 is listed twice"},
      {"0x21\n0X21\n", "line 2: 0X21 is listed twice"},
      {std::string("0x21\n0x22\0\n", 11), "line 2 holds a NUL byte: not a list of PINs"},
  };
  for (const Case& c : cases) {
    Pins pins;
    EXPECT_EQ(readPinLines(c.text, &pins), c.problem);
    // Earlier valid lines are not kept on a refusal: the output stays empty.
    EXPECT_TRUE(pins.empty()) << c.problem;
  }
}

// readPinFile reads a whole file through the file system, refuses one that is too large, and
// passes on the system's error text when the file cannot be opened or read.
TEST(PinList, ReadsAFileWhole) {
  modhaul::testing::TempDir dir;
  std::string text;
  // The PINs are written in decimal, one per line. That gives about 50 KB, well under
  // kMostPinFileBytes.
  for (int i = 1; i <= 5000; ++i) text += std::to_string(0x21000000 + i) + "\n";
  Pins pins;
  EXPECT_EQ(readPinFile(dir.write("fleet", text), &pins), "");
  EXPECT_EQ(pins.size(), 5000u);

  // A file that cannot be a list is refused after its first MiB.
  EXPECT_EQ(readPinFile(dir.write("big", std::string(kMostPinFileBytes + 1, '\n')), &pins), "it is larger than 1 MiB");
  // A missing file fails at open and a directory fails at read; both carry the strerror text.
  EXPECT_EQ(readPinFile(dir.file("none"), &pins), "cannot open it: No such file or directory");
  EXPECT_EQ(readPinFile(dir.path(), &pins), "cannot read it: Is a directory");
}

}  // namespace
}  // namespace modhaul::cli
