// The handheld's two screens as the screen dump delivers them: the primary
// colour screen (240 x 160, RGB565, rows top first, little-endian pixels) and
// the monochrome auxiliary screen (128 x 100, one bit a pixel, stored by
// columns of 13 bytes, least significant bit first, a set bit is black, row
// 0 at the bottom).
#ifndef MODHAUL_HANDHELD_SCREEN_H_
#define MODHAUL_HANDHELD_SCREEN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modhaul::handheld {

constexpr uint32_t kScreenActive = 0;
constexpr uint32_t kScreenPrimary = 1;
constexpr uint32_t kScreenAuxiliary = 2;

struct ScreenImage {
  uint16_t type = 0;  // the screen shown: 1 primary, 2 auxiliary
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t depth = 0;  // bits per pixel
  std::vector<uint8_t> data;
};

// What the screens show: a title line and then one line per entry (the
// installed applications), in the built-in font.
struct ScreenContent {
  std::string title;
  std::vector<std::string> lines;
};

// The picture of screen `which` (kScreenActive shows the primary screen);
// nullopt for any other value.
std::optional<ScreenImage> renderScreen(uint32_t which, const ScreenContent& content);

}  // namespace modhaul::handheld

#endif  // MODHAUL_HANDHELD_SCREEN_H_
