/*
 * Reads the long options that stand before the command word into one process-wide LongOptions
 * record, and holds their help text. takeLongOptions walks argv from index 1 while arguments begin
 * with '-' or '/'. It hands each "--" argument to readLongOption and moves every other argument
 * down over the gaps, so the short options and the command word keep their order for parseOptions.
 * readLongOption sets a field for each switch. For a valued option it reads the text after '='
 * with readNumberOption or the PIN readers, and it returns an empty text or a message that names
 * the argument.
 */
#include "cli/long_options.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/file_names.h"
#include "cli/pin_list.h"

namespace modhaul::cli {

const char* const kLongOptionsHelp =
    "\n"
    "Long options (before <command>):\n"
    "--json             Writes the results as one JSON document\n"
    "--wait[=SECONDS]   Waits for the handheld to be attached (default: no limit)\n"
    "--all              Runs the command on every attached handheld\n"
    "--pins=PIN,...     Runs the command on the handhelds with these PINs, as --all does\n"
    "--pins=@FILE       The same with the PINs listed in FILE (@-: standard input),\n"
    "                   such as the output of enum\n"
    "--jobs=N           With --all or --pins: at most N handhelds at once (default: 16)\n"
    "--retry=N          With --all or --pins: runs that could not reach their handheld\n"
    "                   (status 3) start again 1 s later, up to N more times\n"
    "--timeout=SECONDS  Fails when the handheld leaves a request unanswered this long\n"
    "                   (default: waits as long as the handheld stays attached)\n"
    "--into=DIR         save and screenshot write their files into DIR (made when missing);\n"
    "                   with --all or --pins into DIR/<PIN> for each handheld\n"
    "--password-file=FILE\n"
    "                   Connects with the password on the first line of FILE (-:\n"
    "                   standard input), as -w does, without showing it among the arguments\n"
    "--help             Prints this text\n"
    "--version          Prints the versions of the tool and the library\n"
    "\n"
    "  enum --long      Lists each handheld's properties and whether its channel is free\n"
    "  load --changed <.cod file|.jad file|@manifest> ...\n"
    "                   Leaves out the files whose modules the handheld holds already\n"
    "  load --changed --dry-run <...>\n"
    "                   Only tells which files differ (\"Changed\"); loads nothing\n"
    "  save --all-modules\n"
    "                   Saves every module on the handheld, each into <name>.cod\n"
    "  eventlog --follow  Prints new event-log entries as they appear\n"
    "  screenshot [...] <.png file>\n"
    "                   Saves the screen as PNG instead of BMP\n"
    "\n"
    "Environment: MODHAUL_PIN is the default for -p.\n";

// A function-local static: built on first use, the one record that every caller shares.
LongOptions& longOptions() {
  static LongOptions options;
  return options;
}

namespace {

// A whole number in decimal digits only (no sign, no blanks), from `least`
// up to `most`.
bool readNumber(const char* text, int32_t least, int32_t most, int32_t* number) {
  // Only digits pass before strtoll, so signs, blanks, "0x" and trailing text such as "1.5" are
  // refused; base 10 reads "007" as 7, not as octal.
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  long long value = std::strtoll(text, nullptr, 10);
  // strtoll sets ERANGE for a text beyond long long, such as 20 digits; the range check then
  // refuses anything outside least..most.
  if (errno != 0 || value < least || value > most) return false;
  *number = static_cast<int32_t>(value);
  return true;
}

// A number option's value, or what is wrong with it.
std::string readNumberOption(const char* arg, size_t nameLength, int32_t least, int32_t most, int32_t* number) {
  // nameLength counts the option up to '=' but not the '=' itself, so for "--jobs=4" it is 6 and
  // the value starts at arg + 7.
  if (readNumber(arg + nameLength + 1, least, most, number)) return {};
  return std::string(arg) + ": give a whole number from " + std::to_string(least) + " to " + std::to_string(most);
}

// Reads one long option into *options; returns what is wrong with it, or
// an empty text.
std::string readLongOption(const char* arg, LongOptions* options) {
  if (std::strcmp(arg, "--help") == 0) {
    options->help = true;
  } else if (std::strcmp(arg, "--version") == 0) {
    options->version = true;
  } else if (std::strcmp(arg, "--json") == 0) {
    options->json = true;
  } else if (std::strcmp(arg, "--all") == 0) {
    options->all = true;
  } else if (std::strcmp(arg, "--wait") == 0) {
    options->wait = true;
    // A plain --wait puts back -1 (no limit) over any earlier --wait=SECONDS.
    options->waitSeconds = -1;
  } else if (std::strncmp(arg, "--wait=", 7) == 0) {
    options->wait = true;
    // SECONDS, counted in milliseconds later.
    return readNumberOption(arg, 6, 0, INT32_MAX / 1000, &options->waitSeconds);
  } else if (std::strncmp(arg, "--timeout=", 10) == 0) {
    // The bound INT32_MAX / 1000 (2147483) keeps the seconds times 1000 within int32_t; 0 is
    // refused because the field's 0 already means no limit.
    return readNumberOption(arg, 9, 1, INT32_MAX / 1000, &options->timeoutSeconds);
  } else if (std::strncmp(arg, "--password-file=", 16) == 0) {
    options->passwordFile = arg + 16;
    if (options->passwordFile.empty()) return "--password-file= needs a file";
  } else if (std::strncmp(arg, "--into=", 7) == 0) {
    options->into = arg + 7;
    if (options->into.empty()) return "--into= needs a folder";
  } else if (std::strncmp(arg, "--pins=", 7) == 0) {
    // The bare "--pins=@" is caught first, so an empty file name gets its own message and is not
    // handed to readPinFile.
    if (std::strcmp(arg, "--pins=@") == 0) return "--pins=@ needs a file (@- for standard input)";
    // A leading '@' reads PINs from the file named after it (arg + 8); otherwise the comma list
    // after '=' (arg + 7) is read; both fill options->pins.
    const std::string wrong =
        arg[7] == '@' ? readPinFile(arg + 8, &options->pins) : readPinList(arg + 7, &options->pins);
    if (!wrong.empty()) return std::string(arg) + ": " + wrong;
    options->pinsGiven = true;
    // Noted so that main can refuse --password-file when it too would read standard input.
    options->pinsFromInput = arg[7] == '@' && namesStandardInput(arg + 8);
  } else if (std::strncmp(arg, "--retry=", 8) == 0) {
    return readNumberOption(arg, 7, 1, kMostRetries, &options->retries);
  } else if (std::strncmp(arg, "--jobs=", 7) == 0) {
    // jobsGiven is set even when the value is then refused; the whole parse fails in that case
    // anyway.
    options->jobsGiven = true;
    return readNumberOption(arg, 6, 1, INT32_MAX, &options->jobs);
  } else {
    // A valued option given without '=' gets a message that shows the form it needs; any other
    // text, "--json=yes" or a bare "--" among them, is unknown.
    for (const char* valued : {"--timeout", "--into", "--pins", "--retry", "--jobs", "--password-file"}) {
      if (std::strcmp(arg, valued) == 0) return std::string(arg) + " needs a value: " + arg + "=...";
    }
    return std::string("unknown option ") + arg;
  }
  return {};
}

}  // namespace

bool takeLongOptions(int* argc, char** argv, LongOptions* options, std::string* problem) {
  // out is the next slot to keep; argv[0] stays where it is.
  int out = 1;
  int i = 1;
  bool ok = true;
  // The first argument that starts with neither '-' nor '/' is the command word; a long option
  // after it stays in argv for the command.
  for (; i < *argc && (argv[i][0] == '-' || argv[i][0] == '/'); ++i) {
    if (argv[i][0] == '-' && argv[i][1] == '-') {
      std::string wrong = readLongOption(argv[i], options);
      if (wrong.empty()) continue;
      // Only the first problem is kept, but the later options are still read: "--all --bogus
      // --jobs=0" reports the unknown option and still sets all.
      if (ok && problem != nullptr) *problem = std::move(wrong);
      ok = false;
      continue;
    }
    argv[out++] = argv[i];
  }
  // The command word and everything after it move down unchanged.
  for (; i < *argc; ++i) argv[out++] = argv[i];
  // Keeps argv null-ended at the new count; out never exceeds the old argc, so argv[out] exists.
  argv[out] = nullptr;
  *argc = out;
  return ok;
}

}  // namespace modhaul::cli
