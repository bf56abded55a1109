/*
 * Reads the hexadecimal millisecond number after an entry's "time:" once, in findTimeField, and
 * uses it for the printed line, the bare millisecond value and the JSON object, so all three read
 * the time the same way.
 */
#include "cli/event_log.h"

#include "cli/time_text.h"

namespace modhaul::cli {
namespace {

struct TimeField {
  size_t colon;  // of "time:"
  size_t end;    // where the number ends
  uint64_t millis;
};

std::optional<TimeField> findTimeField(std::string_view entry) {
  size_t field = entry.find("time:");
  if (field == std::string_view::npos) return std::nullopt;
  // "time" has four characters, so field + 4 is the index of the colon itself.
  TimeField result{field + 4, 0, 0};
  // The character after the colon and the one after it are skipped.
  size_t pos = result.colon + 3 < entry.size() ? result.colon + 3 : entry.size();
  result.end = entry.find(' ', pos);
  if (result.end == std::string_view::npos) result.end = entry.size();
  // Each character shifts the value one hex digit. For "time: 0x1A ok", reading starts at 'x' (0),
  // then '1' gives 1 and 'A' gives 26; it stops at the space before "ok".
  for (size_t i = pos; i < result.end; ++i) {
    char c = entry[i];
    result.millis *= 16;
    if (c >= '0' && c <= '9') {
      result.millis += static_cast<uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      result.millis += static_cast<uint64_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      result.millis += static_cast<uint64_t>(c - 'a' + 10);
    }
  }
  return result;
}

}  // namespace

std::optional<uint64_t> eventLogMillis(std::string_view entry) {
  std::optional<TimeField> field = findTimeField(entry);
  if (!field) return std::nullopt;
  return field->millis;
}

std::string formatEventLogEntry(std::string_view entry) {
  std::optional<TimeField> field = findTimeField(entry);
  if (!field) return std::string(entry) + "\n";
  std::string line(entry.substr(0, field->colon + 1));
  line += ' ';
  // Whole seconds only: the division drops the milliseconds, so 26 ms shows as second 0.
  line += timeText(field->millis / 1000).substr(0, 24);
  line += ' ';
  line += entry.substr(field->end);
  line += '\n';
  return line;
}

Json eventLogJson(std::string_view entry) {
  Json json{{"text", std::string(entry)}};
  // The JSON time also uses whole seconds, while "text" keeps the entry unchanged.
  if (auto millis = eventLogMillis(entry)) json["time"] = jsonTime(*millis / 1000);
  return json;
}

}  // namespace modhaul::cli
