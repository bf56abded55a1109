#include "cli/console.h"

#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace modhaul::cli {
namespace {

// Captures what the channels write.
class ConsoleCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    setConsoleStreams(out_, err_);
    setQuietMode(false);
    resetBytesTransferred();
  }
  void TearDown() override {
    setConsoleStreams(nullptr, nullptr);
    setQuietMode(false);
    std::fclose(out_);
    std::fclose(err_);
  }
  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    int c;
    while ((c = std::fgetc(f)) != EOF) text += static_cast<char>(c);
    std::fseek(f, 0, SEEK_END);  // later writes add to the text
    return text;
  }
  std::string out() { return read(out_); }
  std::string err() { return read(err_); }

  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(ConsoleCapture, ChannelsAndQuietMode) {
  EXPECT_EQ(consoleOut("a%d", 1), 2);
  EXPECT_EQ(statusOut("b%s", "x"), 2);
  EXPECT_EQ(plainOut("c"), 1);
  setQuietMode(true);
  EXPECT_EQ(consoleOut("quiet"), 0);
  EXPECT_EQ(statusOut("quiet"), 0);
  EXPECT_EQ(plainOut("d"), 1);  // echo lines ignore quiet mode
  EXPECT_EQ(out(), "a1cd");
  EXPECT_EQ(err(), "bx");
}

TEST_F(ConsoleCapture, ItemLineWithProgress) {
  beginItem("Loading %-30s", "app");
  EXPECT_EQ(showProgress(5000, 0), 1);
  showProgress(5000, 2040);
  showProgress(5000, 5000);
  finishItem(0);
  std::string expected = "Loading app                           ";
  expected += "0 of 5000 bytes";
  expected += std::string(15, '\b') + "2040 of 5000 bytes";
  expected += std::string(18, '\b') + "5000 of 5000 bytes";
  for (int i = 0; i < 18; ++i) expected += "\b \b";
  expected += "Done\n";
  EXPECT_EQ(err(), expected);
  EXPECT_EQ(bytesTransferred(), 5000);
}

// The library passes on whatever a transfer reports; the text holds any int32.
TEST_F(ConsoleCapture, ProgressTextHoldsTheExtremes) {
  beginItem("x ");
  showProgress(INT32_MAX, INT32_MIN);
  finishItem(0);
  EXPECT_EQ(err().substr(0, 33), "x -2147483648 of 2147483647 bytes");
}

// Reports that follow each other fast are written together, later, but
// before anything else and at the end of the process: the bytes and their
// order stay those of one write per report.
TEST_F(ConsoleCapture, FastProgressReportsAreHeldUntilTheNextOutput) {
  setProgressInterval(std::chrono::hours(1));
  beginItem("Saving ");
  showProgress(10, 0);
  showProgress(10, 5);  // within the interval: held
  EXPECT_EQ(err(), "Saving 0 of 10 bytes");
  statusOut("!");
  const std::string both = "Saving 0 of 10 bytes" + std::string(13, '\b') + "5 of 10 bytes";
  EXPECT_EQ(err(), both + "!");
  showProgress(10, 10);  // held again, then written by the item's end
  finishItem(0);
  EXPECT_EQ(err().substr(0, both.size() + 1), both + "!");
  EXPECT_NE(err().find("10 of 10 bytes"), std::string::npos);
  EXPECT_EQ(err().substr(err().size() - 5), "Done\n");
  setProgressInterval(std::chrono::milliseconds(20));
}

TEST_F(ConsoleCapture, StatusWordsAndZeroByteTransfer) {
  beginItem("Erasing %-30s ", "a");
  finishItem(31);
  beginItem("x ");
  showProgress(0, 0);
  finishItem(16);
  std::string erase;
  for (int i = 0; i < 12; ++i) erase += "\b \b";
  EXPECT_EQ(err(), "Erasing a                              Pending\nx 0 of 0 bytes" + erase +
                       "Error: module is in use\n");
  EXPECT_EQ(bytesTransferred(), 0);
}

TEST_F(ConsoleCapture, LongLabelIsShownWhole) {
  std::string name(600, 'n');
  beginItem("Saving %-30s", name.c_str());
  EXPECT_EQ(err(), "Saving " + name);
}

TEST_F(ConsoleCapture, PendingDoesNotEnd) {
  requireSuccess(0);
  requireSuccess(31);
  EXPECT_EQ(err(), "Pending\n");
}

TEST_F(ConsoleCapture, DebugMessage) {
  debugMessage("Port closed");
  EXPECT_EQ(err(), "debug: Port closed\n");
}

using ConsoleDeathTest = ConsoleCapture;

TEST_F(ConsoleDeathTest, HeldProgressIsWrittenAtTheEnd) {
  setConsoleStreams(nullptr, nullptr);
  setProgressInterval(std::chrono::hours(1));
  EXPECT_EXIT(
      {
        beginItem("x ");
        showProgress(10, 0);
        showProgress(10, 7);
        endProcess(3);
      },
      ::testing::ExitedWithCode(3), "x 0 of 10 bytes\b+7 of 10 bytes$");
  setProgressInterval(std::chrono::milliseconds(20));
}

TEST_F(ConsoleDeathTest, FailuresEndTheProcessWithTheirStatus) {
  setConsoleStreams(nullptr, nullptr);
  EXPECT_EXIT(requireSuccess(16), ::testing::ExitedWithCode(16), "Error: module is in use\n");
  EXPECT_EXIT(printUsage(), ::testing::ExitedWithCode(255), "Usage: Modhaul \\[-p<pin>\\]");
  // Outside quiet mode an item error goes on; in quiet mode it ends.
  finishItem(8);
  setQuietMode(true);
  EXPECT_EXIT(finishItem(8), ::testing::ExitedWithCode(8), "^$");
  EXPECT_EXIT(printUsage(), ::testing::ExitedWithCode(255), "recoverflash <size in bytes>");
}

// Texts from files and the handheld: escapes are defused on a terminal only.
TEST_F(ConsoleCapture, ShownTextDefusesControlCharactersOnATerminal) {
  const std::string hostile = std::string("esc\x1b[31mRED\tx\x7f\xc3\xa9", 16);
  EXPECT_EQ(shownText(hostile), hostile);  // a file keeps the bytes
  EXPECT_EQ(shownText(nullptr), "(null)");

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* terminal = fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  setConsoleStreams(terminal, err_);
  EXPECT_EQ(shownText(hostile), "esc?[31mRED?x?\xc3\xa9");  // UTF-8 text stays
  setConsoleStreams(out_, err_);
  std::fclose(terminal);
  ::close(master);
}

}  // namespace
}  // namespace modhaul::cli
