// The screens as the desktop converts them: the primary screen's first data
// row is its top (the title bar), the auxiliary screen's first data row is
// its bottom; both show the application names.
#include "handheld/screen.h"

#include <gtest/gtest.h>

#include "handheld/font.h"
#include "base/wire.h"

namespace modhaul::handheld {
namespace {

bool auxiliaryBlack(const ScreenImage& s, int x, int dataRow) {
  return (s.data[static_cast<size_t>(x * 13 + dataRow / 8)] >> (dataRow % 8)) & 1;
}

TEST(Screen, TitleBarIsAtTheTopOfBothPictures) {
  ScreenContent content{"PIN 1", {"app"}};
  auto primary = renderScreen(kScreenPrimary, content);
  ASSERT_TRUE(primary);
  ASSERT_EQ(primary->data.size(), 240u * 160u * 2u);
  uint16_t topLeft = readLE16(primary->data.data());
  uint16_t bottomLeft = readLE16(&primary->data[(159u * 240u) * 2u]);
  EXPECT_NE(topLeft, bottomLeft);
  EXPECT_EQ(topLeft & 0x001F, 0x0010) << "title bar blue";

  auto auxiliary = renderScreen(kScreenAuxiliary, content);
  ASSERT_TRUE(auxiliary);
  ASSERT_EQ(auxiliary->data.size(), 128u * 13u);
  EXPECT_TRUE(auxiliaryBlack(*auxiliary, 0, 99)) << "title bar on the top row";
  EXPECT_FALSE(auxiliaryBlack(*auxiliary, 0, 0)) << "white bottom row";
  EXPECT_FALSE(renderScreen(3, content));
}

TEST(Screen, PicturesChangeWithTheApplications) {
  auto a = renderScreen(kScreenAuxiliary, ScreenContent{"T", {"one"}});
  auto b = renderScreen(kScreenAuxiliary, ScreenContent{"T", {"two"}});
  EXPECT_NE(a->data, b->data);
  // Many lines end the list with "..." rather than running off the screen.
  std::vector<std::string> many(100, "x");
  EXPECT_TRUE(renderScreen(kScreenPrimary, ScreenContent{"T", many}));
}

TEST(Font, LowerCaseDrawsAsCapitalsAndUnknownAsQuestionMark) {
  EXPECT_EQ(glyphOf('a'), glyphOf('A'));
  EXPECT_NE(glyphOf('A'), glyphOf('B'));
  EXPECT_EQ(glyphOf('~'), glyphOf('?'));
  EXPECT_EQ(glyphOf(' '), 0);
}

}  // namespace
}  // namespace modhaul::handheld
