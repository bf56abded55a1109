#include "cli/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/shown_text.h"
#include "cli/terminal.h"

namespace modhaul::cli {
namespace {

bool g_quiet = false;
std::FILE* g_out = nullptr;  // null: stdout
std::FILE* g_err = nullptr;  // null: stderr
int32_t g_progressLength = 0;
// Progress reports not yet written, and when reports were last written. A
// transfer reports every piece (thousands a second); they are written at
// most every g_progressEvery (the first of an item at once) and before
// anything else goes out, so the bytes and their order are those of one
// write per report.
std::string g_progressPending;
std::chrono::steady_clock::time_point g_progressWritten;
// The item's first report goes out at once. A flag, not a zero time: the
// steady clock counts from boot, so a machine up for less than the interval
// would hold the first report too.
bool g_progressFirst = false;
std::chrono::milliseconds g_progressEvery{20};
constexpr size_t kProgressMost = 8192;  // bytes held at most
int32_t g_bytesTransferred = 0;
LoaderStatus g_firstFailure = LOADER_OK;
bool g_resultsOff = false;
ExitHook g_exitHook = nullptr;
ItemHook g_itemHook = nullptr;

std::FILE* outStream() { return g_out ? g_out : stdout; }
std::FILE* errStream() { return g_err ? g_err : stderr; }

// Whether each stream is a terminal (-1: not asked yet), asked once: a
// listing shows outside text on every line. Reset when a stream changes.
int g_outTerminal = -1;
int g_errTerminal = -1;

bool onTerminal(std::FILE* stream, int* known) {
  if (*known < 0) *known = ::isatty(::fileno(stream)) == 1 ? 1 : 0;
  return *known == 1;
}

void flushProgress() {
  if (g_progressPending.empty()) return;
  std::fwrite(g_progressPending.data(), 1, g_progressPending.size(), errStream());
  g_progressPending.clear();
  g_progressWritten = std::chrono::steady_clock::now();
}

int writeFormatted(std::FILE* stream, const char* format, va_list args) {
  flushProgress();
  int n = std::vfprintf(stream, format, args);
  return n < 0 ? 0 : n;
}

const char* const kUsage =
    "Usage: Modhaul [-p<pin>] [-d0|-d1] [-w<password>] [-q] <command>\n"
    "\n"
    "-p<pin>      Specifies the handheld PIN (hex pin prefix '0x')\n"
    "-d0          Disables VM debug mode\n"
    "-d1          Enables VM debug mode\n"
    "-w<password> Connects using the specified password\n"
    "-q           Quiet mode\n"
    "\n"
    "<command> is one of\n"
    "\n"
    "  dir [-d] [-s] [-1]\n"
    "    Lists modules on the handheld\n"
    "      -d     Display dependency information\n"
    "      -s     Display siblings\n"
    "      -1     Single column output\n"
    "\n"
    "  deviceinfo\n"
    "    Provides information on the handheld\n"
    "\n"
    "  load <.cod file> ...\n"
    "    Loads modules onto the handheld\n"
    "\n"
    "  load <.jad file>\n"
    "    Load modules described by JAD onto the handheld\n"
    "\n"
    "  load @<manifest> ...\n"
    "    Loads all modules named in <manifest> onto the handheld\n"
    "\n"
    "  save { <module> ... | -g <group> }\n"
    "    Retrieves modules from the handheld\n"
    "      -g     Retrieves all modules in a specified group\n"
    "\n"
    "  info [-d] [-s] [-v] <.cod file> ...\n"
    "    Provides information on the specified modules\n"
    "      -d     Display dependency information\n"
    "      -s     Display sibling information\n"
    "      -v     Display verbose module information\n"
    "\n"
    "  wipe [-a|-f]\n"
    "    Wipes the handheld\n"
    "      -a     Wipe applications only\n"
    "      -f     Wipe filesystem only\n"
    "\n"
    "  erase [-f] { <module> ... | -g <group> }\n"
    "    Erases modules on the handheld\n"
    "      -f     Force erase of in-use modules\n"
    "      -g     Erases all modules in a specified group\n"
    "\n"
    "  debugmode\n"
    "    Enables VM debug mode\n"
    "\n"
    "  eventlog\n"
    "    Retrives the handheld event log\n"
    "\n"
    "  cleareventlog\n"
    "    Clears the handheld event log\n"
    "\n"
    "  settime\n"
    "    Sets the time on the handheld to the current time\n"
    "\n"
    "  radio on|off\n"
    "    Turns the handheld's radio on or off\n"
    "\n"
    "  enum\n"
    "    Enumerates all USB handhelds\n"
    "\n"
    "  siblinginfo <.cod file> ...\n"
    "    Provides sibling information on the specified modules\n"
    "\n"
    "  screenshot [active|primary|auxiliary] <.bmp file>\n"
    "    Retreives the current contents of the specified screen\n"
    "    and saves it as a BMP file. If the screen is not\n"
    "    specified, the default is \"active\".\n"
    "\n"
    "  logstacktraces\n"
    "    Dumps the stack traces for all threads to the event log\n"
    "\n"
    "  resettofactory\n"
    "    Reset IT policy to factory settings\n"
    "    (Wipes all user data)\n"
    "\n"
    "  recoverflash <size in bytes>\n"
    "    Attempts to recover the specified amount of flash\n";

// Fixed texts of the status codes; null where a code has none.

}  // namespace

void setQuietMode(bool quiet) { g_quiet = quiet; }
void setProgressInterval(std::chrono::milliseconds interval) { g_progressEvery = interval; }
bool quietMode() { return g_quiet; }

void setResultsOff(bool off) { g_resultsOff = off; }
void setExitHook(ExitHook hook) { g_exitHook = hook; }
void setItemHook(ItemHook hook) { g_itemHook = hook; }

int documentOut(const std::string& text) {
  flushProgress();
  return std::fwrite(text.data(), 1, text.size(), outStream()) == text.size() ? static_cast<int>(text.size()) : 0;
}

void flushDocument() { std::fflush(outStream()); }

bool lostResultsReader(short revents) {
  if ((revents & POLLERR) != 0) return true;
  // A terminal that hangs up sends SIGHUP, which stops the run as it
  // should; its POLLHUP is left to that.
  return (revents & POLLHUP) != 0 && !onTerminal(outStream(), &g_outTerminal);
}

bool waitForLostResults(int timeoutMs) {
  pollfd watch{::fileno(outStream()), 0, 0};
  if (::poll(&watch, 1, timeoutMs) <= 0) return false;  // the time passed, or a signal came
  if (lostResultsReader(watch.revents)) return true;
  // Not a descriptor poll() can watch: the whole wait, so that a caller's
  // loop never spins.
  ::poll(nullptr, 0, timeoutMs);
  return false;
}

bool resultsFailed() { return std::ferror(outStream()) != 0; }

void reserveStandardOutput() {
  if (g_out != nullptr) return;  // reserved already, or redirected by a test
  std::fflush(stdout);
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return;
  std::FILE* document = ::fdopen(copy, "w");
  if (document == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (document != nullptr) std::fclose(document);
    else ::close(copy);
    return;
  }
  g_out = document;
  g_outTerminal = -1;
}

void setConsoleStreams(std::FILE* out, std::FILE* err) {
  g_out = out;
  g_err = err;
  g_outTerminal = -1;
  g_errTerminal = -1;
}

void showAsOn(bool outTerminal, bool errTerminal) {
  g_outTerminal = outTerminal ? 1 : 0;
  g_errTerminal = errTerminal ? 1 : 0;
}

int consoleOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = g_quiet || g_resultsOff ? 0 : writeFormatted(outStream(), format, args);
  va_end(args);
  return n;
}

int statusOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = g_quiet ? 0 : writeFormatted(errStream(), format, args);
  va_end(args);
  return n;
}

int plainOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = g_resultsOff ? 0 : writeFormatted(outStream(), format, args);
  va_end(args);
  return n;
}

std::string shownText(std::string_view text) { return shownOn(onTerminal(outStream(), &g_outTerminal), text); }
std::string shownStatusText(std::string_view text) { return shownOn(onTerminal(errStream(), &g_errTerminal), text); }

std::string shownText(const char* text) { return shownText(std::string_view(text ? text : "(null)")); }

namespace {

// endProcess up to the exit: the status it ends with.
int finishProcess(int status) {
  if (status == 0) status = g_firstFailure;
  flushProgress();
  if (ExitHook hook = std::exchange(g_exitHook, nullptr)) hook(&status);
  // Results that never reached standard output (a full disk, a closed file)
  // must not end as a success.
  if ((std::fflush(outStream()) != 0 || std::ferror(outStream())) && status == 0) {
    statusOut("Error: %s\n", "unable to write standard output");
    status = kOutputFailedStatus;
  }
  std::fflush(errStream());
  std::fflush(nullptr);
  restoreTerminal();
  return status;
}

}  // namespace

void endProcess(int status) {
  status = finishProcess(status);
  // _Exit: library threads may still be running; no static destructors.
  std::_Exit(status);
}

void endProcessBySignal(int status, int signal) {
  status = finishProcess(status);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(status);  // a signal whose default is not to end the process
}

void endForLostResults() {
  struct sigaction current = {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
    endProcessBySignal(kOutputFailedStatus, SIGPIPE);
  }
  statusOut("Error: %s\n", "unable to write standard output");
  endProcess(kOutputFailedStatus);
}

void printUsage() { printUsage(std::string()); }

void printUsage(const std::string& problem) {
  flushProgress();
  std::fputs(kUsage, errStream());
  if (!problem.empty()) std::fprintf(errStream(), "Error: %s\n", problem.c_str());
  endProcess(kUsageStatus);
}

void printHelp(const char* more) {
  flushProgress();
  std::fputs(kUsage, outStream());
  std::fputs(more, outStream());
  endProcess(0);
}

const char* statusText(LoaderStatus status) { return loaderStatusText(status); }

void requireSuccess(LoaderStatus status) {
  if (status == LOADER_OK) return;
  if (status == LOADER_PENDING) {
    statusOut("Pending\n");
    return;
  }
  statusOut("Error: %s\n", statusText(status));
  endProcess(status);
}

void beginItem(const char* format, ...) {
  if (g_quiet) return;
  g_progressLength = 0;
  g_progressFirst = true;
  // The label is sized to its text: long file names are shown whole.
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string label(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(label.data(), label.size() + 1, format, args);
  va_end(args);
  statusOut("%s", label.c_str());
}

int32_t showProgress(int32_t total, int32_t done) {
  if (!g_quiet) {
    // "<done> of <total> bytes", made without printf: this runs once per piece.
    char text[64];
    char* end = std::to_chars(text, text + 11, done).ptr;
    end = std::copy_n(" of ", 4, end);
    end = std::to_chars(end, end + 11, total).ptr;
    end = std::copy_n(" bytes", 6, end);
    const int n = static_cast<int>(end - text);
    // Backspaces over the last text, then the new one.
    g_progressPending.append(static_cast<size_t>(g_progressLength), '\b');
    g_progressPending.append(text, static_cast<size_t>(n));
    g_progressLength = n;
    if (std::exchange(g_progressFirst, false) || g_progressPending.size() >= kProgressMost ||
        std::chrono::steady_clock::now() - g_progressWritten >= g_progressEvery) {
      flushProgress();
    }
  }
  if (done == total) {
    g_bytesTransferred = static_cast<int32_t>(static_cast<uint32_t>(g_bytesTransferred) + static_cast<uint32_t>(done));
  }
  return 1;
}

void finishItem(LoaderStatus status, const char* doneWord) {
  if (g_itemHook != nullptr) g_itemHook(status);
  std::string erase;
  for (int32_t i = 0; i < g_progressLength; ++i) erase += "\b \b";
  if (!erase.empty()) statusOut("%s", erase.c_str());
  if (status == LOADER_OK) {
    statusOut("%s\n", doneWord);
  } else if (status == LOADER_PENDING) {
    statusOut("Pending\n");
  } else {
    statusOut("Error: %s\n", statusText(status));
    noteFailure(status);
    if (g_quiet) endProcess(status);
  }
}

void noteFailure(LoaderStatus status) {
  if (g_firstFailure == LOADER_OK && status != LOADER_OK && status != LOADER_PENDING) g_firstFailure = status;
}

int32_t bytesTransferred() { return g_bytesTransferred; }
void resetBytesTransferred() { g_bytesTransferred = 0; }

int32_t debugMessage(const char* text) {
  // The link's texts may carry what an endpoint sent (a refusal's reason).
  statusOut("debug: %s\n", shownStatusText(text ? text : "").c_str());
  return 0;
}

}  // namespace modhaul::cli
