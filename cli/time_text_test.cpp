#include "cli/time_text.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "cli/event_log.h"

namespace modhaul::cli {
namespace {

// Sets TZ for one test and puts the old value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(TimeText, UtcAndOtherZones) {
  struct Case {
    const char* zone;
    uint64_t seconds;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "Thu Jan 01 00:00:00 1970\n"},
      {"UTC0", 1700000000, "Tue Nov 14 22:13:20 2023\n"},
      {"UTC0", 951782400, "Tue Feb 29 00:00:00 2000\n"},
      {"UTC0", 0xFFFFFFFFu, "Sun Feb 07 06:28:15 2106\n"},
      {"XST-2", 0, "Thu Jan 01 02:00:00 1970\n"},   // two hours east
      {"XST5", 0, "Wed Dec 31 19:00:00 1969\n"},    // five hours west
      {"UTC0", 253402300799ULL, "Fri Dec 31 23:59:59 9999\n"},
      {"UTC0", 253402300800ULL, kUnknownTimeText},  // year 10000
      {"UTC0", UINT64_MAX, kUnknownTimeText},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(timeText(c.seconds), c.text) << c.zone << " " << c.seconds;
  }
}

TEST(EventLogLine, Forms) {
  TimeZone zone("UTC0");
  struct Case {
    const char* entry;
    const char* line;
  } cases[] = {
      {"no time field here", "no time field here\n"},
      {"", "\n"},
      // 0x3E8 ms = 1 s; the rest keeps the space that ended the number.
      {"load app time: 0x3e8 ok", "load app time: Thu Jan 01 00:00:01 1970  ok\n"},
      {"time: 0x5F5E100 boot", "time: Fri Jan 02 03:46:40 1970  boot\n"},
      {"x time: 0X3E8 upper", "x time: Thu Jan 01 00:00:01 1970  upper\n"},
      // Characters that are no hex digit shift but add nothing.
      {"time: 0x3zz e", "time: Thu Jan 01 00:00:00 1970  e\n"},
      // No space after the number: it runs to the end, the rest is empty.
      {"time: 0x3e8", "time: Thu Jan 01 00:00:01 1970 \n"},
      // The entry ends at or right after the colon: nothing is read past it.
      {"time:", "time: Thu Jan 01 00:00:00 1970 \n"},
      {"time: ", "time: Thu Jan 01 00:00:00 1970 \n"},
      {"time: 0", "time: Thu Jan 01 00:00:00 1970 \n"},
      // Only the first field counts.
      {"time: 0x7d0 a time: 0x0", "time: Thu Jan 01 00:00:02 1970  a time: 0x0\n"},
      // A time that cannot be shown.
      {"time: 0xFFFFFFFFFFFFFFFF x", "time: ??? ??? ?? ??:??:?? ????  x\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatEventLogEntry(c.entry), c.line) << c.entry;
}

TEST(EventLogLine, ReadsOnlyTheGivenBytes) {
  TimeZone zone("UTC0");
  // A view that ends inside a longer buffer: the digits after it are not read.
  const char buffer[] = "time: 0x3e8123 tail";
  EXPECT_EQ(formatEventLogEntry(std::string_view(buffer, 11)), "time: Thu Jan 01 00:00:01 1970 \n");
}

}  // namespace
}  // namespace modhaul::cli
