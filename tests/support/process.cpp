/*
 * Spawns a child with posix_spawn, its stdout and stderr on pipes and its stdin on a pipe or
 * /dev/null. A pump thread then writes the input and drains both outputs into out_ and err_ under
 * mutex_. Readers take the same mutex and sleep on changed_, which the pump signals after each
 * read and once more when both outputs have closed. wait polls waitpid every 5 ms, then lets the
 * pump finish, so status and output are both settled when it returns true.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace modhaul::testing {

namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with the changes applied.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  // The name is what precedes the first '=', or the whole entry without one, so a bare NAME
  // matches NAME=anything.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool changed = false;
    // A change with the same name drops the inherited entry, whether it sets or removes the
    // variable.
    for (const std::string& c : changes) changed |= nameOf(c) == nameOf(entry);
    if (!changed) result.push_back(entry);
  }
  for (const std::string& c : changes) {
    // Bare names are not added; dropping the inherited entry was all they had to do.
    if (c.find('=') != std::string::npos) result.push_back(c);
  }
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  // posix_spawn needs argv and envp ended by a null pointer; the pointers refer into strings,
  // which must outlive the call.
  result.push_back(nullptr);
  return result;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::optional<std::string>& input) {
  // A child that exits before reading its input must not end the test.
  signal(SIGPIPE, SIG_IGN);
  int out[2];
  int err[2];
  int in[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of the child; the dup2 actions give it its own copies on 0, 1
  // and 2 without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  // If no input pipe can be made, the child gets /dev/null and the input is dropped.
  if (input && pipe2(in, O_CLOEXEC) != 0) in[0] = in[1] = -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(env);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(),
                       envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends so the pump sees end of file once the child and anything it
  // spawned close theirs.
  close(out[1]);
  close(err[1]);
  if (in[0] >= 0) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    if (in[1] >= 0) close(in[1]);
    return;
  }
  pid_ = pid;
  outFd_ = out[0];
  errFd_ = err[0];
  inFd_ = in[1];
  if (input) input_ = *input;
  // Non-blocking so a child that stops reading cannot stall the pump; a short write is resumed on
  // the next POLLOUT.
  if (inFd_ >= 0) fcntl(inFd_, F_SETFL, O_NONBLOCK);
  // Started last, since the pump reads the descriptors and input_ without the lock.
  pump_ = std::thread([this] { pump(); });
}

Process::~Process() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    wait(10000);
  }
  if (pump_.joinable()) pump_.join();
  for (int fd : {outFd_, errFd_, inFd_}) {
    if (fd >= 0) close(fd);
  }
}

// Moves the child's output into the buffers (and the input into the child)
// until both output pipes are closed.
void Process::pump() {
  size_t written = 0;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    // poll ignores fd -1, which a closed output gets, as does stdin once the input is done or when
    // there was none.
    pollfd fds[3] = {{outOpen ? outFd_ : -1, POLLIN, 0},
                     {errOpen ? errFd_ : -1, POLLIN, 0},
                     {inFd_, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd_ >= 0 && fds[2].revents != 0) {
      ssize_t n = written < input_.size()
                      ? write(inFd_, input_.data() + written, input_.size() - written)
                      : 0;
      if (n > 0) written += static_cast<size_t>(n);
      // Closing stdin after the last byte gives the child end of file; a write error other than
      // EAGAIN, such as EPIPE from a child that quit, also ends the input.
      if (written >= input_.size() || (n < 0 && errno != EAGAIN)) {
        close(inFd_);
        inFd_ = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  outputDone_ = true;
  changed_.notify_all();
}

bool Process::readLine(std::string* line, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool got = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // A complete unread line, or ended output, wakes the wait.
    return out_.find('\n', lineStart_) != std::string::npos || outputDone_;
  });
  size_t end = out_.find('\n', lineStart_);
  if (!got || end == std::string::npos) return false;
  *line = out_.substr(lineStart_, end - lineStart_);
  // out_ keeps everything, so out() still returns lines already handed out.
  lineStart_ = end + 1;
  return true;
}

bool Process::wait(int timeoutMs) {
  if (pid_ <= 0) return true;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!exited_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Collect what is still in the pipes (a grandchild may hold them open:
  // then give up after a while rather than hang).
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outputDone_; });
  return true;
}

void Process::kill(int signal) {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

std::string Process::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         const std::optional<std::string>& input, int timeoutMs) {
  ProcessResult result;
  Process process(program, args, env, input);
  result.started = process.started();
  if (!result.started) return result;
  // On time-out the child gets SIGKILL and 10 s more to be reaped, so exitCode stays -1 and
  // termSignal becomes 9.
  if (!process.wait(timeoutMs)) {
    result.timedOut = true;
    process.kill();
    process.wait(10000);
  }
  result.exitCode = process.exitCode();
  result.termSignal = process.termSignal();
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace modhaul::testing
