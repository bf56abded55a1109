// Modhaul: one command per invocation against the handheld or local module
// files, through the exported functions of libmodhaul.
#include <cstdio>

#include "api/modhaul.h"
#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/options.h"

using namespace modhaul::cli;

int main(int argc, char** argv) {
  // Results keep their place among the reports when both go to one pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // First, so that library texts of every later step appear.
  loaderSetDebugCallback(debugMessage);
  Options& options = globalOptions();
  int command = parseOptions(argc, argv, &options);
  setQuietMode(options.quiet);
  if (options.noResetMode) loaderSetNoResetMode(1);
  if (command < 0) printUsage();
  const CommandEntry* entry = findCommand(argv[command]);
  if (entry == nullptr) printUsage();
  entry->run(argc - command - 1, argv + command + 1);
  disconnectDevice();
  endProcess(LOADER_OK);
}
