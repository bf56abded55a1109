/*
 * Draws the screen content into one of the handheld's two screen pictures and encodes it for a
 * screen dump. A Canvas holds RGB565 pixels that fill() and text() paint, clipping anything
 * outside the frame. drawPage lays out a title bar and the lines, scaled per screen. primary()
 * encodes every pixel as a little-endian 16-bit value, row after row. auxiliary() keeps only black
 * pixels as bits in columns, flipped so the bottom row comes first. renderScreen chooses between
 * the two by screen number.
 */
#include "handheld/screen.h"

#include "handheld/font.h"
#include "base/wire.h"

namespace modhaul::handheld {

namespace {

constexpr int kPrimaryWidth = 240;
constexpr int kPrimaryHeight = 160;
constexpr int kAuxiliaryWidth = 128;
constexpr int kAuxiliaryHeight = 100;
constexpr int kAuxiliaryColumnStride = 13;  // bytes per column: 104 bits >= 100 rows

constexpr uint16_t kWhite = 0xFFFF;
constexpr uint16_t kBlack = 0x0000;
constexpr uint16_t kTitleBlue = 0x0010;
constexpr uint16_t kListGrey = 0xE71C;

// A frame of RGB565 pixels to draw on before encoding.
class Canvas {
 public:
  // Every pixel starts as the background colour, in rows of width pixels.
  Canvas(int width, int height, uint16_t background)
      : width_(width), height_(height), pixels_(static_cast<size_t>(width * height), background) {}

  int width() const { return width_; }
  int height() const { return height_; }
  // Does no bounds check; callers pass coordinates inside the frame.
  uint16_t at(int x, int y) const { return pixels_[static_cast<size_t>(y * width_ + x)]; }

  // Rectangles may reach past the edges; set() drops the pixels that fall outside.
  void fill(int x0, int y0, int w, int h, uint16_t colour) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) set(x, y, colour);
    }
  }

  // Draws text from (x, y) at `scale` pixels per font pixel; what does not
  // fit the width is cut off.
  void text(int x, int y, const std::string& s, int scale, uint16_t colour) {
    for (char c : s) {
      // A glyph that would cross the right edge ends the text, and every later character is
      // dropped with it.
      if (x + kGlyphWidth * scale > width_) break;
      uint16_t glyph = glyphOf(c);
      for (int row = 0; row < kGlyphHeight; ++row) {
        for (int column = 0; column < kGlyphWidth; ++column) {
          // Each glyph row takes three bits of the mask, its left column in the highest of the
          // three: row 1, column 0 is bit 5.
          if (glyph & (1u << (row * 3 + (2 - column)))) {
            fill(x + column * scale, y + row * scale, scale, scale, colour);
          }
        }
      }
      // Advances by the glyph width plus one blank column, all scaled.
      x += (kGlyphWidth + 1) * scale;
    }
  }

 private:
  void set(int x, int y, uint16_t colour) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) {
      pixels_[static_cast<size_t>(y * width_ + x)] = colour;
    }
  }

  int width_;
  int height_;
  std::vector<uint16_t> pixels_;
};

// Title bar, then the lines on a light background; lines that do not fit
// end the list with "...".
void drawPage(Canvas& canvas, const ScreenContent& content, int scale, uint16_t bar,
              uint16_t titleColour, uint16_t lineColour) {
  // Each line is the glyph height plus two pixels of spacing, times the scale; the bar is one line
  // plus one margin high.
  int lineHeight = (kGlyphHeight + 2) * scale;
  int margin = scale * 2;
  canvas.fill(0, 0, canvas.width(), lineHeight + margin, bar);
  canvas.text(margin, margin, content.title, scale, titleColour);
  int y = lineHeight + 2 * margin;
  for (size_t i = 0; i < content.lines.size(); ++i) {
    // Stops when this line and one more would pass the bottom while entries remain, and draws
    // "..." in this line's place. The final entry is drawn even when only it fits.
    if (y + 2 * lineHeight > canvas.height() && i + 1 < content.lines.size()) {
      canvas.text(margin, y, "...", scale, lineColour);
      break;
    }
    canvas.text(margin, y, content.lines[i], scale, lineColour);
    y += lineHeight;
  }
}

ScreenImage primary(const ScreenContent& content) {
  Canvas canvas(kPrimaryWidth, kPrimaryHeight, kListGrey);
  // Scale 2, with a blue bar, a white title and black lines on light grey.
  drawPage(canvas, content, 2, kTitleBlue, kWhite, kBlack);
  ScreenImage image{1, kPrimaryWidth, kPrimaryHeight, 16, {}};
  // Two bytes per pixel: 240 * 160 * 2 = 76800 bytes, the pixel at (x, y) starting at byte (y *
  // 240 + x) * 2.
  image.data.resize(static_cast<size_t>(kPrimaryWidth * kPrimaryHeight * 2));
  for (int y = 0; y < kPrimaryHeight; ++y) {
    for (int x = 0; x < kPrimaryWidth; ++x) {
      writeLE16(&image.data[static_cast<size_t>((y * kPrimaryWidth + x) * 2)], canvas.at(x, y));
    }
  }
  return image;
}

ScreenImage auxiliary(const ScreenContent& content) {
  Canvas canvas(kAuxiliaryWidth, kAuxiliaryHeight, kWhite);
  // Scale 1, with a black bar and a white title on white; lines are black so they become set bits.
  drawPage(canvas, content, 1, kBlack, kWhite, kBlack);
  ScreenImage image{2, kAuxiliaryWidth, kAuxiliaryHeight, 1, {}};
  image.data.assign(static_cast<size_t>(kAuxiliaryWidth * kAuxiliaryColumnStride), 0);
  // The auxiliary screen counts its rows from the bottom: data row 0 is the
  // lowest row of the picture.
  for (int x = 0; x < kAuxiliaryWidth; ++x) {
    for (int y = 0; y < kAuxiliaryHeight; ++y) {
      // Only pixels that are exactly black set a bit, so the white title inside the black bar
      // stays clear.
      if (canvas.at(x, kAuxiliaryHeight - 1 - y) == kBlack) {
        // Column x takes 13 bytes, data row y its bit y % 8 of byte y / 8. The picture's top row
        // becomes data row 99, so it lands in byte x * 13 + 12 at bit 3.
        image.data[static_cast<size_t>(x * kAuxiliaryColumnStride + y / 8)] |=
            static_cast<uint8_t>(1u << (y % 8));
      }
    }
  }
  return image;
}

}  // namespace

std::optional<ScreenImage> renderScreen(uint32_t which, const ScreenContent& content) {
  switch (which) {
    // The active screen is always shown as the primary one.
    case kScreenActive:
    case kScreenPrimary:
      return primary(content);
    case kScreenAuxiliary:
      return auxiliary(content);
    default:
      return std::nullopt;
  }
}

}  // namespace modhaul::handheld
