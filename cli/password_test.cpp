/*
 * Tests promptForPassword through ScriptedKeys, a KeySource fed from a string, while the console's
 * status text goes to a temporary file the fixture reads back. The fixture resets the password
 * globals and quiet mode before and after each test, because the -w copy and the handed-out mark
 * outlive a single call. The cases cover typed answers and their mask echo, the 255-character cap,
 * the prompt texts, and the rules for the -w password.
 */
#include "cli/password.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "cli/console.h"

namespace modhaul::cli {
namespace {

// Keys from a script; -1 once it runs out.
class ScriptedKeys : public KeySource {
 public:
  explicit ScriptedKeys(std::string keys) : keys_(std::move(keys)) {}
  void discardPending() override { ++discards; }
  int readKey() override {
    // The cast to unsigned char keeps bytes above 0x7f from turning negative, where 0xFF would be
    // read as -1, the end of input.
    if (next_ < keys_.size()) return static_cast<unsigned char>(keys_[next_++]);
    return -1;
  }
  void writeMask() override { echo += '*'; }
  void eraseMask() override { echo += "\b \b"; }
  // Always interactive, so a last attempt with -w set still prompts instead of being refused.
  bool interactive() const override { return true; }

  // echo collects what writeMask and eraseMask draw; discards counts discardPending calls, one for
  // each prompt that actually reads keys.
  std::string echo;
  int discards = 0;

 private:
  std::string keys_;
  size_t next_ = 0;
};

class PasswordPrompt : public ::testing::Test {
 protected:
  // Reading err() later works only because the status stream is a file that can be rewound.
  void SetUp() override {
    err_ = std::tmpfile();
    setConsoleStreams(nullptr, err_);
    setQuietMode(false);
    resetPasswordState();
  }
  void TearDown() override {
    setConsoleStreams(nullptr, nullptr);
    setQuietMode(false);
    resetPasswordState();
    std::fclose(err_);
  }
  // Flushes and rewinds so the whole stream is read from its start.
  std::string err() {
    std::fflush(err_);
    std::rewind(err_);
    std::string text;
    int c;
    while ((c = std::fgetc(err_)) != EOF) text += static_cast<char>(c);
    return text;
  }
  static std::string answer(const char* text) { return text ? text : "(none)"; }

  std::FILE* err_ = nullptr;
};

TEST_F(PasswordPrompt, TypedKeys) {
  struct Case {
    std::string keys;
    std::string answer;
    std::string echo;
  } cases[] = {
      {"secret\r", "secret", "******"},
      {"pw\n", "pw", "**"},
      {"\r", "", ""},
      {"\b\x7f" "ab\bc\r", "ac", "**\b \b*"},  // backspace at an empty prompt does nothing
      {"abc\x1b", "(none)", "***"},
      {"abc\x03", "(none)", "***"},
      {"", "(none)", ""},        // input ended before anything was typed
      {"tail", "tail", "****"},  // input ended after a line without its end
  };
  // Each case gets fresh keys; with 3 of 3 attempts left, neither the last-attempt path nor the
  // erase path is taken.
  for (const Case& c : cases) {
    ScriptedKeys keys(c.keys);
    EXPECT_EQ(answer(promptForPassword(keys, 3, 3)), c.answer);
    EXPECT_EQ(keys.echo, c.echo);
    EXPECT_EQ(keys.discards, 1);
  }
}

// With 300 keys, count stops at 255. Keys 256 to 300 all land in slot 255, and the '\r' then puts
// the terminator there. Every key still draws a mask.
TEST_F(PasswordPrompt, KeepsTheFirst255Characters) {
  std::string typed;
  for (int i = 0; i < 300; ++i) typed += static_cast<char>('a' + i % 26);
  ScriptedKeys keys(typed + "\r");
  EXPECT_EQ(answer(promptForPassword(keys, -1, 5)), typed.substr(0, 255));
  EXPECT_EQ(keys.echo, std::string(300, '*'));
}

TEST_F(PasswordPrompt, PromptTexts) {
  struct Case {
    int32_t maxAttempts, attemptsLeft;
    std::string text;
  } cases[] = {
      {-1, 5, "\nEnter password (5 left): "},
      {10, 8, "\nEnter password (3/10): "},
      {10, 1,
       "\nThis is your last attempt.  If you enter an incorrect password,\n"
       "the contents of your device will be erased.  Use Ctrl-Break to quit.\nEnter password: "},
      {10, 0, "\nYour device is likely being erased right now.  Please wait.\n"},
  };
  for (const Case& c : cases) {
    // Reopening err_ in w+ mode before each case lets err() show that case's text alone.
    ASSERT_NE(std::freopen(nullptr, "w+", err_), nullptr);
    ScriptedKeys keys("x\r");
    // Only the printed text matters here; "x\r" just ends the prompt.
    promptForPassword(keys, c.maxAttempts, c.attemptsLeft);
    EXPECT_EQ(err(), c.text) << c.attemptsLeft;
  }
}

// With 0 attempts left, answerWithoutKeys decides before discardPending, so no keys are touched.
TEST_F(PasswordPrompt, ErasedDeviceReadsNoKeys) {
  ScriptedKeys keys("x\r");
  EXPECT_EQ(promptForPassword(keys, 10, 0), nullptr);
  EXPECT_EQ(keys.discards, 0);
}

// Quiet mode silences the prompt text, but the key source still draws its masks.
TEST_F(PasswordPrompt, QuietModeHidesTheTextButStillMasks) {
  setQuietMode(true);
  ScriptedKeys keys("ab\r");
  EXPECT_EQ(answer(promptForPassword(keys, -1, 3)), "ab");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(keys.echo, "**");
}

// The first call hands out "pw" and sets the mark. The second returns null through the handed-out
// rule, reading and printing nothing.
TEST_F(PasswordPrompt, CommandLinePasswordIsOfferedOnce) {
  setCommandLinePassword("pw");
  ScriptedKeys keys("typed\r");
  EXPECT_FALSE(passwordHandedOut());
  EXPECT_EQ(answer(promptForPassword(keys, 10, 10)), "pw");
  EXPECT_TRUE(passwordHandedOut());
  EXPECT_EQ(promptForPassword(keys, 10, 9), nullptr);
  EXPECT_EQ(keys.discards, 0);
  EXPECT_EQ(err(), "");
}

// On the last attempt -w is held back; these keys are interactive, so "typed" is read and the mark
// stays unset.
TEST_F(PasswordPrompt, LastAttemptAsksEvenWithACommandLinePassword) {
  setCommandLinePassword("pw");
  ScriptedKeys keys("typed\r");
  EXPECT_EQ(answer(promptForPassword(keys, 10, 1)), "typed");
  EXPECT_FALSE(passwordHandedOut());
  EXPECT_NE(err().find("This is your last attempt."), std::string::npos);
}

// An empty -w text still counts as given: "" is returned without reading keys, where the empty
// script alone would give null.
TEST_F(PasswordPrompt, EmptyCommandLinePasswordIsHandedOut) {
  setCommandLinePassword("");
  ScriptedKeys keys("");
  EXPECT_EQ(answer(promptForPassword(keys, -1, 3)), "");
}

// The first call fills the typed buffer (no -w yet). The second returns the -w string's own
// storage. wipePasswords zeroes both in place, so the old pointers read NULs.
TEST_F(PasswordPrompt, WipeClearsTheTexts) {
  ScriptedKeys keys("typed\r");
  const char* typed = promptForPassword(keys, 10, 1);
  setCommandLinePassword("pw");
  const char* given = promptForPassword(keys, -1, 3);
  ASSERT_NE(given, nullptr);
  ASSERT_NE(typed, nullptr);
  wipePasswords();
  EXPECT_EQ(std::string(given, 2), std::string(2, '\0'));
  EXPECT_EQ(std::string(typed, 5), std::string(5, '\0'));
}

}  // namespace
}  // namespace modhaul::cli
