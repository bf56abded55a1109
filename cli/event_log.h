// Turns one event-log entry into its printed line: the hexadecimal
// millisecond value after "time:" is shown as local time.
#ifndef MODHAUL_CLI_EVENT_LOG_H_
#define MODHAUL_CLI_EVENT_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/json_output.h"

namespace modhaul::cli {

// The line for `entry` (its text up to the terminator), ending in "\n".
// Without "time:" the entry is printed unchanged. Otherwise the line keeps
// the text up to and including "time:", a space, the time text cut to 24
// characters, a space and the rest of the entry from the space that ended
// the number. The number starts two characters after the colon (so that
// "time: 0x..." reads the digits) and runs to the first space; an entry
// that ends before the number does reads only what is there.
std::string formatEventLogEntry(std::string_view entry);

// Entries are asked for by a 16-bit index, so no more than 65536 of them can
// be read: the number of entries to ask for when the handheld announces
// `announced` (a larger count would only ask for the same entries again, up
// to 2^31 times).
inline constexpr int32_t kMaxEventLogEntries = 65536;
inline int32_t eventLogEntriesToRead(int32_t announced) {
  return announced > kMaxEventLogEntries ? kMaxEventLogEntries : announced;
}

// The millisecond value of the entry's "time:" field, read as
// formatEventLogEntry reads it; nothing when the entry has no such field.
std::optional<uint64_t> eventLogMillis(std::string_view entry);

// An entry as JSON: {"text": entry}, with "time" (jsonTime) when it has one.
Json eventLogJson(std::string_view entry);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_EVENT_LOG_H_
