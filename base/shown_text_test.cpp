/*
 * Checks that defuseControls turns each byte below 0x20, and 0x7F, into '?', leaves bytes above
 * 0x7F alone and keeps the controls it is told to keep. Also checks that shownOn leaves text
 * unchanged for a regular file and a null stream.
 */
#include "base/shown_text.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace modhaul {
namespace {

TEST(ShownText, ControlCharactersBecomeQuestionMarksAndOtherBytesStay) {
  struct Case {
    std::string_view text;
    const char* shown;
  } cases[] = {
      {"plain name-1.cod", "plain name-1.cod"},
      {"esc\x1b[31mRED", "esc?[31mRED"},
      {"tab\tnew\nline\r", "tab?new?line?"},
      {"del\x7f", "del?"},
      {std::string_view("nul\0end", 7), "nul?end"},
      {"caf\xc3\xa9 \x9b", "caf\xc3\xa9 \x9b"},  // bytes above 0x7F are no controls here
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(defuseControls(c.text), c.shown) << c.text;
  // Controls the caller keeps stay; the others still go.
  EXPECT_EQ(defuseControls("tab\tcr\r\x1b[2J\n", "\r\t\n"), "tab\tcr\r?[2J\n");
}

TEST(ShownText, OnlyATerminalGetsTheDefusedText) {
  // A temporary file is never a terminal, so the escape byte must survive.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(shownOn(file, "esc\x1b[31mRED"), "esc\x1b[31mRED");
  std::fclose(file);
  EXPECT_EQ(shownOn(nullptr, "a\x1b"), "a\x1b");
}

}  // namespace
}  // namespace modhaul
