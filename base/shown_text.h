// Text from outside (module files, JAD files, the handheld) as a terminal
// shows it: no control character reaches a terminal, so such text cannot
// send escape sequences; text written anywhere else keeps its bytes. Both
// the tool and the library's own printed lines follow this one rule.
#ifndef MODHAUL_BASE_SHOWN_TEXT_H_
#define MODHAUL_BASE_SHOWN_TEXT_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace modhaul {

// `text` with every control character (below 0x20, and 0x7F) replaced by
// '?', as ls shows file names, except those listed in `kept`. Other bytes
// (UTF-8 included) are kept.
std::string defuseControls(std::string_view text, std::string_view kept = {});

// `text` as written to `stream`: defused when the stream is a terminal,
// else unchanged.
std::string shownOn(std::FILE* stream, std::string_view text);

// The same for a stream already known to be a terminal or not.
std::string shownOn(bool terminal, std::string_view text);

}  // namespace modhaul

#endif  // MODHAUL_BASE_SHOWN_TEXT_H_
