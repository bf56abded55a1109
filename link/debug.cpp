#include "link/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace modhaul {
namespace {

// Atomic so that a component thread reporting while the caller swaps the
// callback reads one value or the other, never a torn pointer.
std::atomic<DebugTextSink> g_sink{nullptr};

}  // namespace

void setDebugTextSink(DebugTextSink sink) { g_sink.store(sink); }

DebugTextSink debugTextSink() { return g_sink.load(); }

void debugText(const char* format, ...) {
  DebugTextSink sink = g_sink.load();
  if (sink == nullptr) return;
  char text[kDebugTextSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink(text);
}

}  // namespace modhaul
