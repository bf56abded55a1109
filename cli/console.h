// Console output of the front end: results, reports on the work, the usage
// text, status texts and the item lines that transfers print their progress
// on. Results go to standard output, reports to standard error; quiet mode
// silences both except plainOut and the usage.
#ifndef MODHAUL_CLI_CONSOLE_H_
#define MODHAUL_CLI_CONSOLE_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "api/modhaul.h"

namespace modhaul::cli {

#define MODHAUL_PRINTF(f, a) __attribute__((format(printf, f, a)))

void setQuietMode(bool quiet);
bool quietMode();

// Where the three channels write; standard output and error unless a test
// redirects them.
void setConsoleStreams(std::FILE* out, std::FILE* err);

// With results off (--json), consoleOut and plainOut write nothing: the
// results go to standard output as one document instead (documentOut).
void setResultsOff(bool off);
// For a child whose standard output and error are pipes to a process that
// passes its lines on unchanged: outside text is shown as it would be on
// that process's own streams (defused where they are terminals).
void showAsOn(bool outTerminal, bool errTerminal);
// Text to standard output whatever quiet mode and results-off say.
int documentOut(const std::string& text);
// Sends what documentOut wrote on at once (for output that streams).
void flushDocument();
// Waits up to timeoutMs, or until a signal comes, for standard output to
// lose its reader (a pipe whose reading end is closed, a socket whose peer
// has gone: poll() reports POLLERR or POLLHUP); true when it has. Output
// that has no reader to lose (a file, a terminal, whose hang-up comes as
// SIGHUP) just waits.
bool waitForLostResults(int timeoutMs);
// Whether what poll() reported for standard output (watched with no
// events) says that its reader has gone.
bool lostResultsReader(short revents);
// Whether writing the results has failed so far (a full disk, a closed
// descriptor, a pipe without reader while SIGPIPE is ignored).
bool resultsFailed();
// Standard output has lost its reader: ends the process as the next write
// to it would, by SIGPIPE, or, when the process ignores SIGPIPE, with
// kOutputFailedStatus and "Error: unable to write standard output".
[[noreturn]] void endForLostResults();
// Keeps standard output for documentOut alone: the channel to it moves to
// a copy of the descriptor, and descriptor 1, where the library prints its
// own result lines (as a JAD load does), goes to standard error. Once; a
// no-op when the copy cannot be made.
void reserveStandardOutput();

// Called first by endProcess with the exit status, which it may change (the
// JSON document is written there). Null: nothing.
using ExitHook = void (*)(int* status);
void setExitHook(ExitHook hook);
// Called by finishItem with each item's status. Null: nothing.
using ItemHook = void (*)(LoaderStatus status);
void setItemHook(ItemHook hook);

// Results to standard output; nothing in quiet mode. Returns the number of
// characters written (0 in quiet mode).
int consoleOut(const char* format, ...) MODHAUL_PRINTF(1, 2);
// Reports on the work to standard error; nothing in quiet mode.
int statusOut(const char* format, ...) MODHAUL_PRINTF(1, 2);
// Echo lines to standard output, whatever quiet mode says.
int plainOut(const char* format, ...) MODHAUL_PRINTF(1, 2);

// A text that comes from a module file or the handheld (module names,
// versions, group texts, event-log entries) as results show it: when
// standard output is a terminal, every control character (below 0x20, and
// 0x7F) becomes '?', as ls shows file names, so that no escape sequence
// reaches the terminal; otherwise the bytes are kept (base/shown_text.h, the
// rule the library's own lines follow too). Null gives "(null)".
std::string shownText(std::string_view text);
std::string shownText(const char* text);
// The same for text that goes to standard error (statusOut).
std::string shownStatusText(std::string_view text);

// The exit status of a run that succeeded but could not write its results
// to standard output. No library status has this value.
inline constexpr int kOutputFailedStatus = 254;

// The exit status after the usage text. No library status has this value.
inline constexpr int kUsageStatus = 255;

// Flushes the streams, puts the terminal back and ends the process with
// `status` at once (no disconnect). A status of 0 becomes the status of the
// first failed item (noteFailure), else kOutputFailedStatus, with an error
// line, when standard output failed.
[[noreturn]] void endProcess(int status);
// As endProcess, but once everything is written the process ends by
// `signal` (its default action), as a process the signal stopped: a shell
// that ran it then knows it was interrupted.
[[noreturn]] void endProcessBySignal(int status, int signal);

// Writes the usage text to standard error and ends with kUsageStatus; with
// a `problem`, "Error: <problem>" follows it, where a terminal shows it last.
[[noreturn]] void printUsage();
[[noreturn]] void printUsage(const std::string& problem);
// --help: the usage text and `more` to standard output; ends with status 0.
[[noreturn]] void printHelp(const char* more);

// The message text of a status. Formatted texts stay valid until the next
// call.
const char* statusText(LoaderStatus status);

// LOADER_OK: nothing; LOADER_PENDING: "Pending"; anything else:
// "Error: <text>" and the process ends with the status.
void requireSuccess(LoaderStatus status);

// Progress reports come with every piece of a transfer; they are written at
// most once per interval (20 ms unless set; the first of an item at once),
// and always before any other output and at the end of the process.
void setProgressInterval(std::chrono::milliseconds interval);

// Opens the line of one item (a module, a group, a screen).
void beginItem(const char* format, ...) MODHAUL_PRINTF(1, 2);
// ProgressCallback of the transfers: rewrites "<done> of <total> bytes" in
// place; never cancels.
int32_t showProgress(int32_t total, int32_t done);
// Ends an item's line with "Done" (or `doneWord`), "Pending" or "Error:
// <text>". An error is noted (noteFailure); in quiet mode it ends the
// process with its status.
void finishItem(LoaderStatus status, const char* doneWord = "Done");

// Remembers the status of the first item of the run that failed (0 and 31
// are no failures): a run that went on past a failed item still ends with
// that status.
void noteFailure(LoaderStatus status);

// Sum of the totals of completed transfers (used by load's rate line).
int32_t bytesTransferred();
void resetBytesTransferred();

// DebugCallback: "debug: <text>" on standard error.
int32_t debugMessage(const char* text);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_CONSOLE_H_
