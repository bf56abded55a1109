/*
 * Replaces control bytes with '?' when text goes to a terminal and passes it unchanged elsewhere.
 * The stream overload decides by isatty and forwards to the bool overload.
 */
#include "base/shown_text.h"

#include <unistd.h>

namespace modhaul {

std::string defuseControls(std::string_view text, std::string_view kept) {
  std::string shown(text);
  for (char& c : shown) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte == 0x7F) && kept.find(c) == std::string_view::npos) c = '?';
  }
  return shown;
}

std::string shownOn(std::FILE* stream, std::string_view text) {
  // A null stream counts as no terminal, so its text comes back unchanged.
  return shownOn(stream != nullptr && ::isatty(::fileno(stream)) == 1, text);
}

std::string shownOn(bool terminal, std::string_view text) {
  return terminal ? defuseControls(text) : std::string(text);
}

}  // namespace modhaul
