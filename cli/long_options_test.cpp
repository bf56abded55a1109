/*
 * Tests takeLongOptions through parse, which puts a program name in front, builds a null-ended
 * argv over owned strings and gathers what is left after the call. Each test covers one area:
 * where taking stops, the wording of the first problem, and the accepted and refused forms of
 * --wait, --jobs, --timeout and --pins. parse also checks on every call that success goes with an
 * empty problem and that argv stays null-ended.
 */
#include "cli/long_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace modhaul::cli {
namespace {

struct Parsed {
  bool ok;
  LongOptions options;
  std::vector<std::string> rest;  // argv after the long options were taken out
  std::string problem;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "Modhaul");
  std::vector<char*> argv;
  // a.data() gives writable pointers into args, which lives until parse returns, after rest has
  // been copied out.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  Parsed p;
  p.ok = takeLongOptions(&argc, argv.data(), &p.options, &p.problem);
  // Success and an empty problem must always agree.
  EXPECT_EQ(p.ok, p.problem.empty()) << p.problem;
  for (int i = 1; i < argc; ++i) p.rest.push_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  return p;
}

TEST(LongOptions, TakenBeforeTheCommandWordOnly) {
  // The short options -p0x21 and -q pass through to rest, in order, around the long options that
  // were taken out.
  Parsed p = parse({"-p0x21", "--json", "-q", "--wait=15", "--all", "dir", "--json", "-d"});
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.options.json);
  EXPECT_TRUE(p.options.all);
  EXPECT_TRUE(p.options.wait);
  EXPECT_EQ(p.options.waitSeconds, 15);
  // After the command word, "--json" is an argument of the command.
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-p0x21", "-q", "dir", "--json", "-d"}));
}

// A refused option says what is wrong with it; of several, the first.
TEST(LongOptions, ARefusalSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* problem;
  };
  // Each message carries the exact bounds; 2147483 is INT32_MAX / 1000, the bound of the seconds
  // options.
  const Case cases[] = {
      {{"--jobs=0"}, "--jobs=0: give a whole number from 1 to 2147483647"},
      {{"--retry=101"}, "--retry=101: give a whole number from 1 to 100"},
      {{"--timeout=1.5"}, "--timeout=1.5: give a whole number from 1 to 2147483"},
      {{"--wait=-1"}, "--wait=-1: give a whole number from 0 to 2147483"},
      {{"--into="}, "--into= needs a folder"},
      {{"--pins=0x21,33"}, "--pins=0x21,33: give PINs separated by commas, each once, none 0 and none above 0xFFFFFFFF"},
      {{"--pins=@"}, "--pins=@ needs a file (@- for standard input)"},
      {{"--pins=@/nonexistent/fleet"}, "--pins=@/nonexistent/fleet: cannot open it: No such file or directory"},
      {{"--jobs"}, "--jobs needs a value: --jobs=..."},
      {{"--json=yes"}, "unknown option --json=yes"},
      {{"--all", "--bogus", "--jobs=0"}, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // "dir" is added so that each failure comes from the option and not from a missing command
    // word.
    args.push_back("dir");
    Parsed p = parse(args);
    EXPECT_FALSE(p.ok) << c.problem;
    EXPECT_EQ(p.problem, c.problem);
  }
}

TEST(LongOptions, WaitAndItsTimeOut) {
  struct Case {
    const char* arg;
    bool ok;
    int32_t seconds;
  };
  // 2147484 is one above INT32_MAX / 1000 and the 20-digit value overflows strtoll; a plain --wait
  // gives -1, no limit.
  for (const Case& c : {Case{"--wait", true, -1}, Case{"--wait=0", true, 0}, Case{"--wait=3600", true, 3600},
                        Case{"--wait=", false, 0}, Case{"--wait=1s", false, 0}, Case{"--wait=-1", false, 0},
                        Case{"--wait=2147484", false, 0}, Case{"--wait=99999999999999999999", false, 0}}) {
    Parsed p = parse({c.arg, "dir"});
    EXPECT_EQ(p.ok, c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(p.options.waitSeconds, c.seconds) << c.arg;
    }
  }
}

TEST(LongOptions, JobsTakesAWholeNumberFromOne) {
  Parsed none = parse({"--all", "dir"});
  EXPECT_FALSE(none.options.jobsGiven);
  EXPECT_EQ(none.options.jobs, kDefaultJobs);
  struct Case {
    const char* arg;
    bool ok;
    int32_t jobs;
  };
  // "007" reads as 7 because the count is read in base 10; "+2", " 2" and "0x10" fail the
  // digits-only check; 2147483648 is one past INT32_MAX.
  for (const Case& c : {Case{"--jobs=1", true, 1}, Case{"--jobs=64", true, 64}, Case{"--jobs=007", true, 7},
                        Case{"--jobs=2147483647", true, 2147483647}, Case{"--jobs", false, 0},
                        Case{"--jobs=", false, 0}, Case{"--jobs=0", false, 0}, Case{"--jobs=-2", false, 0},
                        Case{"--jobs=+2", false, 0}, Case{"--jobs= 2", false, 0}, Case{"--jobs=2x", false, 0},
                        Case{"--jobs=0x10", false, 0}, Case{"--jobs=2147483648", false, 0},
                        Case{"--jobs=99999999999999999999", false, 0}}) {
    Parsed p = parse({"--all", c.arg, "dir"});
    EXPECT_EQ(p.ok, c.ok) << c.arg;
    if (c.ok) {
      EXPECT_TRUE(p.options.jobsGiven) << c.arg;
      EXPECT_EQ(p.options.jobs, c.jobs) << c.arg;
    }
  }
  // The value belongs to the option: "--jobs 4" leaves 4 to be the command word.
  Parsed apart = parse({"--all", "--jobs", "4", "dir"});
  // Without '=', "--jobs" is refused as needing a value, and "4" would be taken as the command
  // word.
  EXPECT_FALSE(apart.ok);
}

TEST(LongOptions, TimeoutTakesWholeSecondsFromOne) {
  // The default 0 means no limit on a reply.
  EXPECT_EQ(parse({"dir"}).options.timeoutSeconds, 0);  // no limit
  struct Case {
    const char* arg;
    bool ok;
    int32_t seconds;
  };
  for (const Case& c : {Case{"--timeout=1", true, 1}, Case{"--timeout=2147483", true, 2147483},
                        Case{"--timeout", false, 0}, Case{"--timeout=", false, 0}, Case{"--timeout=0", false, 0},
                        Case{"--timeout=-1", false, 0}, Case{"--timeout=1.5", false, 0},
                        Case{"--timeout=2147484", false, 0}}) {
    Parsed p = parse({c.arg, "dir"});
    EXPECT_EQ(p.ok, c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(p.options.timeoutSeconds, c.seconds) << c.arg;
    }
  }
}

TEST(LongOptions, PinsTakesAListOfDistinctPins) {
  EXPECT_FALSE(runsPerHandheld(parse({"dir"}).options));
  struct Case {
    const char* arg;
    bool ok;
    std::vector<int32_t> pins;
  };
  // Order is kept; 553648138 is 0x2100000A, 010 is octal 8, and 0xFFFFFFFF is stored as -1;
  // "0x21,33" is refused because 33 equals 0x21.
  const Case cases[] = {
      {"--pins=0x2100000A", true, {0x2100000A}},
      {"--pins=0x2100000b,553648138,010", true, {0x2100000B, 0x2100000A, 8}},
      {"--pins=0xFFFFFFFF", true, {-1}},  // the whole 32 bits, not clamped
      {"--pins", false, {}},
      {"--pins=", false, {}},
      {"--pins=0", false, {}},
      {"--pins=0x21,", false, {}},
      {"--pins=,0x21", false, {}},
      {"--pins=0x21,,0x22", false, {}},
      {"--pins=0x21,0x21", false, {}},
      {"--pins=0x21,33", false, {}},  // the same PIN written twice
      {"--pins=0x21 0x22", false, {}},
      {"--pins=-1", false, {}},
      {"--pins=+5", false, {}},
      {"--pins=0x", false, {}},
      {"--pins=09", false, {}},
      {"--pins=0x100000000", false, {}},
      {"--pins=abc", false, {}},
  };
  for (const Case& c : cases) {
    Parsed p = parse({c.arg, "dir"});
    EXPECT_EQ(p.ok, c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(p.options.pins, c.pins) << c.arg;
      EXPECT_TRUE(runsPerHandheld(p.options)) << c.arg;
      EXPECT_STREQ(perHandheldOption(p.options), "--pins");
    }
  }
}

TEST(LongOptions, UnknownOnesAreRefused) {
  // Only exact spellings are known, so a suffix, another case or a bare "--" is refused; "--long"
  // belongs to enum after the command word.
  for (const char* arg : {"--jsonx", "--", "--help=1", "--ALL", "--long"}) {
    EXPECT_FALSE(parse({arg, "dir"}).ok) << arg;
  }
  // --help alone is accepted: takeLongOptions does not ask for a command word.
  Parsed help = parse({"--help"});
  EXPECT_TRUE(help.ok);
  EXPECT_TRUE(help.options.help);
  EXPECT_TRUE(help.rest.empty());
}

}  // namespace
}  // namespace modhaul::cli
