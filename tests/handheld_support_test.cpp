// The process runner that the end-to-end tests stand on: arguments,
// environment changes, standard input, captured output, exit status, lines
// as they come, time-outs and kills.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "tests/support/process.h"

namespace modhaul::testing {
namespace {

// Checks the runner end to end with real children. One shell child covers arguments, an added and
// a removed environment variable, piped input, separate output streams and exit code 3. One cat
// moves a mebibyte each way. One sleeper is read line by line, then ended by SIGTERM, by a
// time-out and by a program that cannot start.
TEST(ProcessRunner, RunsWithArgumentsEnvironmentAndInput) {
  // Set here so that the bare name in the env list can be seen removing it: the child's
  // ${...-unset} then expands to unset.
  setenv("MODHAUL_SUPPORT_GONE", "still here", 1);
  ProcessResult r = runProcess(
      "/bin/sh",
      {"-c", "cat; printf '%s|%s|%s' \"$1\" \"$MODHAUL_SUPPORT_SET\" \"${MODHAUL_SUPPORT_GONE-unset}\"; "
             "echo oops >&2; exit 3",
       "sh", "first arg"},
      {"MODHAUL_SUPPORT_SET=value", "MODHAUL_SUPPORT_GONE"}, std::string("input\n"));
  unsetenv("MODHAUL_SUPPORT_GONE");
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.out, "input\nfirst arg|value|unset");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(ProcessRunner, LargeInputAndOutputDoNotBlock) {
  // One mebibyte is far more than a pipe holds, so input and output must flow at the same time.
  std::string big(1 << 20, 'x');
  ProcessResult r = runProcess("/bin/cat", {}, {}, big);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), big.size());
}

TEST(ProcessRunner, LinesTimeOutsAndKills) {
  Process p("/bin/sh", {"-c", "echo one; echo two; exec sleep 30"});
  ASSERT_TRUE(p.started());
  std::string line;
  ASSERT_TRUE(p.readLine(&line, 10000));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(p.readLine(&line, 10000));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(p.wait(50)) << "still sleeping";
  p.kill(SIGTERM);
  ASSERT_TRUE(p.wait(10000));
  EXPECT_EQ(p.termSignal(), SIGTERM);
  EXPECT_EQ(p.exitCode(), -1);
  EXPECT_FALSE(p.readLine(&line, 100));

  // After 50 ms runProcess kills with the default SIGKILL and marks timedOut.
  ProcessResult r = runProcess("/bin/sleep", {"30"}, {}, std::nullopt, 50);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_FALSE(runProcess("/nonexistent/program", {}).started);
}

}  // namespace
}  // namespace modhaul::testing
