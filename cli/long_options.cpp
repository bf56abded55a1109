#include "cli/long_options.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace modhaul::cli {

const char* const kLongOptionsHelp =
    "\n"
    "Long options (before <command>):\n"
    "--json             Writes the results as one JSON document\n"
    "--wait[=SECONDS]   Waits for the handheld to be attached (default: no limit)\n"
    "--all              Runs the command on every attached handheld\n"
    "--pins=PIN,...     Runs the command on the handhelds with these PINs, as --all does\n"
    "--jobs=N           With --all or --pins: at most N handhelds at once (default: 16)\n"
    "--retry=N          With --all or --pins: runs that could not reach their handheld\n"
    "                   (status 3) start again 1 s later, up to N more times\n"
    "--timeout=SECONDS  Fails when the handheld leaves a request unanswered this long\n"
    "                   (default: waits as long as the handheld stays attached)\n"
    "--into=DIR         save and screenshot write their files into DIR (made when missing);\n"
    "                   with --all or --pins into DIR/<PIN> for each handheld\n"
    "--help             Prints this text\n"
    "--version          Prints the versions of the tool and the library\n"
    "\n"
    "  enum --long      Lists each handheld's properties and whether its channel is free\n"
    "  load --changed <.cod file|.jad file|@manifest> ...\n"
    "                   Leaves out the files whose modules the handheld holds already\n"
    "  load --changed --dry-run <...>\n"
    "                   Only tells which files differ (\"Changed\"); loads nothing\n"
    "  eventlog --follow  Prints new event-log entries as they appear\n"
    "\n"
    "Environment: MODHAUL_PIN is the default for -p.\n";

LongOptions& longOptions() {
  static LongOptions options;
  return options;
}

namespace {

// A whole number in decimal digits only (no sign, no blanks), from `least`
// up to `most`.
bool readNumber(const char* text, int32_t least, int32_t most, int32_t* number) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  long long value = std::strtoll(text, nullptr, 10);
  if (errno != 0 || value < least || value > most) return false;
  *number = static_cast<int32_t>(value);
  return true;
}

// A comma-separated list of PINs, each written as -p takes it (decimal, 0x
// hexadecimal or leading-0 octal) but whole, not 0 and at most 32 bits; no
// PIN twice, as two runs on one handheld would meet on its channel.
bool readPinList(const char* text, std::vector<int32_t>* pins) {
  pins->clear();
  for (;;) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || value == 0 || value > UINT32_MAX || (*end != ',' && *end != '\0')) return false;
    const int32_t pin = static_cast<int32_t>(static_cast<uint32_t>(value));
    for (int32_t listed : *pins) {
      if (listed == pin) return false;
    }
    pins->push_back(pin);
    if (*end == '\0') return true;
    text = end + 1;
  }
}

bool readLongOption(const char* arg, LongOptions* options) {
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
    options->waitSeconds = -1;
  } else if (std::strncmp(arg, "--wait=", 7) == 0) {
    options->wait = true;
    // SECONDS, counted in milliseconds later.
    return readNumber(arg + 7, 0, INT32_MAX / 1000, &options->waitSeconds);
  } else if (std::strncmp(arg, "--timeout=", 10) == 0) {
    return readNumber(arg + 10, 1, INT32_MAX / 1000, &options->timeoutSeconds);
  } else if (std::strncmp(arg, "--into=", 7) == 0) {
    options->into = arg + 7;
    return !options->into.empty();
  } else if (std::strncmp(arg, "--pins=", 7) == 0) {
    return readPinList(arg + 7, &options->pins);
  } else if (std::strncmp(arg, "--retry=", 8) == 0) {
    return readNumber(arg + 8, 1, kMostRetries, &options->retries);
  } else if (std::strncmp(arg, "--jobs=", 7) == 0) {
    options->jobsGiven = true;
    return readNumber(arg + 7, 1, INT32_MAX, &options->jobs);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool takeLongOptions(int* argc, char** argv, LongOptions* options) {
  int out = 1;
  int i = 1;
  bool ok = true;
  for (; i < *argc && (argv[i][0] == '-' || argv[i][0] == '/'); ++i) {
    if (argv[i][0] == '-' && argv[i][1] == '-') {
      if (!readLongOption(argv[i], options)) ok = false;
      continue;
    }
    argv[out++] = argv[i];
  }
  for (; i < *argc; ++i) argv[out++] = argv[i];
  argv[out] = nullptr;
  *argc = out;
  return ok;
}

}  // namespace modhaul::cli
