/*
 * Reads the short options and checks numbers: convertNumber reads a number in an automatic base
 * and clamps it to int32_t, isWholeNumber checks that the whole text was read, and parseOptions
 * fills Options by each argument's second letter until the command word.
 */
#include "cli/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cli/password.h"

namespace modhaul::cli {

int32_t convertNumber(const char* text) {
  errno = 0;
  long long value = std::strtoll(text, nullptr, 0);
  // strtoll saturates at LLONG_MAX, so an even longer hexadecimal text also ends at INT32_MAX.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool isWholeNumber(const char* text) {
  char* end = nullptr;
  std::strtoll(text, &end, 0);
  return end != text && *end == '\0';
}

// Any nonzero value passes; a zero must come from a text read whole, so "0" passes and "09" or
// "0x" do not.
bool isPinText(const char* text) { return convertNumber(text) != 0 || isWholeNumber(text); }

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void overwrite(char* text) {
  // volatile keeps the zeroing stores from being dropped as dead writes.
  volatile char* p = text;
  while (*p != '\0') *p++ = '\0';
}

}  // namespace

int parseOptions(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i < argc && (argv[i][0] == '-' || argv[i][0] == '/'); ++i) {
    char* rest = argv[i] + 2;
    switch (argv[i][1]) {
      case 'p':
      case 'P':
        if (!isDigit(*rest) || !isPinText(rest)) return -1;
        options->pin = convertNumber(rest);
        options->pinGiven = true;
        break;
      case 'd':
      case 'D':
        if (!isDigit(*rest)) return -1;
        options->debugMode = *rest - '0';
        break;
      case 'w':
      case 'W':
        setCommandLinePassword(rest);
        options->hasPassword = true;
        overwrite(rest);
        break;
      case 'q':
      case 'Q':
        options->quiet = true;
        break;
      case 'u':
      case 'U':
        options->connectionType = 3;
        break;
      case 'x':
      case 'X':
        options->noResetMode = true;
        break;
      default:
        return -1;
    }
  }
  // Arguments that run out before a command word give -1.
  return i < argc ? i : -1;
}

}  // namespace modhaul::cli
