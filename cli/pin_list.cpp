/*
 * Parses PIN lists: comma-separated option text through readPinList, and files through readPinFile
 * and readPinLines. Every token goes through readPin and duplicates through addOnce. Any error
 * clears *pins and returns a message; success returns an empty text.
 */
#include "cli/pin_list.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/shown_text.h"

namespace modhaul::cli {
namespace {

// One PIN, written whole as -p takes it; not 0 and at most 32 bits.
bool readPin(std::string_view token, int32_t* pin) {
  // A leading digit is required because strtoull would also accept leading blanks and a sign, and
  // "-1" would wrap around.
  if (token.empty() || token.front() < '0' || token.front() > '9') return false;
  const std::string text(token);
  char* end = nullptr;
  errno = 0;
  // Base 0 picks the radix from the prefix: "0x10" is 16, "010" is 8, "10" is 10.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // end must reach the terminator, so "12ab" is refused; errno catches overflow past unsigned long
  // long. An accepted value keeps its 32-bit pattern, so 0xFFFFFFFF becomes -1.
  if (errno != 0 || value == 0 || value > UINT32_MAX || *end != '\0') return false;
  *pin = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
}

// Adds `pin` to *pins unless `seen` has it already; false then.
bool addOnce(int32_t pin, std::unordered_set<int32_t>* seen, std::vector<int32_t>* pins) {
  // insert reports false for a PIN already seen.
  if (!seen->insert(pin).second) return false;
  pins->push_back(pin);
  return true;
}

}  // namespace

std::string readPinList(std::string_view text, std::vector<int32_t>* pins) {
  pins->clear();
  std::unordered_set<int32_t> seen;
  for (;;) {
    // substr(0, npos) takes the rest. An empty token from "", "1,,2" or a trailing comma fails
    // readPin.
    const size_t comma = text.find(',');
    int32_t pin = 0;
    if (!readPin(text.substr(0, comma), &pin) || !addOnce(pin, &seen, pins)) {
      pins->clear();
      return "give PINs separated by commas, each once, none 0 and none above 0xFFFFFFFF";
    }
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

std::string readPinLines(std::string_view text, std::vector<int32_t>* pins) {
  pins->clear();
  // An editor of another system may start the file with a UTF-8 byte order
  // mark, which no terminal shows: "\"0x2100000a\" is not a PIN" would follow.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::unordered_set<int32_t> seen;
  int lineNumber = 0;
  // A last line without '\n' ends at text.size(). start then passes the end, so a final line end
  // adds no empty line.
  for (size_t start = 0; start < text.size();) {
    ++lineNumber;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto where = [lineNumber] { return "line " + std::to_string(lineNumber); };
    // A NUL byte means a binary file named by mistake, not a list.
    if (line.find('\0') != std::string_view::npos) {
      pins->clear();
      return where() + " holds a NUL byte: not a list of PINs";
    }
    // Everything from '#' on is a comment; without one, find gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    // '\r' among the separators lets CRLF lines through. Commas and blanks let a line hold several
    // PINs.
    constexpr std::string_view kSeparators = " \t\r\v\f,";
    for (size_t at = 0; (at = line.find_first_not_of(kSeparators, at)) != std::string_view::npos;) {
      // When no separator follows, after is npos: the token runs to the line's end and the loop
      // stops.
      const size_t after = line.find_first_of(kSeparators, at);
      const std::string_view token = line.substr(at, after - at);
      at = after;
      int32_t pin = 0;
      if (!readPin(token, &pin)) {
        pins->clear();
        return where() + ": \"" + defuseControls(token) +
               "\" is not a PIN (decimal, 0x hexadecimal or leading-0 octal, not 0, at most 0xFFFFFFFF)";
      }
      if (!addOnce(pin, &seen, pins)) {
        pins->clear();
        return where() + ": " + std::string(token) + " is listed twice";
      }
    }
  }
  // A file that is empty or holds only comments gives an empty list and no error.
  return {};
}

std::string readPinFile(const std::string& path, std::vector<int32_t>* pins) {
  pins->clear();
  const bool standardInput = path == "-";
  // "-" reads standard input, which is left open afterwards.
  std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::string("cannot open it: ") + std::strerror(errno);
  // One byte past the limit shows that a file is too large without reading all of it.
  std::string text(kMostPinFileBytes + 1, '\0');
  const size_t n = std::fread(text.data(), 1, text.size(), file);
  const bool failed = std::ferror(file) != 0;
  // errno is saved before fclose can change it; EIO stands in when ferror is set but errno is 0.
  const int error = errno;
  if (!standardInput) std::fclose(file);
  if (failed) return std::string("cannot read it: ") + std::strerror(error != 0 ? error : EIO);
  // Shifting by 20 gives the limit in MiB for the message.
  if (n > kMostPinFileBytes) return "it is larger than " + std::to_string(kMostPinFileBytes >> 20) + " MiB";
  text.resize(n);
  return readPinLines(text, pins);
}

}  // namespace modhaul::cli
