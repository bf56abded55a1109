// The global options before the command word, and the number conversion
// that -p, settime and recoverflash share.
#ifndef MODHAUL_CLI_OPTIONS_H_
#define MODHAUL_CLI_OPTIONS_H_

#include <cstdint>

namespace modhaul::cli {

struct Options {
  int32_t pin = 0;  // passed to loaderConnect; 0 without -p
  bool pinGiven = false;
  int32_t connectionType = 3;
  int32_t speed = 115200;
  bool quiet = false;
  int32_t debugMode = 0;
  bool hasPassword = false;
  bool noResetMode = false;  // -x was given
};

// Converts text as a signed 32-bit number with automatic base ("0x" or "0X"
// hexadecimal, a leading 0 octal, else decimal), stopping at the first
// character that does not belong to the number; values beyond the 32-bit
// range become its limits.
int32_t convertNumber(const char* text);

// True when the whole of `text` is one number as convertNumber reads it
// (optional sign, then decimal, 0x hexadecimal or leading-0 octal digits).
bool isWholeNumber(const char* text);

// Whether `text` (which starts with a digit) names a handheld: a PIN text
// that reads as 0 only because it stops early ("09", "0x", "0xZZ") would
// choose whichever handheld is listed first.
bool isPinText(const char* text);

// Reads the options from argv[1] on. Returns the index of the command word,
// or -1 when the usage is due (bad option, no command word). A -w password
// is handed to setCommandLinePassword and then overwritten in argv, so that
// it does not stay visible in the process's command line.
int parseOptions(int argc, char** argv, Options* options);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_OPTIONS_H_
