// The long options (--name) that stand before the command word, beside the
// short ones of options.h. Command-specific long options (enum --long,
// eventlog --follow) are read by their commands.
#ifndef MODHAUL_CLI_LONG_OPTIONS_H_
#define MODHAUL_CLI_LONG_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace modhaul::cli {

// How many of --all's children run at once without --jobs.
inline constexpr int32_t kDefaultJobs = 16;
// The most --retry takes.
inline constexpr int32_t kMostRetries = 100;

struct LongOptions {
  bool help = false;     // --help
  bool version = false;  // --version
  bool json = false;     // --json
  bool all = false;      // --all
  bool pinsGiven = false;     // --pins=LIST or @FILE (a file may list none)
  bool pinsFromInput = false;  // --pins=@- (or @/dev/stdin...): standard input is taken
  std::vector<int32_t> pins;  // runs like --all on these, in this order
  bool wait = false;     // --wait or --wait=SECONDS
  int32_t waitSeconds = -1;  // -1: no limit
  bool jobsGiven = false;    // --jobs=N (only with --all or --pins)
  int32_t jobs = kDefaultJobs;  // --all's children running at once, 1 or more
  // --retry=N (only with --all or --pins): a handheld's run that could not
  // reach it (status 3) is started again, up to N more times.
  int32_t retries = 0;
  int32_t timeoutSeconds = 0;  // --timeout=SECONDS for each reply; 0: no limit
  std::string into;          // --into=DIR: where save and screenshot write; "": here
  std::string passwordFile;  // --password-file=FILE: the -w password from FILE
  bool fleetChild = false;   // this process runs one handheld's part of --all
};

// Whether the command runs once per handheld (--all or --pins), and the
// option that asked for it, for messages.
inline bool runsPerHandheld(const LongOptions& options) { return options.all || options.pinsGiven; }
inline const char* perHandheldOption(const LongOptions& options) { return options.pinsGiven ? "--pins" : "--all"; }

// The process's long options, read once by main.
LongOptions& longOptions();

// Takes the long options out of argv[1..] up to the command word (the first
// argument that does not begin with '-' or '/'), closing the gaps and
// lowering *argc. False when one of them is unknown or malformed (the usage
// is due), with what is wrong with the first such in *problem when given;
// the short options are left for parseOptions.
bool takeLongOptions(int* argc, char** argv, LongOptions* options, std::string* problem = nullptr);

// The long options' lines that --help adds after the usage.
extern const char* const kLongOptionsHelp;

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_LONG_OPTIONS_H_
