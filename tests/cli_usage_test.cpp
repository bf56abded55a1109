// The command line: the usage and the option forms, bad arguments caught
// before and after the connect.
#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace modhaul::testing {
namespace {

using CliUsage = CliEndToEnd;

// True when `text` ends with `end`. The size check comes first so that the subtraction never
// wraps, and an empty `end` always matches.
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The whole usage text and nothing else, and status 255.
bool printedUsage(const ToolRun& r) {
  // rfind at position 0 matches only a prefix, so the usage must start at the first byte of stderr
  // and end with the recoverflash entry. The absence of "Connecting" shows that no connect began.
  return r.status == 255 && r.out.empty() && r.err.rfind(kUsageStart, 0) == 0 &&
         endsWith(r.err, "  recoverflash <size in bytes>\n    Attempts to recover the specified amount of flash\n") &&
         r.err.find("Connecting") == std::string::npos;
}

// Every case here has an unknown option, a malformed option value, or a command missing its
// argument. Each must be rejected while the arguments are parsed.
TEST_F(CliUsage, BadCommandLinesPrintTheUsageWithoutConnecting) {
  // No handheld runs: anything that tried to connect would fail with 3.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-q"},
      {"-z", "dir"},
      {"-pABC", "dir"},
      {"-p", "dir"},
      {"-d", "dir"},
      {"-dx", "dir"},
      {"device"},
      {"dir", "x"},
      {"dir", "-d", "x"},
      {"info"},
      {"load"},
      {"save"},
      {"erase"},
      {"erase", "-f"},
      {"radio"},
      {"radio", "maybe"},
      {"recoverflash"},
      {"recoverflash", "abc"},  // no number: nothing to recover
      {"creategroup"},
      {"deletegroup"},
      {"screenshot"},
  };
  // Each case runs the tool once, and the joined arguments name the failing command line in the
  // message.
  for (const auto& args : cases) {
    ToolRun r = tool(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    // Only the first 200 characters of stderr are shown, which is enough to tell the usage from a
    // connect error.
    EXPECT_TRUE(printedUsage(r)) << shown << "\nstatus " << r.status << "\n" << r.err.substr(0, 200);
  }
}

TEST_F(CliUsage, InfoEchoesItsOptionsBeforeTheUsage) {
  ToolRun r = tool({"info", "-v", "-d"});
  // info echoes each option on its own line to stdout before failing. The check clears stdout
  // afterwards because printedUsage demands an empty stdout.
  EXPECT_EQ(r.out, "-v\n-d\n");
  r.out.clear();
  EXPECT_TRUE(printedUsage(r));
}

TEST_F(CliUsage, TwoJadFilesOrJadWithOthers) {
  ToolRun r = tool({"load", "a.jad", "B.JAD"});
  EXPECT_EQ(r.status, 255);
  // The message sits between blank lines and comes right before the usage. The extensions match in
  // any case, as in "B.JAD" and "a.Jad".
  EXPECT_EQ(r.err.rfind("\nOnly one JAD file may be loaded at a time.\n\n" + std::string(kUsageStart), 0), 0u);
  r = tool({"load", "a.Jad", "b.cod"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("\n.jad and other file types can not be loaded at the same time.\n\n" + std::string(kUsageStart), 0),
            0u);
}

TEST_F(CliUsage, QuietModeKeepsTheUsage) {
  // The usage still appears in quiet mode, whether it is given as -q or as /Q.
  EXPECT_TRUE(printedUsage(tool({"-q", "nosuchcommand"})));
  EXPECT_TRUE(printedUsage(tool({"/Q"})));
}

TEST_F(CliUsage, BadArgumentsFoundAfterTheConnectEndWithoutDisconnecting) {
  startHandheld();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"save", "-g"}, {"load", "@missing-manifest.txt"}}) {
    ToolRun r = tool(args);
    EXPECT_EQ(r.status, 255) << args[1];
    EXPECT_EQ(r.out, "");
    // The connect line comes before the usage, but no disconnect line follows, so the tool ends at
    // the bad argument without closing the session.
    EXPECT_EQ(r.err.rfind(kConnected + kUsageStart, 0), 0u) << r.err.substr(0, 200);
    EXPECT_EQ(r.err.find(kDisconnected), std::string::npos);
  }
}

TEST_F(CliUsage, OptionFormsAndCaseOfCommands) {
  startHandheld();
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"DeviceInfo"}},
      {{"/q", "deviceinfo"}},
      {{"-Q", "DEVICEINFO"}},
      {{"-u", "-x", "deviceinfo"}},
      {{"-d1", "-d0", "deviceinfo"}},
      {{"-p0x2A000001", "deviceinfo"}},
      {{"-p704643073", "deviceinfo"}},  // the same PIN in decimal
      {{"-p05200000001", "deviceinfo"}},  // and in octal
      {{"-p0x2A000001xyz", "deviceinfo"}},
  };
  for (const Case& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
    // Only the first argument is checked for quiet mode, and a quiet run prints nothing on either
    // stream.
    bool quiet = c.args[0] == "/q" || c.args[0] == "-Q";
    if (quiet) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    } else {
      // Each option form, including a PIN with trailing letters after its digits, reaches the same
      // handheld.
      EXPECT_NE(r.out.find("PIN:             0x2a000001\n"), std::string::npos) << c.args[0];
      EXPECT_EQ(r.err, kConnected + kDisconnected);
    }
  }
}

TEST_F(CliUsage, PinThatNoHandheldHasFailsTheConnect) {
  startHandheld();
  // A PIN that no running handheld has makes the connect fail with status 3 after the "Connecting"
  // line.
  ToolRun r = tool({"-p0x7FFFFFFF", "deviceinfo"});  // also what -p0xFFFFFFFF becomes
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Connecting to device...", 0), 0u);
  // The last 27 characters are exactly the port error line, so that line must end stderr.
  EXPECT_EQ(r.err.substr(r.err.size() - 27), "Error: unable to open port\n");
  EXPECT_EQ(tool({"-p0xFFFFFFFF", "deviceinfo"}).status, 3);
}

TEST_F(CliUsage, CommandsThatDoNotConnectPrintNoConnectLines) {
  startHandheld();
  std::string file = writeModule("a.cod", module("a"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"info", "a.cod"}, {"siblinginfo", "a.cod"}, {"enum"}}) {
    ToolRun r = tool(args);
    EXPECT_EQ(r.status, 0) << args[0];
    // These commands work on local files or only list handhelds, so stderr stays empty even with a
    // handheld running.
    EXPECT_EQ(r.err, "") << args[0];
  }
}

}  // namespace
}  // namespace modhaul::testing
