// Everything the command line sets: identity, store, password and the fault
// and policy knobs that let a test reach each error path of the desktop.
#ifndef MODHAUL_HANDHELD_CONFIG_H_
#define MODHAUL_HANDHELD_CONFIG_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace modhaul::handheld {

struct Config {
  int32_t pin = 0x2A000001;
  std::string storePath;          // empty: the default per-PIN database file
  std::string passwordFile;       // empty: no password set from the command line
  int32_t maxAttempts = 10;
  int verbosity = 1;              // 0 quiet, 1 events, 2 every packet

  // Knobs.
  std::map<uint8_t, uint8_t> answers;     // command code -> forced reply code
  std::set<uint8_t> unknownCommands;      // answered 'q'
  std::set<std::string> inUseModules;     // module names that count as running
  std::set<std::string> excludedModules;  // IT policy: loading gives kReplyExcluded
  std::set<std::string> requiredModules;  // IT policy: erasing gives kReplyRequired
  int64_t flashCapacity = 64 * 1024 * 1024;  // bytes for modules, groups and streams
  int32_t replyDelayMs = 0;               // sleep before every reply
  int64_t dropAfterRequests = 0;          // close a channel after N requests (0: never)
  int32_t firstHandle = 0;                // move the handle cursor here at start (0: leave)
};

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_CONFIG_H_
