// The fixture of the command-line end-to-end tests (see cli_fixture.h).
#include "tests/cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modhaul::testing {
namespace {

// The tool runs in its own session (so it never finds the terminal of
// whoever runs the tests) and in the work directory.
std::vector<std::string> toolCommand(const std::string& directory, const std::vector<std::string>& args) {
  // setsid -w waits for the tool and exits with its status, so the caller sees the tool's exit
  // code; env -C changes into the work directory before running it.
  std::vector<std::string> command = {"-w", "/usr/bin/env", "-C", directory, MODHAUL_TOOL};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// The sandbox's variables plus a fixed zone and locale, so times such as kBuiltTime and other
// formatted text do not depend on the machine's settings.
std::vector<std::string> toolEnvironment(const EndpointSandbox& sandbox) {
  std::vector<std::string> env = sandbox.environment();
  env.push_back("TZ=UTC");
  env.push_back("LC_ALL=C");
  return env;
}

}  // namespace

// Replays the bytes onto lines with a cursor column: "ab\rX" gives "Xb", "ab\b\bcd" gives "cd",
// and "\b" at column 0 stays put. A line of blanks ends up empty, since find_last_not_of returns
// npos and npos + 1 wraps to 0.
std::string screenText(const std::string& raw) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (char c : raw) {
    std::string& line = lines.back();
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else {
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.resize(column, ' ');
        line += c;
      }
      ++column;
    }
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    line.erase(line.find_last_not_of(' ') + 1);
    text += line;
    if (i + 1 < lines.size()) text += '\n';
  }
  return text;
}

// vasprintf allocates a buffer of exactly the formatted length; a negative count gives an empty
// string.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, args);
  va_end(args);
  std::string result = n >= 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
  std::free(text);
  return result;
}

Handheld& CliEndToEnd::startHandheld(HandheldOptions options) {
  options.program = MODHAUL_HANDHELD;
  // Only a pin left at 0x2A000001 is shifted, by the number of handhelds already started: the
  // second gets 0x2A000002, the third 0x2A000003. A pin set by the caller is kept.
  if (options.pin == 0x2A000001 && !handhelds_.empty()) options.pin += static_cast<int32_t>(handhelds_.size());
  if (options.store.empty()) options.store = ":memory:";
  handhelds_.push_back(std::make_unique<Handheld>(sandbox_, options));
  Handheld& handheld = *handhelds_.back();
  // EXPECT rather than ASSERT: a failed start marks the test failed but still returns the
  // handheld, whose error() tells why.
  EXPECT_TRUE(handheld.start()) << handheld.error();
  return handheld;
}

ToolRun CliEndToEnd::tool(const std::vector<std::string>& args, const std::optional<std::string>& input,
                          int timeoutMs) {
  ProcessResult r =
      runProcess("/usr/bin/setsid", toolCommand(work_.path(), args), toolEnvironment(sandbox_), input, timeoutMs);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut) << "Modhaul did not end";
  // A failed start or a time-out is reported through the expectations and still yields a ToolRun,
  // with status taken from whatever exitCode the run reported.
  return ToolRun{r.timedOut, r.exitCode, r.out, r.err};
}

std::unique_ptr<Process> CliEndToEnd::startTool(const std::vector<std::string>& args) {
  return std::make_unique<Process>("/usr/bin/setsid", toolCommand(work_.path(), args), toolEnvironment(sandbox_));
}

void CliEndToEnd::writeAppAndLibrary() {
  ModuleParams app = module("app", "1.0");
  app.references = {{"netlib", "2.1"}};
  writeModule("netlib.cod", module("netlib", "2.1"));
  writeModule("app.cod", app);
}

std::string CliEndToEnd::writeModule(const std::string& file, const ModuleParams& params) {
  return work_.write(file, buildModule(params));
}

std::string CliEndToEnd::writeArchive(const std::string& file, const std::vector<ModuleParams>& members) {
  return work_.write(file, buildSiblingArchive(members));
}

std::string CliEndToEnd::writeText(const std::string& file, const std::string& text) {
  return work_.write(file, text);
}

ModuleParams CliEndToEnd::module(const std::string& name, const std::string& version) {
  ModuleParams params;
  params.name = name;
  params.version = version;
  return params;
}

TerminalRun::TerminalRun(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& directory, bool asShellJob)
    : asShellJob_(asShellJob) {
  int master = -1;
  // forkpty gives the child a new session with the pseudo-terminal as its controlling terminal and
  // standard streams; on failure pid_ stays -1 and started() is false.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return;
  if (pid == 0) {
    // As a shell on a terminal starts it: the test ignores SIGPIPE for
    // itself, which the tool would inherit.
    ::signal(SIGPIPE, SIG_DFL);
    // putenv keeps the pointer it gets, so each entry is duplicated; entries add to or replace the
    // environment inherited from the test.
    for (const std::string& entry : env) putenv(strdup(entry.c_str()));
    if (chdir(directory.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MODHAUL_TOOL));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (asShellJob) {
      const pid_t job = fork();
      if (job < 0) _exit(127);
      if (job == 0) {
        setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);  // taking the foreground from the background
        tcsetpgrp(STDIN_FILENO, getpid());
        ::signal(SIGTTOU, SIG_DFL);
        execv(MODHAUL_TOOL, argv.data());
        _exit(127);
      }
      // The shell: waits through the job's stops, and ends as it ends.
      int raw = 0;
      // WUNTRACED reports stops too; waiting goes on until the job exits, dies of a signal or
      // waitpid fails.
      while (waitpid(job, &raw, WUNTRACED) == job && WIFSTOPPED(raw)) {
      }
      if (WIFSIGNALED(raw)) {
        ::signal(WTERMSIG(raw), SIG_DFL);
        raise(WTERMSIG(raw));
      }
      _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 127);
    }
    execv(MODHAUL_TOOL, argv.data());
    _exit(127);
  }
  pid_ = pid;
  master_ = master;
  // O_NOCTTY keeps the test process from taking the terminal as its own; this descriptor lets
  // echoOn() and lineModeOn() read the settings after the child is gone.
  slave_ = open(ptsname(master), O_RDWR | O_NOCTTY);
}

TerminalRun::~TerminalRun() {
  // A run whose end wait() never saw is killed and reaped here.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void TerminalRun::readAvailable(int timeoutMs) {
  pollfd p = {master_, POLLIN, 0};
  // At most one read of up to 4096 bytes per call; a time-out or poll error leaves output_ as it
  // was.
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  ssize_t n = read(master_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<size_t>(n));
}

bool TerminalRun::waitFor(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Checked before each read, so text already shown returns at once. Matching uses screen(), where
  // "\r\n" became "\n". The deadline can be overrun by up to one 100 ms poll.
  while (screen().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    readAvailable(100);
  }
  return true;
}

void TerminalRun::type(const std::string& keys) {
  ssize_t n = write(master_, keys.data(), keys.size());
  (void)n;
}

bool TerminalRun::wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_) {
    int raw = 0;
    // Polling with WNOHANG collects output while waiting. status_ stays -1 when a signal ended the
    // child, and termSignal_ stays 0 when it exited.
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      termSignal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    readAvailable(50);
  }
  // Whatever is still buffered on the terminal.
  for (int i = 0; i < 5; ++i) readAvailable(20);
  return true;
}

// In a plain run pid_ is the tool itself. As a shell job, pid_ is the waiting parent, so the
// foreground group gets the signal through a negative pid, with pid_ as the fallback when
// tcgetpgrp fails.
void TerminalRun::signal(int sig) {
  // A job's group is the terminal's foreground one (read from the master).
  const pid_t group = asShellJob_ ? tcgetpgrp(master_) : -1;
  ::kill(group > 0 ? -group : pid_, sig);
}

// Only a "\r" directly before "\n" is dropped: "a\r\nb\rc" becomes "a\nb\rc".
std::string TerminalRun::screen() const {
  std::string text;
  for (size_t i = 0; i < output_.size(); ++i) {
    if (output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n') continue;
    text += output_[i];
  }
  return text;
}

bool TerminalRun::echoOn() const {
  termios t;
  return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Line mode counts as on only with both ICANON and ISIG set; like echoOn(), it reports false when
// tcgetattr fails.
bool TerminalRun::lineModeOn() const {
  termios t;
  return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) != 0 && (t.c_lflag & ISIG) != 0;
}

}  // namespace modhaul::testing
