// eventlog --follow: the entries already in the log, then new ones as they
// appear, until SIGINT or SIGTERM. Between polls the channel is released
// (connect, read, disconnect), so other programs can use the handheld.
#ifndef MODHAUL_CLI_EVENT_FOLLOW_H_
#define MODHAUL_CLI_EVENT_FOLLOW_H_

#include <string>
#include <vector>

namespace modhaul::cli {

// How many entries at the front of `now` were already seen at the end of
// `before`: the longest tail of `before` that `now` starts with. The log
// drops its oldest entries when it is full and starts empty when cleared, so
// the entries after that overlap are the new ones.
size_t seenOverlap(const std::vector<std::string>& before, const std::vector<std::string>& now);

// Runs until interrupted; ends the process.
[[noreturn]] void followEventLog();

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_EVENT_FOLLOW_H_
