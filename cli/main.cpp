// Modhaul: one command per invocation against the handheld or local module
// files, through the exported functions of libmodhaul.
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "api/modhaul.h"
#include "cli/commands.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/file_names.h"
#include "cli/fleet.h"
#include "cli/json_output.h"
#include "cli/long_options.h"
#include "cli/options.h"
#include "cli/output_folder.h"
#include "cli/password.h"
#include "cli/password_file.h"

#ifndef MODHAUL_VERSION
#define MODHAUL_VERSION "1.0.0"
#endif

using namespace modhaul::cli;

namespace {

// Listing the handhelds holds a socket for each, and --all two pipes for each
// child it runs at once: take all the descriptors the hard limit allows, not just the soft
// limit's (often 1024), so that a large fleet is not cut short. Nothing in
// the tool uses select(), which descriptors past 1023 would break, and it
// starts no other program that might.
void raiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // on failure the soft limit stays; listings then fail, not shrink
}

// Started with standard input, output or error closed (a service, a script's
// ">&-"), the next file the tool opens would take its number: the results
// would be written into the handheld's connection, a password read from it.
// Each closed one gets /dev/null opened the other way round, so that using
// it still fails as a closed one does (and standard output's failure is
// still reported).
void holdStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself: the lower ones are open by now.
    const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    (void)held;
  }
}

// The command word among the arguments left after the long options (the
// first that is not an option), or "" when there is none.
const char* commandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-' && argv[i][0] != '/') return argv[i];
  }
  return "";
}

// --password-file: its first line becomes the -w password. Given with -w,
// or unreadable, the command line is refused.
void takePasswordFile(const std::string& path, Options* options) {
  if (options->hasPassword) {
    statusOut("Error: give -w or --password-file, not both\n");
    endProcess(kUsageStatus);
  }
  if (longOptions().pinsFromInput && namesStandardInput(path.c_str())) {
    statusOut("Error: --pins and --password-file would both read standard input; give one a file\n");
    endProcess(kUsageStatus);
  }
  std::string password;
  const std::string problem = readPasswordFile(path, &password);
  if (!problem.empty()) {
    statusOut("Error: --password-file=%s: %s\n", path.c_str(), problem.c_str());
    endProcess(kUsageStatus);
  }
  setCommandLinePassword(password.c_str(), "--password-file");
  explicit_bzero(password.data(), password.size());
  options->hasPassword = true;
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // Results keep their place among the reports when both go to one pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raiseDescriptorLimit();
  // First, so that library texts of every later step appear.
  loaderSetDebugCallback(debugMessage);
  LongOptions& longOpts = longOptions();
  if (std::string problem; !takeLongOptions(&argc, argv, &longOpts, &problem)) {
    // A script gets its document also for a refused long option.
    if (longOpts.json) startJson(commandWord(argc, argv));
    printUsage(problem);
  }
  if (longOpts.help) printHelp(kLongOptionsHelp);
  if (longOpts.version) {
    plainOut("Modhaul %s\nlibmodhaul %s\n", MODHAUL_VERSION, loaderVersion());
    endProcess(0);
  }
  Options& options = globalOptions();
  int command = parseOptions(argc, argv, &options);
  setQuietMode(options.quiet);
  if (options.noResetMode) loaderSetNoResetMode(1);
  loaderSetReplyTimeout(longOpts.timeoutSeconds * 1000);
  // A script gets its document also for a bad command line.
  if (longOpts.json) startJson(command >= 0 ? argv[command] : "");
  if (command < 0) printUsage();
  const CommandEntry* entry = findCommand(argv[command]);
  if (entry == nullptr) printUsage();
  if (!longOpts.into.empty()) {
    if (!writesNamedFiles(entry->name)) {
      statusOut("Error: --into applies to save and screenshot, not %s\n", entry->name);
      endProcess(kUsageStatus);
    }
    // Each handheld's run writes into a folder of its own; a file named
    // outside it would be written by all of them in turn.
    const char* shared =
        runsPerHandheld(longOpts) ? fileOutsideFolder(entry->name, argc - command - 1, argv + command + 1) : nullptr;
    if (shared != nullptr) {
      statusOut("Error: %s lies outside the folder of each handheld (--into); every handheld would write it\n",
                shared);
      endProcess(kUsageStatus);
    }
  }
  if (runsPerHandheld(longOpts)) refuseFleetMistakes(entry->name, options, longOpts);
  // Read once the command line is known to be good (typed on a terminal, it
  // would be asked for nothing), and only for a command that connects.
  if (!longOpts.passwordFile.empty() && commandConnects(entry->name)) takePasswordFile(longOpts.passwordFile, &options);
  if (runsPerHandheld(longOpts)) {
    runFleet(entry->name, &options, &longOpts);  // returns in the child of one handheld
  } else if (longOpts.jobsGiven || longOpts.retries > 0) {
    statusOut("Error: %s needs --all or --pins\n", longOpts.jobsGiven ? "--jobs" : "--retry");
    endProcess(kUsageStatus);
  } else if (!applyPinFromEnvironment(&options)) {
    statusOut("Error: MODHAUL_PIN is not a PIN (decimal, 0x hexadecimal or leading-0 octal)\n");
    endProcess(kUsageStatus);
  }
  if (longOpts.json) {
    startJson(entry->name);
    // In the process that runs the command (a child of --all included).
    reserveStandardOutput();
  }
  entry->run(argc - command - 1, argv + command + 1);
  disconnectDevice();
  endProcess(LOADER_OK);
}
