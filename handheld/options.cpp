/*
 * Turns modhaul-handheld's command line into a Config, supplies the --help text and works out
 * where the database goes when no --store is given. parseOptions walks argv once from index 1, and
 * each option that takes a value consumes the next argument. Numbers go through parseInteger,
 * which requires the whole string to parse and to fall within a per-option range. Command and
 * reply codes go through parseCode, which also accepts a single character. The first bad argument
 * stops parsing with an error line, and --help stops it with kHelp.
 */
#include "handheld/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modhaul::handheld {

namespace {

// A whole-string integer in any base (0x.., 0.., decimal) within [lo, hi].
bool parseInteger(const char* text, int64_t lo, int64_t hi, int64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll signals overflow only by setting errno, so errno is cleared first to tell a fresh
  // overflow from a stale value. Checking that *end is the terminator rejects trailing text such
  // as "12x".
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

// A command or reply code: a number 0..255 or a single character.
bool parseCode(const std::string& text, uint8_t* code) {
  int64_t v = 0;
  // A single non-digit character is taken as its own byte, so "k" becomes 'k'. A single digit
  // falls through to the numeric path, so "0" means code 0 rather than the character '0'.
  if (text.size() == 1 && !(text[0] >= '0' && text[0] <= '9')) {
    *code = static_cast<uint8_t>(text[0]);
    return true;
  }
  if (!parseInteger(text.c_str(), 0, 255, &v)) return false;
  *code = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

const char* usageText() {
  return "Usage: modhaul-handheld [options]\n"
         "Plays one handheld at a device endpoint until SIGINT, SIGTERM or SIGHUP.\n"
         "\n"
         "  --pin N                 the handheld's PIN (any base; default 0x2a000001)\n"
         "  --store PATH            its database (default: under $XDG_DATA_HOME/modhaul);\n"
         "                          :memory: keeps nothing after exit\n"
         "  --password-file PATH    protect the handheld with the password in PATH\n"
         "                          (first line; - reads standard input)\n"
         "  --max-attempts N        password attempts before the data is erased (default 10)\n"
         "\n"
         "Knobs:\n"
         "  --answer C=X            answer command C with reply code X (numbers or one\n"
         "                          character, e.g. 113=k)\n"
         "  --unknown C             treat command C as unknown (reply 'q')\n"
         "  --in-use NAME           module NAME counts as running\n"
         "  --excluded NAME         IT policy excludes module NAME (load gives 'r')\n"
         "  --required NAME         IT policy requires module NAME (erase gives 's')\n"
         "  --flash-capacity BYTES  space for modules, groups and streams\n"
         "  --delay MS              wait MS milliseconds before every reply packet\n"
         "  --drop-after N          close a channel's connection after N requests\n"
         "  --first-handle N        hand out module and group handles from N on (1-65535)\n"
         "\n"
         "  -v, --verbose           log more (repeat for every packet)\n"
         "  -q, --quiet             log only errors\n"
         "  --help                  this text\n";
}

ParseResult parseOptions(int argc, const char* const* argv, Config* config, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Advances i past the value it returns, so the loop's ++i moves on to the next option. At the
    // end of argv it fails with an error naming the option.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        *error = "option " + option + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    auto bad = [&](const char* what) {
      *error = "invalid value for " + option + ": " + what;
      return ParseResult::kError;
    };
    const char* v = nullptr;
    int64_t n = 0;
    // --help returns as soon as it is reached. Options before it have already been applied to
    // *config, and anything after it is never checked.
    if (option == "--help" || option == "-h") return ParseResult::kHelp;
    if (option == "-v" || option == "--verbose") {
      ++config->verbosity;
    } else if (option == "-q" || option == "--quiet") {
      // Quiet resets verbosity to 0, so a -v that comes later raises it again from there.
      config->verbosity = 0;
    } else if (option == "--pin") {
      if (!value(&v)) return ParseResult::kError;
      // The range INT32_MIN..UINT32_MAX accepts both signed and unsigned spellings. Going through
      // uint32_t keeps the bit pattern, so 0xFFFFFFFE becomes -2.
      if (!parseInteger(v, INT32_MIN, UINT32_MAX, &n)) return bad(v);
      config->pin = static_cast<int32_t>(static_cast<uint32_t>(n));
    } else if (option == "--store") {
      if (!value(&v)) return ParseResult::kError;
      if (*v == '\0') return bad("empty path");
      config->storePath = v;
    } else if (option == "--password-file") {
      if (!value(&v)) return ParseResult::kError;
      config->passwordFile = v;
    } else if (option == "--max-attempts") {
      if (!value(&v)) return ParseResult::kError;
      if (!parseInteger(v, 1, 1000, &n)) return bad(v);
      config->maxAttempts = static_cast<int32_t>(n);
    } else if (option == "--answer") {
      if (!value(&v)) return ParseResult::kError;
      std::string pair = v;
      // Splits at the first '=', so "113=k" maps command 113 to reply 'k'. Giving the same command
      // again overwrites the earlier answer.
      size_t eq = pair.find('=');
      uint8_t command = 0;
      uint8_t code = 0;
      if (eq == std::string::npos || !parseCode(pair.substr(0, eq), &command) ||
          !parseCode(pair.substr(eq + 1), &code)) {
        return bad(v);
      }
      config->answers[command] = code;
    } else if (option == "--unknown") {
      if (!value(&v)) return ParseResult::kError;
      uint8_t command = 0;
      if (!parseCode(v, &command)) return bad(v);
      config->unknownCommands.insert(command);
    } else if (option == "--in-use" || option == "--excluded" || option == "--required") {
      if (!value(&v)) return ParseResult::kError;
      if (*v == '\0') return bad("empty module name");
      // Picks one of the three name sets by option; a repeated name is stored once in its set.
      auto& names = option == "--in-use"     ? config->inUseModules
                    : option == "--excluded" ? config->excludedModules
                                             : config->requiredModules;
      names.insert(v);
    } else if (option == "--flash-capacity") {
      if (!value(&v)) return ParseResult::kError;
      if (!parseInteger(v, 0, INT64_MAX, &n)) return bad(v);
      config->flashCapacity = n;
    } else if (option == "--delay") {
      if (!value(&v)) return ParseResult::kError;
      if (!parseInteger(v, 0, 60000, &n)) return bad(v);
      config->replyDelayMs = static_cast<int32_t>(n);
    } else if (option == "--drop-after") {
      if (!value(&v)) return ParseResult::kError;
      if (!parseInteger(v, 1, INT64_MAX, &n)) return bad(v);
      config->dropAfterRequests = n;
    } else if (option == "--first-handle") {
      if (!value(&v)) return ParseResult::kError;
      if (!parseInteger(v, 1, 0xFFFF, &n)) return bad(v);
      config->firstHandle = static_cast<int32_t>(n);
    } else {
      *error = "unknown option " + option;
      return ParseResult::kError;
    }
  }
  return ParseResult::kRun;
}

std::string defaultStorePath(int32_t pin) {
  std::string base;
  const char* data = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME is used. Otherwise the base falls back to HOME, then to the
  // password database entry, and the result is empty when none of them is absolute.
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* entry = getpwuid(getuid());
      home = entry ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return std::string();
    base = std::string(home) + "/.local/share";
  }
  // "/modhaul/handheld-" (18) plus 8 hex digits plus ".db" (3) needs 29 bytes and a terminator,
  // well within 48. A PIN of -1 prints as ffffffff.
  char name[48];
  std::snprintf(name, sizeof name, "/modhaul/handheld-%08" PRIx32 ".db", static_cast<uint32_t>(pin));
  return base + name;
}

}  // namespace modhaul::handheld
