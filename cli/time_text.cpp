#include "cli/time_text.h"

#include <cstdio>
#include <ctime>

namespace modhaul::cli {

std::string timeText(uint64_t seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Past year 9999 the text would not fit its 24 columns.
  constexpr uint64_t kLimit = 253402300800ULL + 86400ULL * 2;  // 10000-01-02 UTC
  if (seconds > kLimit) return kUnknownTimeText;
  // The zone is read once: tzset() looks at TZ and /etc/localtime again on
  // every call, and a listing asks for a time on every line.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return kUnknownTimeText;
  int year = local.tm_year + 1900;
  if (year < 0 || year > 9999 || local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 ||
      local.tm_mon > 11) {
    return kUnknownTimeText;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d\n", kDays[local.tm_wday],
                kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, year);
  return text;
}

}  // namespace modhaul::cli
