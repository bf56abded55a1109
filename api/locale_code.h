// The locale words of localised group texts.
#ifndef MODHAUL_API_LOCALE_CODE_H_
#define MODHAUL_API_LOCALE_CODE_H_

#include <cstdint>

namespace modhaul {

// Maps a Windows language identifier to a locale word: language letters in
// the high 16 bits, country letters (or 0 for a language alone) in the low
// 16 bits. 0 for identifiers not in the table.
uint32_t localeCodeFromLanguageId(int32_t languageId);

}  // namespace modhaul

#endif  // MODHAUL_API_LOCALE_CODE_H_
