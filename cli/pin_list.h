// The handhelds of --pins: a comma-separated list on the command line, or a
// file of PINs (--pins=@FILE, --pins=@- for standard input) such as the
// output of `Modhaul enum`.
#ifndef MODHAUL_CLI_PIN_LIST_H_
#define MODHAUL_CLI_PIN_LIST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace modhaul::cli {

// The most a PIN file may hold: far more than any fleet's PINs, and a
// bound on what a wrong file (a device, a log) costs to read.
inline constexpr size_t kMostPinFileBytes = 1 << 20;

// Reads "PIN,PIN,..." into *pins. Each PIN is written as -p takes it
// (decimal, 0x hexadecimal or leading-0 octal), whole, not 0 and at most 32
// bits; no PIN twice, as two runs on one handheld would meet on its channel.
// Returns what is wrong, or an empty text.
std::string readPinList(std::string_view text, std::vector<int32_t>* pins);

// Reads the text of a PIN file into *pins, in order: PINs separated by
// commas, blanks or line ends; '#' starts a comment that runs to the end of
// its line. The same rules for each PIN as readPinList; a file may list
// none (a script's list of handhelds left to do). Returns what is wrong
// (with the line), or an empty text.
std::string readPinLines(std::string_view text, std::vector<int32_t>* pins);

// Reads the PIN file at `path` ("-": standard input) with readPinLines.
// Returns what is wrong, or an empty text.
std::string readPinFile(const std::string& path, std::vector<int32_t>* pins);

}  // namespace modhaul::cli

#endif  // MODHAUL_CLI_PIN_LIST_H_
