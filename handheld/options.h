// The command line of modhaul-handheld.
#ifndef MODHAUL_HANDHELD_OPTIONS_H_
#define MODHAUL_HANDHELD_OPTIONS_H_

#include <string>

#include "handheld/config.h"

namespace modhaul::handheld {

enum class ParseResult { kRun, kHelp, kError };

// Reads the options into *config. Error sets *error to one line naming the
// offending argument.
ParseResult parseOptions(int argc, const char* const* argv, Config* config, std::string* error);

// The text printed for --help.
const char* usageText();

// $XDG_DATA_HOME/modhaul/handheld-<pin hex>.db when XDG_DATA_HOME is an
// absolute path, else ~/.local/share/modhaul/handheld-<pin hex>.db. Empty
// when neither can be formed.
std::string defaultStorePath(int32_t pin);

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_OPTIONS_H_
