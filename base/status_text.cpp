/*
 * Maps status codes to fixed texts through a table indexed by the code. Null entries and codes
 * outside the table fall back to "unknown error <code>", formatted into a thread-local buffer.
 * Table texts are string literals that stay valid, while the buffer is rewritten by the same
 * thread's next fallback call, so only fallback texts are short-lived.
 */
#include "base/status_text.h"

#include <cstdio>

namespace modhaul {
namespace {

// The index is the status code itself, so entries must stay in code order. A null entry marks a
// code without a text of its own. The accepted range is taken from the array size, so an entry
// appended at the end extends it.
const char* const kStatusTexts[] = {
    nullptr,                                                // 0
    "not connected",                                        // 1
    "invalid baud rate specified",                          // 2
    "unable to open port",                                  // 3
    "unable to send data to device",                        // 4
    "timeout waiting for response from device",             // 5
    "device handshake failed",                              // 6
    "protocol version mismatch",                            // 7
    "unable to open file",                                  // 8
    "unable to read file",                                  // 9
    "file is not a valid Java code file",                   // 10
    "buffer too small",                                     // 11
    "unable to connect to device",                          // 12
    "device filesystem is full",                            // 13
    nullptr,                                                // 14
    "invalid handle",                                       // 15
    "module is in use",                                     // 16
    "file is incompatible with data stored on the device",  // 17
    "operation cancelled",                                  // 18
    "invalid signature",                                    // 19
    nullptr,                                                // 20
    nullptr,                                                // 21
    "invalid parameter",                                    // 22
    "unknown request",                                      // 23
    "module excluded by IT Policy",                         // 24
    "module required by IT Policy",                         // 25
    nullptr,                                                // 26
    "not a sibling file",                                   // 27
    "not a non-sibling file",                               // 28
    "invalid password",                                     // 29
    "VM is not running",                                    // 30
    nullptr,                                                // 31
    "Patch files do not match installed software",          // 32
    "JAD file does not contain any valid Java code files",  // 33
    "JAD file references an invalid Java code file",        // 34
    "port not found",                                       // 35
    "The specified module was rejected by the device and cannot be loaded",         // 36
    "The specified archive is either compressed or has no valid Java code files",  // 37
    // 38 and 39 are their messages' formats filled with the limits, fixed
    // texts like the others: only "unknown error" texts are per call.
    "The specified JAD file exceeds maximum size 16383",  // 38
    "JAD attribute exceeded maximum length 200",          // 39
    "the library is busy with another call",              // 40
};

// There is one buffer per thread, so two threads formatting unknown codes do not overwrite each
// other. 64 bytes hold any int32 code: "unknown error -2147483648" is 25 characters plus the
// terminator.
thread_local char t_messageBuffer[64];

}  // namespace

const char* statusText(int32_t status) {
  constexpr int kTextCount = static_cast<int>(sizeof kStatusTexts / sizeof kStatusTexts[0]);
  // The sign is tested before the array is indexed. For example, -1 and 41 take the fallback, and
  // so do 0, 14 and 31 through their null entries.
  if (status >= 0 && status < kTextCount && kStatusTexts[status] != nullptr) {
    return kStatusTexts[status];
  }
  std::snprintf(t_messageBuffer, sizeof t_messageBuffer, "unknown error %d", static_cast<int>(status));
  return t_messageBuffer;
}

}  // namespace modhaul
