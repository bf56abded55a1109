/*
 * Checks parseOptions and defaultStorePath against fixed argument lists and environment values.
 * The parse helper supplies the program name that parseOptions skips at index 0.
 */
#include "handheld/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace modhaul::handheld {
namespace {

ParseResult parse(std::vector<const char*> args, Config* config, std::string* error) {
  args.insert(args.begin(), "modhaul-handheld");
  return parseOptions(static_cast<int>(args.size()), args.data(), config, error);
}

TEST(Options, ReadsEveryKnob) {
  Config c;
  std::string error;
  ASSERT_EQ(parse({"--pin", "0xFFFFFFFE", "--store", ":memory:", "--max-attempts", "3",
                   "--answer", "113=k", "--answer", "0x68=0", "--unknown", "143", "--in-use",
                   "a", "--excluded", "b", "--required", "c", "--flash-capacity", "1000",
                   "--delay", "5", "--drop-after", "7", "-v", "-v"},
                  &c, &error),
            ParseResult::kRun)
      << error;
  // 0xFFFFFFFE keeps its bit pattern as -2, and "0x68=0" maps command 104 to code 0 because a
  // single digit is read as a number. Two -v flags yield 3, one above per flag.
  EXPECT_EQ(c.pin, -2);
  EXPECT_EQ(c.storePath, ":memory:");
  EXPECT_EQ(c.maxAttempts, 3);
  EXPECT_EQ(c.answers.at(113), 'k');
  EXPECT_EQ(c.answers.at(104), 0);
  EXPECT_EQ(c.unknownCommands.count(143), 1u);
  EXPECT_EQ(c.inUseModules.count("a"), 1u);
  EXPECT_EQ(c.excludedModules.count("b"), 1u);
  EXPECT_EQ(c.requiredModules.count("c"), 1u);
  EXPECT_EQ(c.flashCapacity, 1000);
  EXPECT_EQ(c.replyDelayMs, 5);
  EXPECT_EQ(c.dropAfterRequests, 7);
  EXPECT_EQ(c.verbosity, 3);
}

TEST(Options, RefusesBadArguments) {
  // Each case fails for its own reason: a missing value, trailing text, a PIN past UINT32_MAX, an
  // answer with no '=', a code past 255, a two-character code, a value below its range, an unknown
  // option or an empty store path.
  for (std::vector<const char*> args :
       {std::vector<const char*>{"--pin"}, {"--pin", "12x"}, {"--pin", "0x100000000"},
        {"--answer", "113"}, {"--answer", "300=d"}, {"--unknown", "ab"}, {"--delay", "-1"},
        {"--max-attempts", "0"}, {"--bogus"}, {"--store", ""}}) {
    Config c;
    std::string error;
    EXPECT_EQ(parse(args, &c, &error), ParseResult::kError) << args[0];
    EXPECT_FALSE(error.empty());
  }
  Config c;
  std::string error;
  // --help wins even after a valid option.
  EXPECT_EQ(parse({"--pin", "1", "--help"}, &c, &error), ParseResult::kHelp);
}

TEST(Options, DefaultStoreFollowsXdgDataHome) {
  // Both environment variables are saved first and restored at the end, so later tests see the
  // same environment.
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string keep = saved ? saved : "";
  const char* savedHome = std::getenv("HOME");
  std::string keepHome = savedHome ? savedHome : "";
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(defaultStorePath(0x2A), "/data/modhaul/handheld-0000002a.db");
  // A relative XDG_DATA_HOME is ignored, so the path falls back to HOME.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(defaultStorePath(-1), "/home/u/.local/share/modhaul/handheld-ffffffff.db");
  if (saved) setenv("XDG_DATA_HOME", keep.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  if (savedHome) setenv("HOME", keepHome.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace modhaul::handheld
