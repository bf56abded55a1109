// Test support: runs a program as a child process with chosen arguments and
// environment, captures its standard output and error, optionally feeds its
// standard input, and waits for it with a time-out (so a hanging program
// fails the test instead of hanging it).
//
//   Process tool(MODHAUL_TOOL, {"deviceinfo"}, {"XDG_RUNTIME_DIR=/tmp/x"});
//   ASSERT_TRUE(tool.wait(30000));
//   EXPECT_EQ(tool.exitCode(), 0);
//   EXPECT_NE(tool.out().find("PIN:"), std::string::npos);
//
// Or in one call: ProcessResult r = runProcess(program, args, env);
#ifndef MODHAUL_TESTS_SUPPORT_PROCESS_H_
#define MODHAUL_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace modhaul::testing {

class Process {
 public:
  // Starts `program` with `args` (argv[0] is the program itself). `env`
  // entries "NAME=value" are added to (or replace in) this process's
  // environment; an entry "NAME" without '=' removes NAME. With `input`,
  // its bytes are written to the child's standard input, which is then
  // closed; without it the child's standard input is /dev/null. started()
  // is false when the program could not be run.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {},
          const std::optional<std::string>& input = std::nullopt);
  // Kills a child that still runs (SIGKILL) and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until standard output holds a whole line not handed out before
  // and returns it (without the line end); false on time-out or when the
  // output ends first.
  bool readLine(std::string* line, int timeoutMs);

  // Waits for the child to end; false when it still runs after timeoutMs.
  bool wait(int timeoutMs);
  // Sends a signal (SIGKILL by default) to a running child.
  void kill(int signal = 9);

  bool exited() const { return exited_; }
  // Exit status, or -1 when the child has not ended normally.
  int exitCode() const { return exitCode_; }
  // The signal that ended the child, or 0.
  int termSignal() const { return termSignal_; }

  // Everything captured so far.
  std::string out() const;
  std::string err() const;

 private:
  void pump();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  std::string input_;
  bool exited_ = false;
  int exitCode_ = -1;
  int termSignal_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  size_t lineStart_ = 0;
  bool outputDone_ = false;
  std::thread pump_;
};

struct ProcessResult {
  bool started = false;
  bool timedOut = false;  // the child was killed after timeoutMs
  int exitCode = -1;
  int termSignal = 0;
  std::string out;
  std::string err;
};

// Runs a program to its end (killing it after timeoutMs) and returns what
// it did.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         const std::optional<std::string>& input = std::nullopt,
                         int timeoutMs = 60000);

}  // namespace modhaul::testing

#endif  // MODHAUL_TESTS_SUPPORT_PROCESS_H_
