/*
 * Writes diagnostic lines to standard error, skipping those above a verbosity that any thread may
 * change; a mutex keeps lines from different threads from interleaving.
 */
#include "handheld/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace modhaul::handheld {

namespace {
std::atomic<int> verbosity{1};
std::mutex lineMutex;
}  // namespace

void setLogVerbosity(int level) { verbosity = level; }
int logVerbosity() { return verbosity; }

void logf(int level, const char* format, ...) {
  if (level > verbosity) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  // A message longer than 1023 characters is cut short, still NUL-terminated.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Formatting happens before the lock, so only the write itself is serialised.
  std::lock_guard<std::mutex> lock(lineMutex);
  std::fprintf(stderr, "modhaul-handheld: %s\n", line);
}

}  // namespace modhaul::handheld
