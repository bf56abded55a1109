/*
 * Tests convertNumber, parseOptions and findCommand. parse copies each argument into its own
 * NUL-ended buffer, so the test can see what parseOptions writes into argv, and it resets the
 * password state before each run. The cases cover base detection and clamping, the accepted and
 * refused option forms, -x, the removal of a -w password, and command lookup by whole word in any
 * case.
 */
#include "cli/options.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/password.h"

namespace modhaul::cli {
namespace {

TEST(ConvertNumber, AutomaticBaseAndLimits) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0x2100000A", 0x2100000A}, {"0X1f", 31},       {"010", 8},          {"12abc", 12},
      {"0xFFFFFFFF", INT32_MAX},  {"99999999999", INT32_MAX}, {"-5", -5}, {"-99999999999", INT32_MIN},
      {"0", 0},                   {"abc", 0},         {"", 0},             {"08", 0},
      {"0x", 0},                  {"0xFFFFFFFFFFFFFFFFFFFF", INT32_MAX},
  };
  // "0xFFFFFFFF" lies above INT32_MAX and is clamped rather than kept as all 32 bits; "08" and
  // "0x" read as 0 because the reading stops right after the "0".
  for (const Case& c : cases) EXPECT_EQ(convertNumber(c.text), c.value) << c.text;
}

// Runs the parser on a copy of the arguments (argv[0] is the program).
struct Parsed {
  int command;
  Options options;
  std::vector<std::string> argsAfter;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "Modhaul");
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  // Each copy holds a.size() + 1 bytes, its terminating NUL included.
  for (const std::string& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  for (auto& s : storage) argv.push_back(s.data());
  Parsed parsed;
  resetPasswordState();
  parsed.command = parseOptions(static_cast<int>(argv.size()), argv.data(), &parsed.options);
  // s.size() - 1 drops only the final NUL, so NULs written inside the argument stay visible to the
  // password test.
  for (auto& s : storage) parsed.argsAfter.emplace_back(s.data(), s.size() - 1);
  return parsed;
}

TEST(ParseOptions, FormsThatWork) {
  struct Case {
    std::vector<std::string> args;
    int command;
    int32_t pin;
    bool pinGiven;
    int32_t debugMode;
    bool quiet;
  } cases[] = {
      {{"dir"}, 1, 0, false, 0, false},
      {{"-p0x2100000A", "dir"}, 2, 0x2100000A, true, 0, false},
      {{"-p010", "dir"}, 2, 8, true, 0, false},
      {{"-p12abc", "dir"}, 2, 12, true, 0, false},
      {{"-p0", "dir"}, 2, 0, true, 0, false},
      {{"-p0xFFFFFFFF", "dir"}, 2, INT32_MAX, true, 0, false},
      {{"/P5", "-p7", "dir"}, 3, 7, true, 0, false},  // the last one wins
      {{"-d1", "dir"}, 2, 0, false, 1, false},
      {{"-d7xyz", "dir"}, 2, 0, false, 7, false},
      {{"-q", "dir", "-z"}, 2, 0, false, 0, true},
      {{"/q", "dir"}, 2, 0, false, 0, true},
      {{"-Q", "dir"}, 2, 0, false, 0, true},
      {{"-qxyz", "-u", "-x", "dir"}, 4, 0, false, 0, true},
  };
  // "-p12abc" gives 12 because any nonzero reading passes; "-d7xyz" takes one digit; "-z" after
  // the command word is never looked at.
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(p.command, c.command);
    EXPECT_EQ(p.options.pin, c.pin);
    EXPECT_EQ(p.options.pinGiven, c.pinGiven);
    EXPECT_EQ(p.options.debugMode, c.debugMode);
    EXPECT_EQ(p.options.quiet, c.quiet);
    // No option changes connectionType from 3 or speed from 115200.
    EXPECT_EQ(p.options.connectionType, 3);
    EXPECT_EQ(p.options.speed, 115200);
  }
}

TEST(ParseOptions, FormsThatPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-q"}, {"-pABC", "dir"}, {"-p", "dir"}, {"-p-1", "dir"}, {"-d", "dir"}, {"-dx", "dir"},
      {"-z", "dir"}, {"-", "dir"}, {"/", "dir"},
      // PIN texts that come to 0 only because they stop early: they would
      // choose whichever handheld is listed first.
      {"-p09", "dir"}, {"-p0x", "dir"}, {"-p0xZZ", "dir"},
  };
  for (const auto& args : cases) {
    // An empty list and a lone "-q" have no command word; every other case fails on its option.
    EXPECT_EQ(parse(args).command, -1) << (args.empty() ? "(none)" : args[0]);
  }
}

TEST(ParseOptions, NoResetModeIsNoted) {
  EXPECT_TRUE(parse({"-x", "load", "a.cod"}).options.noResetMode);
  EXPECT_FALSE(parse({"load", "a.cod"}).options.noResetMode);
}

TEST(ParseOptions, PasswordIsKeptAndRemovedFromTheCommandLine) {
  Parsed p = parse({"-wsecret", "dir"});
  EXPECT_TRUE(p.options.hasPassword);
  // The argument keeps only the option letters; the password bytes are gone.
  EXPECT_EQ(std::string(p.argsAfter[1].c_str()), "-w");
  // Every byte of "secret" becomes NUL, so the 8-byte buffer is "-w" followed by six NULs.
  EXPECT_EQ(p.argsAfter[1], std::string("-w\0\0\0\0\0\0", 8));
  EXPECT_EQ(p.command, 2);
}

TEST(ParseOptions, EmptyPasswordCounts) {
  // A -w with nothing after it still sets hasPassword.
  Parsed p = parse({"-w", "dir"});
  EXPECT_TRUE(p.options.hasPassword);
}

TEST(FindCommand, WholeWordIgnoringCase) {
  struct Case {
    const char* word;
    const char* name;  // null: no command
  } cases[] = {
      {"dir", "dir"},
      {"DIR", "dir"},
      {"Dir", "dir"},
      {"DeviceInfo", "deviceinfo"},
      {"device", nullptr},
      {"dirx", nullptr},
      {"forcependingupdates", "forcePendingUpdates"},
      {"SUPPORTSHOTSWAP", "supportsHotSwap"},
      {"siblinginfo", "siblinginfo"},
      {"", nullptr},
  };
  // A name must match whole, in any case; a prefix such as "device" or a longer word such as
  // "dirx" finds nothing.
  for (const Case& c : cases) {
    const CommandEntry* entry = findCommand(c.word);
    if (c.name == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.word;
    } else {
      ASSERT_NE(entry, nullptr) << c.word;
      EXPECT_STREQ(entry->name, c.name);
    }
  }
}

}  // namespace
}  // namespace modhaul::cli
