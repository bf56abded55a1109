// A small built-in bitmap font: 3x5 pixel glyphs for letters (upper case;
// lower case is drawn in capitals), digits and a few marks. Characters it
// lacks are drawn as '?'.
#ifndef MODHAUL_HANDHELD_FONT_H_
#define MODHAUL_HANDHELD_FONT_H_

#include <cstdint>

namespace modhaul::handheld {

constexpr int kGlyphWidth = 3;
constexpr int kGlyphHeight = 5;

// The glyph of `c`: bit (row * 3 + (2 - column)) is set where the pixel is
// lit, row 0 at the top.
uint16_t glyphOf(char c);

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_FONT_H_
