// --all: the command runs on every attached handheld, in one child process
// per handheld (forked after the options are read), at most --jobs of them
// (default kDefaultJobs) at once, started in enumeration order. --pins=LIST
// does the same on the handhelds it names, in its order, attached or not. The parent
// passes each child's lines on with the child's PIN in front
// ("0x2100000a: "), then writes a summary line on standard error and ends
// with 0 when every child succeeded, else with the status of the first
// failed handheld in enumeration order. With --json the children's
// documents become the entries of one document. With --retry=N, a child
// that could not reach its handheld (status 3, so nothing was done on it)
// is started again 1 s later, up to N more times. A child that cannot be
// started for want of descriptors or processes while others run waits for
// one of them to end; with none running it fails on a line that says why.
#ifndef MODHAUL_CLI_FLEET_H_
#define MODHAUL_CLI_FLEET_H_

#include <string>
#include <vector>

#include "cli/long_options.h"
#include "cli/options.h"

namespace modhaul::cli {

// Returns only in a child, with options->pin set to its handheld and
// longOptions->fleetChild set; the parent ends the process. The command
// line has passed refuseFleetMistakes. With --pins, --wait is left to each
// child, for its own handheld.
void runFleet(const char* command, Options* options, LongOptions* longOptions);

// Ends the process with the usage status and a line that says why when the
// command line cannot run per handheld at all (a command that never
// connects, --all with --pins, -p given). main calls it before it reads a
// password file or runs runFleet.
void refuseFleetMistakes(const char* command, const Options& options, const LongOptions& longOptions);

// One child's outcome, for the summary. A handheld whose PIN could not be
// read when --all listed them has none: `place` (from 1, in enumeration
// order) names it instead.
struct FleetResult {
  int32_t pin = 0;
  int status = 0;
  size_t place = 0;  // 0: the PIN names it
};

// The text that names a run's handheld in its lines and the summary:
// "0x2100000b", or "handheld 3" for one without a PIN read.
std::string fleetLabel(const FleetResult& result);

// "3 handhelds: 2 succeeded, 1 failed (0x2100000b: status 8)".
std::string fleetSummary(const std::vector<FleetResult>& results);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_FLEET_H_
