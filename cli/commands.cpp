/*
 * Maps a command word to its procedure by a case-insensitive linear search over a fixed table, and
 * tells which commands need a handheld connection.
 */
#include "cli/commands.h"

#include <strings.h>

#include <initializer_list>

namespace modhaul::cli {
namespace {

// findCommand returns the first name that matches in any case, so "FORCEPENDINGUPDATES" finds
// forcePendingUpdates; a name listed twice would hide its later entry.
const CommandEntry kCommands[] = {
    {"load", runLoad},
    {"save", runSave},
    {"dir", runDir},
    {"wipe", runWipe},
    {"info", runInfo},
    {"siblinginfo", runSiblingInfo},
    {"deviceinfo", runDeviceInfo},
    {"erase", runErase},
    {"eventlog", runEventLog},
    {"cleareventlog", runClearEventLog},
    {"resettofactory", runResetToFactory},
    {"debugmode", runDebugMode},
    {"settime", runSetTime},
    {"radio", runRadio},
    {"enum", runEnum},
    {"groupinfo", runGroupInfo},
    {"creategroup", runCreateGroup},
    {"deletegroup", runDeleteGroup},
    {"screenshot", runScreenshot},
    {"recoverflash", runRecoverFlash},
    {"logstacktraces", runLogStackTraces},
    {"forcePendingUpdates", runForcePendingUpdates},
    {"supportsHotSwap", runSupportsHotSwap},
};

}  // namespace

const CommandEntry* findCommand(const char* word) {
  for (const CommandEntry& entry : kCommands) {
    // The word must not be null: strcasecmp reads it directly.
    if (strcasecmp(entry.name, word) == 0) return &entry;
  }
  return nullptr;
}

bool commandConnects(const char* command) {
  // Any word not listed here counts as connecting, even one that is not in kCommands.
  for (const char* local : {"enum", "info", "siblinginfo"}) {
    if (strcasecmp(command, local) == 0) return false;
  }
  return true;
}

}  // namespace modhaul::cli
