#include "cli/fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>

#include "api/modhaul.h"
#include "base/shown_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/json_output.h"
#include "cli/output_folder.h"
#include "cli/password.h"

namespace modhaul::cli {
namespace {

struct Child {
  int32_t pin = 0;
  size_t place = 0;              // set (from 1) for a handheld without a PIN read: never started
  pid_t pid = -1;
  bool running = false;          // started, not yet reaped
  int fds[2] = {-1, -1};         // its standard output and error, read ends
  std::string pending[2];        // a line not yet ended
  std::string output;            // all of standard output (--json)
  int status = 0;
  int runs = 0;                  // times started (more than once with --retry)
  int startError = 0;            // errno of a start that failed (no pipes, no process)
  std::chrono::steady_clock::time_point startAfter;  // a retry waits until then
};

// A run that could not reach its handheld changed nothing on it; with
// --retry it starts again this much later.
constexpr std::chrono::seconds kRetryDelay{1};
constexpr int kUnreachedStatus = LOADER_UNABLE_TO_OPEN_PORT;

// Ctrl-C, kill and a closed terminal stop the run as a whole. The parent
// catches the first such signal: it starts no more children, passes the
// signal on to the running ones (Ctrl-C reached them already; kill did
// not), passes on what they still write, and ends with the summary, in
// which the handhelds never started count as failed with
// LOADER_CANCELLED, and then by the signal itself unless every handheld
// succeeded (eventlog --follow ends so). A second signal ends the parent at
// once, and its children with it.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[sizeof kStopSignals / sizeof kStopSignals[0]];
volatile sig_atomic_t g_stopSignal = 0;
int g_wake[2] = {-1, -1};  // the handler writes a byte to [1]; pump() watches [0]

// Standard output has lost its reader: the runs' standard output pipes are
// closed, so that each run meets the lost reader as a run with -p would (a
// write ends it by SIGPIPE, or fails when SIGPIPE is ignored; eventlog
// --follow ends without one; a run that writes no results goes on), and
// the parent passes on only what they write to standard error.
bool g_resultsLost = false;
// Whether pump() watches standard output for a lost reader: not once it
// has, nor when poll() cannot watch the descriptor.
bool g_resultsWatched = true;

void restoreStopSignals() {
  if (g_wake[0] < 0) return;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

// Puts the dispositions back at once: also while the parent is held in a
// write to a full standard output, the second signal ends it.
void onStopSignal(int sig) {
  const int saved = errno;
  if (g_stopSignal == 0) g_stopSignal = sig;
  restoreStopSignals();
  const ssize_t written = write(g_wake[1], "", 1);  // a full pipe already wakes
  (void)written;
  errno = saved;
}

// Without a pipe to wake the parent, the signals keep their default. A
// second call changes nothing.
void catchStopSignals() {
  if (g_wake[0] >= 0) return;
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake[0] = g_wake[1] = -1;
    return;
  }
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;  // a write to a full pipe goes on
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    sigaction(kStopSignals[i], &action, &g_previous[i]);
    // One the process was started to ignore (nohup's SIGHUP) stays ignored.
    if (g_previous[i].sa_handler == SIG_IGN) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  }
}

// Whether the tool's standard output and error are terminals, asked once
// (in a child, before its pipes take their place).
struct Terminals {
  bool out;
  bool err;
};
const Terminals& terminals() {
  static const Terminals known{isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
  return known;
}

// Writes a run's `line` to `stream`, as a terminal may show it when the
// stream is one. The runs defuse the handheld's text themselves, but the
// lines the library prints on its own (the names of a JAD load) know only
// the run's pipe. The runs' own output uses carriage returns, backspaces and
// tabs (progress, columns); no other control character of a line is meant
// for a terminal.
void passLine(const std::string& line, std::FILE* stream) {
  const bool terminal = stream == stdout ? terminals().out : terminals().err;
  const std::string shown = terminal ? defuseControls(line, "\r\b\t\n") : line;
  std::fwrite(shown.data(), 1, shown.size(), stream);
}

// Writes each ended line of `text` to `stream` with `prefix` in front,
// keeping an unended rest in *pending (the rest too when `last`).
void passLines(std::string* pending, const std::string& prefix, std::FILE* stream, bool last) {
  size_t start = 0;
  for (size_t end; (end = pending->find('\n', start)) != std::string::npos; start = end + 1) {
    passLine(prefix + pending->substr(start, end + 1 - start), stream);
  }
  pending->erase(0, start);
  if (last && !pending->empty()) {
    passLine(prefix + *pending + "\n", stream);
    pending->clear();
  }
  std::fflush(stream);
}

// Forks the child of one handheld. Returns true in the child; in the
// parent, child->running tells whether it started.
bool startChild(Child* child) {
  int out[2];
  int err[2];
  // A child that cannot be started (no pipes, no process) is a failed one,
  // never one that succeeded without running.
  if (pipe2(out, O_CLOEXEC) != 0) {
    child->startError = errno;
    child->status = LOADER_OUT_OF_MEMORY;
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    child->startError = errno;
    close(out[0]);
    close(out[1]);
    child->status = LOADER_OUT_OF_MEMORY;
    return false;
  }
  std::fflush(nullptr);
  const pid_t parent = getpid();
  // A stop signal waits until the child has the dispositions it started
  // with: caught by the parent's handler, it would not end the child.
  sigset_t stopSet;
  sigset_t mask;
  sigemptyset(&stopSet);
  for (int sig : kStopSignals) sigaddset(&stopSet, sig);
  sigprocmask(SIG_BLOCK, &stopSet, &mask);
  child->pid = fork();
  child->startError = child->pid < 0 ? errno : 0;
  if (child->pid == 0) {
    restoreStopSignals();
    for (int fd : g_wake) {
      if (fd >= 0) close(fd);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // A run ends with the parent, however the parent ends: one left behind
    // would go on unseen (eventlog --follow for ever). SIGTERM lets a
    // following run stop as Ctrl-C does; any other run ends at once, as a
    // killed Modhaul does.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);  // the parent ended before the call

    // Text from the handheld is defused in the child where the parent's
    // streams are terminals, as a run with -p would show it.
    showAsOn(terminals().out, terminals().err);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDIN_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1], null}) {
      if (fd > STDERR_FILENO) close(fd);
    }
    return true;
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  close(out[1]);
  close(err[1]);
  if (g_resultsLost) {
    close(out[0]);
    out[0] = -1;
  }
  child->fds[0] = out[0];
  child->fds[1] = err[0];
  if (child->pid < 0) {
    if (out[0] >= 0) close(out[0]);
    close(err[0]);
    child->fds[0] = child->fds[1] = -1;
    child->status = LOADER_OUT_OF_MEMORY;
  } else {
    child->running = true;
  }
  return false;
}

// Takes what came on pipe k of a child (n bytes, n <= 0 at its end) and
// passes on its ended lines with the child's PIN in front; --json keeps
// standard output whole instead. An ended pipe is closed and set to -1.
void take(Child* child, int k, const char* data, ssize_t n, bool json) {
  const bool ended = n <= 0;
  if (k == 0 && json) {
    if (!ended) child->output.append(data, static_cast<size_t>(n));
  } else {
    if (!ended) child->pending[k].append(data, static_cast<size_t>(n));
    passLines(&child->pending[k], pinText(child->pin) + ": ", k == 0 ? stdout : stderr, ended);
  }
  if (ended) {
    close(child->fds[k]);
    child->fds[k] = -1;
  }
}

// Standard output has lost its reader: the runs' standard output pipes
// are closed (g_resultsLost).
void loseResults(std::vector<Child>& children) {
  g_resultsLost = true;
  for (Child& child : children) {
    if (child.fds[0] < 0) continue;
    close(child.fds[0]);
    child.fds[0] = -1;
    child.pending[0].clear();
  }
}

// Waits until a pipe of a running child can be read or has ended, a stop
// signal came, standard output lost its reader or timeoutMs passed
// (negative: no limit), and takes what came. Should poll itself fail (not
// merely be interrupted), every pipe is ended, so that the children can
// still be reaped and the next started.
void pump(std::vector<Child>& children, bool json, int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<std::pair<size_t, int>> owners;
  for (size_t i = 0; i < children.size(); ++i) {
    for (int k = 0; k < 2; ++k) {
      if (children[i].fds[k] < 0) continue;
      fds.push_back({children[i].fds[k], POLLIN, 0});
      owners.emplace_back(i, k);
    }
  }
  if (fds.empty() && timeoutMs < 0) return;
  const size_t pipes = fds.size();
  const size_t wake = g_wake[0] >= 0 ? fds.size() : SIZE_MAX;
  if (g_wake[0] >= 0) fds.push_back({g_wake[0], POLLIN, 0});
  const size_t results = g_resultsWatched ? fds.size() : SIZE_MAX;
  if (g_resultsWatched) fds.push_back({STDOUT_FILENO, 0, 0});
  const bool failed = poll(fds.data(), fds.size(), timeoutMs) < 0;
  if (failed && errno == EINTR) return;
  if (!failed && wake != SIZE_MAX && fds[wake].revents != 0) {
    char bytes[64];
    while (read(g_wake[0], bytes, sizeof bytes) > 0) {
    }
  }
  if (!failed && results != SIZE_MAX && fds[results].revents != 0) {
    g_resultsWatched = false;
    if (lostResultsReader(fds[results].revents)) {
      loseResults(children);
      return;
    }
  }
  for (size_t j = 0; j < pipes; ++j) {
    Child& child = children[owners[j].first];
    const int k = owners[j].second;
    if (failed) {
      take(&child, k, nullptr, 0, json);
      continue;
    }
    if (fds[j].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[j].fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    take(&child, k, buffer, n, json);
  }
}

// Whether a start failed for want of what running children hold
// (descriptors, processes, memory), so that it may succeed once one ends.
bool lacksRoom(int error) { return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM; }

void reap(Child* child) {
  if (child->pid <= 0) return;
  int raw = 0;
  while (waitpid(child->pid, &raw, 0) < 0) {
    if (errno != EINTR) {
      child->status = LOADER_UNKNOWN_DEVICE_STATUS;
      return;
    }
  }
  child->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}

}  // namespace

std::string fleetLabel(const FleetResult& result) {
  return result.place != 0 ? "handheld " + std::to_string(result.place) : pinText(result.pin);
}

std::string fleetSummary(const std::vector<FleetResult>& results) {
  size_t failed = 0;
  std::string failures;
  for (const FleetResult& r : results) {
    if (r.status == 0) continue;
    ++failed;
    failures += failures.empty() ? " (" : ", ";
    failures += fleetLabel(r) + ": status " + std::to_string(r.status);
  }
  if (!failures.empty()) failures += ")";
  return std::to_string(results.size()) + (results.size() == 1 ? " handheld: " : " handhelds: ") +
         std::to_string(results.size() - failed) + " succeeded, " + std::to_string(failed) + " failed" + failures +
         "\n";
}

void refuseFleetMistakes(const char* command, const Options& options, const LongOptions& longOptions) {
  const char* option = perHandheldOption(longOptions);
  const bool listed = longOptions.pinsGiven;
  // Commands that never connect have nothing to run per handheld.
  if (!commandConnects(command)) {
    statusOut("Error: %s runs commands that connect to a handheld; %s does not\n", option, command);
    endProcess(kUsageStatus);
  }
  if (listed && longOptions.all) {
    statusOut("Error: give --all or --pins, not both\n");
    endProcess(kUsageStatus);
  }
  if (options.pinGiven) {
    statusOut(listed ? "Error: --pins names the handhelds; leave out -p\n"
                     : "Error: --all runs on every attached handheld; leave out -p\n");
    endProcess(kUsageStatus);
  }
}

void runFleet(const char* command, Options* options, LongOptions* longOptions) {
  const char* option = perHandheldOption(*longOptions);
  const bool listed = longOptions->pinsGiven;
  // --pins runs on the handhelds named, attached or not: each child connects
  // to its own (waiting for it with --wait) and fails on its own line when
  // it is not there.
  // --all runs on the handhelds it can read a PIN from; one that does not
  // answer (a frozen handheld) counts as failed instead of failing the
  // listing, and so the run on every other one.
  std::vector<int32_t> pins = longOptions->pins;
  std::vector<int32_t> statuses(pins.size(), LOADER_OK);
  // A stop during the wait ends it at once; one during the listing (which
  // may wait for a silent handheld) ends the run after it, with the summary.
  if (!listed) {
    waitIfAsked(*options, *longOptions);
    catchStopSignals();
    listAttachedPins(&pins, &statuses);
  }
  // Nothing to run: the error, then the end by a stop signal that came.
  auto giveUp = [](int status) {
    restoreStopSignals();
    if (g_stopSignal != 0) endProcessBySignal(status, g_stopSignal);
    endProcess(status);
  };
  // --pins may name none (a file of none): nothing to do, and no failure.
  if (pins.empty() && !listed) {
    statusOut("Error: %s\n", statusText(LOADER_UNABLE_TO_OPEN_PORT));
    explainConnectFailure(*options);
    giveUp(LOADER_UNABLE_TO_OPEN_PORT);
  }
  // Run on several handhelds into one folder, each run would overwrite the
  // others' files, and all would report success; --into gives each its own.
  if (pins.size() > 1 && writesNamedFiles(command) && longOptions->into.empty()) {
    statusOut("Error: %s would write the files of every handheld under the same names; give --into=DIR for a "
              "folder each, or run %s with -p for each\n",
              option, command);
    giveUp(kUsageStatus);
  }
  // Children start in enum order (--pins: its order), at most `jobs` at a time; each one that
  // ends (its pipes closed, itself reaped) makes room for the next. The
  // parent holds the pipes of the running children only.
  std::vector<Child> children(pins.size());
  for (size_t i = 0; i < pins.size(); ++i) {
    children[i].pin = pins[i];
    // A run by PIN 0 would go to whichever handheld is listed first.
    if (statuses[i] == LOADER_OK && pins[i] != 0) continue;
    children[i].place = i + 1;
    children[i].status = LOADER_UNABLE_TO_OPEN_PORT;
    const std::string label = fleetLabel({children[i].pin, children[i].status, children[i].place});
    if (statuses[i] != LOADER_OK) {
      statusOut("%s: Error: its PIN cannot be read (%s); left out\n", label.c_str(), statusText(statuses[i]));
    } else {
      statusOut("%s: Error: it reports no PIN; left out\n", label.c_str());
    }
  }
  // A child that cannot start for want of descriptors or processes while
  // others run waits for one of them to end, and the runs at once stay as
  // few from then on: a large --jobs under a low limit (ulimit -n) runs
  // every handheld, as a smaller one would, instead of failing the rest.
  size_t jobs = static_cast<size_t>(longOptions->jobs < 1 ? 1 : longOptions->jobs);
  // Children to start, in order; a retry goes to the back.
  std::deque<size_t> queue;
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].place == 0) queue.push_back(i);
  }
  const int retries = longOptions->retries;
  size_t running = 0;
  bool wiped = false;
  int stopSignal = 0;
  catchStopSignals();
  // Started with SIGCHLD ignored (a supervisor's leftover), the parent would
  // see its children reaped for it and learn nothing of how they ended.
  signal(SIGCHLD, SIG_DFL);
  for (;;) {
    if (g_stopSignal != 0 && stopSignal == 0) {
      stopSignal = g_stopSignal;
      for (const Child& child : children) {
        if (child.running) kill(child.pid, stopSignal);
      }
    }
    // A stop that comes while this batch starts leaves the rest unstarted.
    while (stopSignal == 0 && g_stopSignal == 0 && running < jobs && !queue.empty() &&
           children[queue.front()].startAfter <= std::chrono::steady_clock::now()) {
      Child& child = children[queue.front()];
      queue.pop_front();
      ++child.runs;
      child.output.clear();
      const int lastStatus = child.status;
      if (startChild(&child)) {
        options->pin = child.pin;
        options->pinGiven = true;
        longOptions->fleetChild = true;
        longOptions->wait = listed && longOptions->wait;
        longOptions->all = false;
        longOptions->jobsGiven = false;
        longOptions->retries = 0;
        // The other running children's pipes are closed on exec only; close
        // them now.
        for (const Child& other : children) {
          if (!other.running) continue;
          for (int fd : other.fds) {
            if (fd >= 0) close(fd);
          }
        }
        return;
      }
      if (child.running) {
        ++running;
      } else if (running > 0 && lacksRoom(child.startError)) {
        --child.runs;
        child.status = lastStatus;
        queue.push_front(static_cast<size_t>(&child - children.data()));
        jobs = running;
        // Said each time the number falls: runs that never end (a follow) keep
        // the rest waiting.
        statusOut("Note: %zu handheld%s at once at most (%s); the others wait for a free place\n", jobs,
                  jobs == 1 ? "" : "s", std::strerror(child.startError));
      } else {
        statusOut("%s: Error: its run could not be started (%s)\n", pinText(child.pin).c_str(),
                  std::strerror(child.startError));
      }
    }
    // With every child started and none to start again (or none to come),
    // their own copies of the -w password are all that is needed.
    bool mayRetry = false;
    for (const Child& child : children) mayRetry |= child.running && child.runs <= retries;
    if (((queue.empty() && !mayRetry) || stopSignal != 0) && !wiped) {
      wipePasswords();
      wiped = true;
    }
    // All started (a free place would have started one) and ended.
    if (running == 0 && (queue.empty() || stopSignal != 0)) break;
    int timeoutMs = -1;
    if (running < jobs && !queue.empty()) {
      const auto wait = children[queue.front()].startAfter - std::chrono::steady_clock::now();
      timeoutMs = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    pump(children, longOptions->json, timeoutMs);
    for (size_t i = 0; i < children.size(); ++i) {
      Child& child = children[i];
      if (!child.running || child.fds[0] >= 0 || child.fds[1] >= 0) continue;
      reap(&child);
      child.running = false;
      --running;
      if (child.status != kUnreachedStatus || child.runs > retries || g_stopSignal != 0) continue;
      statusOut("%s: Trying again in %d s (retry %d of %d)\n", pinText(child.pin).c_str(),
                static_cast<int>(kRetryDelay.count()), child.runs, retries);
      child.startAfter = std::chrono::steady_clock::now() + kRetryDelay;
      queue.push_back(i);
    }
  }
  // Writing the results, the parent ends on a signal as any process does.
  restoreStopSignals();
  // Never started: cancelled. A retry not started keeps its last run's status.
  for (size_t i : queue) {
    if (children[i].runs == 0) children[i].status = LOADER_CANCELLED;
  }
  std::vector<FleetResult> results;
  int exitStatus = 0;
  Json entries = Json::array();
  for (const Child& child : children) {
    results.push_back({child.pin, child.status, child.place});
    if (exitStatus == 0) exitStatus = child.status;
    if (longOptions->json) {
      Json entry{{"pin", child.place != 0 ? Json() : Json(pinText(child.pin))}, {"status", child.status}};
      if (retries > 0) entry["runs"] = child.runs;
      // A run that wrote nothing (never started, say) has no document to
      // parse: its result is null without a parse that fails.
      Json result = child.output.empty() ? Json() : Json::parse(child.output, nullptr, false);
      entry["result"] = result.is_discarded() ? Json() : result;
      entries.push_back(entry);
    }
  }
  statusOut("%s", fleetSummary(results).c_str());
  if (longOptions->json) {
    startJson(command);
    jsonDocument()["handhelds"] = entries;
  }
  if (stopSignal != 0 && exitStatus != 0) endProcessBySignal(exitStatus, stopSignal);
  endProcess(exitStatus);
}

}  // namespace modhaul::cli
