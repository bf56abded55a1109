// Diagnostic texts of the link. The caller registers one callback for the
// whole process (loaderSetDebugCallback stores it here); the link formats
// each text into a 1024-byte buffer and hands it over. With no callback
// registered nothing is formatted.
#ifndef MODHAUL_LINK_DEBUG_H_
#define MODHAUL_LINK_DEBUG_H_

#include <cstdint>

namespace modhaul {

// Same shape as the exported DebugCallback: one NUL-terminated text, the
// result ignored.
using DebugTextSink = int32_t (*)(const char* text);

// Size of the buffer a text is formatted into, terminator included; a
// longer text is cut to 1023 characters.
constexpr int kDebugTextSize = 1024;

// Stores the callback (null switches the texts off).
void setDebugTextSink(DebugTextSink sink);
DebugTextSink debugTextSink();

// Formats by printf rules and passes the text to the registered callback.
void debugText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace modhaul

#endif  // MODHAUL_LINK_DEBUG_H_
