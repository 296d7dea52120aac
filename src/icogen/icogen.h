// Tinted icons from alpha masks: the tray's four status icons are one white logo mask drawn in
// four colours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::icogen {

// 8 bits per channel, red-green-blue-alpha, not premultiplied, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4
};

// Any PNG, converted to 8-bit RGBA (a 16-bit alpha keeps its high byte).
Result<Image> DecodePNG(std::string_view bytes);
Result<std::string> EncodePNG(const Image& img);

// The mask's bounds, every pixel in the given colour with the mask pixel's alpha.
Image Colorize(const Image& mask, uint8_t red, uint8_t green, uint8_t blue);
std::vector<Image> ColorizeFrames(const std::vector<Image>& masks, uint8_t red, uint8_t green, uint8_t blue);

// The embedded mask files ("icons/logo-alpha-<size>.png" for 16, 22, 24, 32, 64, 128, 256);
// empty when the name is not one of them.
std::string_view EmbeddedFile(std::string_view name);

}  // namespace vn::icogen
