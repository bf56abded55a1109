#include "cli/event_log.h"

#include <cstdint>

#include "cli/time_text.h"

namespace modhaul::cli {

std::string formatEventLogEntry(std::string_view entry) {
  size_t field = entry.find("time:");
  if (field == std::string_view::npos) return std::string(entry) + "\n";
  size_t colon = field + 4;
  std::string line(entry.substr(0, colon + 1));
  line += ' ';
  // The character after the colon and the one after it are skipped.
  size_t pos = colon + 3 < entry.size() ? colon + 3 : entry.size();
  size_t end = entry.find(' ', pos);
  if (end == std::string_view::npos) end = entry.size();
  uint64_t millis = 0;
  for (size_t i = pos; i < end; ++i) {
    char c = entry[i];
    millis *= 16;
    if (c >= '0' && c <= '9') {
      millis += static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      millis += static_cast<uint64_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      millis += static_cast<uint64_t>(c - 'a' + 10);
    }
  }
  line += timeText(millis / 1000).substr(0, 24);
  line += ' ';
  line += entry.substr(end);
  line += '\n';
  return line;
}

}  // namespace modhaul::cli
