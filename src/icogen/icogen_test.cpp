/*
 * Checks the embedded logo masks and the tinted tray icons built from them, pixel by pixel, and
 * checks that bad input to the PNG and icon helpers fails.
 */
#include "icogen/icogen.h"

#include <gtest/gtest.h>

#include "icogen/trayicons.h"

namespace vn::icogen {
namespace {

TEST(IcogenTest, EmbeddedMasksAreSquareWhiteAlphaImages) {
  for (int size : {16, 22, 24, 32, 64, 128, 256}) {
    SCOPED_TRACE(size);
    Image m = mustLoadAlpha("icons/logo-alpha-" + std::to_string(size) + ".png");
    ASSERT_EQ(m.width, size);
    ASSERT_EQ(m.height, size);
    // A mask needs fully opaque, fully clear and partial-alpha pixels, which shows that an
    // anti-aliased shape is drawn rather than a blank or solid square.
    bool opaque = false, clear = false, edge = false;
    for (size_t i = 0; i < m.pix.size(); i += 4) {
      EXPECT_EQ(m.pix[i], 255);
      uint8_t a = m.pix[i + 3];
      opaque |= a == 255;
      clear |= a == 0;
      edge |= a > 0 && a < 255;
    }
    EXPECT_TRUE(opaque && clear && edge);  // a drawn shape with smooth edges
  }
  // Sizes outside the embedded list give an empty view.
  EXPECT_TRUE(EmbeddedFile("icons/logo-alpha-48.png").empty());
}

// Tinting keeps the mask's alpha and the exact colour, also on partly transparent edge pixels,
// and the PNG keeps them unpremultiplied.
TEST(IcogenTest, TrayIconsCarryTheirColourAtTwentyTwoPixels) {
  const Image mask = mustLoadAlpha("icons/logo-alpha-22.png");
  struct Case {
    const std::string* png;
    uint8_t r, g, b;
  };
  const TrayIcons& icons = Icons();
  // The expected colours match the ones Icons() passes for each state, so any change there must
  // change this table too.
  const std::vector<Case> cases = {{&icons.iconRed, 232, 64, 64},
                                   {&icons.iconGreen, 56, 200, 120},
                                   {&icons.iconAmber, 240, 160, 48},
                                   {&icons.iconGrey, 96, 96, 112}};
  for (const auto& c : cases) {
    auto img = DecodePNG(*c.png);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 22);
    ASSERT_EQ(img->height, 22);
    for (size_t i = 0; i < img->pix.size(); i += 4) {
      // The alpha is compared at the same offset in the mask because the icon and the 22-pixel
      // mask have identical dimensions.
      EXPECT_EQ(img->pix[i + 3], mask.pix[i + 3]);
      // Colour is only checked where alpha is nonzero, but partial-alpha pixels must keep the
      // exact colour, which fails if the encoder premultiplies.
      if (img->pix[i + 3] == 0) continue;
      EXPECT_EQ(img->pix[i], c.r);
      EXPECT_EQ(img->pix[i + 1], c.g);
      EXPECT_EQ(img->pix[i + 2], c.b);
    }
  }
  EXPECT_FALSE(DecodePNG("not a png"));
  // A single frame has no second entry, so encodeIcon reports the missing 22-pixel frame.
  EXPECT_FALSE(encodeIcon({mask}));
}

}  // namespace
}  // namespace vn::icogen
