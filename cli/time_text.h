// The 24-character time text of listings and the event log, built by hand so
// that it reads the same everywhere: "Thu Jan 01 00:00:00 1970" and a line
// end, in local time (TZ respected).
#ifndef MODHAUL_CLI_TIME_TEXT_H_
#define MODHAUL_CLI_TIME_TEXT_H_

#include <cstdint>
#include <string>

namespace modhaul::cli {

// Seconds since 1970-01-01 00:00 UTC as local time: 24 characters and "\n".
// A time that cannot be shown (beyond year 9999, or not convertible) gives
// kUnknownTimeText.
std::string timeText(uint64_t seconds);

inline constexpr const char* kUnknownTimeText = "??? ??? ?? ??:??:?? ????\n";

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_TIME_TEXT_H_
