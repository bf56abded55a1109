#include "cli/event_follow.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "api/modhaul.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/event_log.h"
#include "cli/json_output.h"
#include "cli/password.h"

namespace modhaul::cli {
namespace {

constexpr int kPollIntervalMs = 1000;
constexpr uint32_t kEntrySize = 2048;

// Seconds that a stopped follow has to finish the poll it is in and write
// its last lines. A poll held up by a handheld that stopped answering would
// otherwise keep it for as long as the handheld stays silent (the wait for
// a reply goes on through signals).
constexpr unsigned kStopGraceSeconds = 3;

// The stop signal that came first, or 0.
volatile sig_atomic_t g_stop = 0;

// The first stop signal asks the loop to end after its poll and starts the
// grace time; further ones change nothing (under --all the parent passes
// Ctrl-C on to a run that the terminal has already sent it to).
void onStopSignal(int sig) {
  if (g_stop != 0) return;
  g_stop = sig;
  alarm(kStopGraceSeconds);
}

// The grace time is over: the process ends by the stop signal, as one
// without a handler would have at once. While the password prompt holds the
// terminal (the first connect, which a stop signal does not cut short), the
// prompt's handler has the signal: it puts the terminal back and then ends
// the process by it. The signal is blocked here, so it arrives once this
// handler has returned.
void onGraceOver(int) {
  const int sig = g_stop;
  if (sig == 0) return;  // not the grace time's alarm
  struct sigaction current = {};
  if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == onStopSignal) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
  }
  raise(sig);
}

// A stop signal the process was started to ignore stays ignored, as it
// does for every other command: a follow that a script started in the
// background (where the shell ignores SIGINT) is not stopped by the
// Ctrl-C meant for the script's foreground.
void catchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  // SIGHUP too (a closed terminal, a session that ends): output that goes
  // to a file still gets its last lines.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous = {};
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  action.sa_handler = onGraceOver;
  sigaction(SIGALRM, &action, nullptr);
}

// The whole log, or the status of the request that failed.
LoaderStatus readLog(std::vector<std::string>* entries) {
  int32_t count = 0;
  if (LoaderStatus status = loaderGetEventLogSize(&count); status != LOADER_OK) return status;
  auto entry = std::make_unique<char[]>(kEntrySize);
  entries->clear();
  count = eventLogEntriesToRead(count);
  for (int32_t i = 0; i < count; ++i) {
    entry[0] = '\0';
    LoaderStatus status = loaderGetEventLogEntry(i, entry.get(), kEntrySize);
    if (status != LOADER_OK) return status;
    entries->emplace_back(entry.get(), strnlen(entry.get(), kEntrySize));
  }
  return LOADER_OK;
}

// Later polls connect without the connect and disconnect lines; a handheld
// that is busy or gone is tried again at the next poll. A failure is
// reported once, when it differs from the last one.
bool connectQuietly(LoaderStatus* lastFailure) {
  const Options& options = globalOptions();
  // No one is asked for a password between polls: -w is offered again.
  LoaderStatus status = loaderConnect(options.connectionType, options.pinGiven ? options.pin : 0, options.speed,
                                      commandLinePasswordOnly);
  if (status == LOADER_OK) status = loaderDebugMode(options.debugMode);
  if (status != LOADER_OK && status != *lastFailure) {
    statusOut("eventlog --follow: %s; trying again\n", statusText(status));
  }
  *lastFailure = status;
  return status == LOADER_OK;
}

// The wait ends early when standard output loses its reader (the reader
// of `| head -3` has what it wanted): the run ends then, as its next write
// would, instead of following for ever unread.
void sleepUntilNextPoll() {
  if (!g_stop && waitForLostResults(kPollIntervalMs)) endForLostResults();
}

// Whether the newest entry of a poll's read records that poll's own
// connect: the virtual handheld logs every connect, and nothing else can log
// between a poll's connect and its read, which hold the channel.
bool isOwnConnectRecord(const std::string& entry) {
  constexpr std::string_view kConnected = " desktop connected";
  return entry.starts_with("LOADER ") && entry.ends_with(kConnected);
}

}  // namespace

size_t seenOverlap(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  if (before.empty() || now.empty()) return 0;
  // Knuth-Morris-Pratt over entries: fallback[i] is the length of the
  // longest proper prefix of now[0..i] that also ends it. Trying each
  // overlap length in turn would cost |before| x |now| comparisons for a
  // log of repeated entries: minutes a poll for a full log.
  std::vector<size_t> fallback(now.size(), 0);
  for (size_t i = 1, k = 0; i < now.size(); ++i) {
    while (k > 0 && now[i] != now[k]) k = fallback[k - 1];
    if (now[i] == now[k]) ++k;
    fallback[i] = k;
  }
  // Through `before`, `matched` counts the entries of `now` that the part
  // read so far ends with.
  size_t matched = 0;
  for (const std::string& entry : before) {
    if (matched == now.size()) matched = fallback[matched - 1];
    while (matched > 0 && entry != now[matched]) matched = fallback[matched - 1];
    if (entry == now[matched]) ++matched;
  }
  return matched;
}

void followEventLog() {
  if (jsonMode()) startJsonLines();
  catchStopSignals();
  keepCommandLinePassword(true);
  std::vector<std::string> seen;
  std::vector<std::string> now;
  bool first = true;
  LoaderStatus lastFailure = LOADER_OK;
  while (!g_stop) {
    if (first) {
      connectDevice();  // the first connect reports as any command's does
    } else if (!connectQuietly(&lastFailure)) {
      loaderDisconnect(0);
      sleepUntilNextPoll();
      continue;
    }
    LoaderStatus status = readLog(&now);
    if (first) {
      // A first read that fails ends the run as plain eventlog would.
      if (status != LOADER_OK) requireSuccess(status);
      disconnectDevice();
    } else {
      loaderDisconnect(0);
    }
    if (status == LOADER_OK) {
      // After the first read, the poll's own connect record is not news:
      // printed, it would fill the output with a line a second.
      size_t shown = now.size();
      if (!first && !now.empty() && isOwnConnectRecord(now.back())) --shown;
      for (size_t i = seenOverlap(seen, now); i < shown; ++i) {
        if (jsonMode()) jsonLine(eventLogJson(now[i]));
        consoleOut("%s", formatEventLogEntry(shownText(now[i])).c_str());
      }
      std::fflush(stdout);
      flushDocument();
      // Entries that could not be written (a full disk, a pipe without
      // reader while SIGPIPE is ignored) end the run with the status that
      // says so, not a follow that loses every entry.
      if (resultsFailed()) endProcess(LOADER_OK);
      seen.swap(now);
    }
    first = false;
    sleepUntilNextPoll();
  }
  keepCommandLinePassword(false);
  endProcess(0);
}

}  // namespace modhaul::cli
