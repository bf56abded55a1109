// --into=DIR: the folder that the files of save and screenshot go to, one
// folder per handheld when the command runs on several.
#ifndef MODHAUL_CLI_OUTPUT_FOLDER_H_
#define MODHAUL_CLI_OUTPUT_FOLDER_H_

#include <cstdint>
#include <string>

#include "cli/long_options.h"

namespace modhaul::cli {

// Commands that write files named by their arguments or by the modules they
// save (save, screenshot): the only ones --into applies to, and the ones
// that cannot run on several handhelds into one folder.
bool writesNamedFiles(const char* command);

// The folder of a run: `into` itself, or into/<PIN as enum prints it> for
// the run of one handheld of several (`perHandheld`).
std::string outputFolder(const std::string& into, int32_t pin, bool perHandheld);

// The argument among save's or screenshot's `argc` arguments `args` that
// names a file outside the folder of the run: an absolute path, or one with
// a ".." part. Run on several handhelds, each would write that same file.
// Null when there is none.
const char* fileOutsideFolder(const char* command, int argc, char* const* args);

// Enters the folder of this run's --into (outputFolder of `pin`) the first
// time it is called, and does nothing without --into or after that: makes
// it and its missing parents (mode 0777 less the umask) and makes it the
// current directory, noting first where the tool started. On failure an
// error line names the folder and the process ends with status 8. The tool
// calls it just before it connects, so that a command line refused earlier
// leaves no folder behind.
void enterRunFolder(const LongOptions& longOptions, int32_t pin);

// A file the command reads (save's .jad), found from where the tool started
// also after enterRunFolder: `path` itself when it is absolute or the
// current directory did not change, else that directory's path before it.
std::string fromStartFolder(const char* path);

// A file the command wrote (screenshot's), named as from where the tool
// started: `path` itself when it is absolute or there is no --into, else
// the run's folder as --into named it, then `path` ("shots/0x2100000a/a.png").
std::string inRunFolder(const char* path);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_OUTPUT_FOLDER_H_
