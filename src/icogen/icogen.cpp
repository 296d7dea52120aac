/*
 * Converts between PNG bytes and a flat 8-bit RGBA `Image` through libpng's simplified API, and
 * tints alpha masks into solid-colour images. DecodePNG always asks libpng for RGBA so that every
 * decoded image has the same 4-bytes-per-pixel layout that Colorize and EncodePNG index into. None
 * of the functions keep state between calls.
 */
#include "icogen/icogen.h"

#include <png.h>

#include <cstring>

#include "base/format.h"

namespace vn::icogen {

Result<Image> DecodePNG(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    return Fail(Errorf("png: %s", img.message));
  }
  // The format is set after the header is read and before the size is computed, so libpng converts
  // any input to RGBA and PNG_IMAGE_SIZE yields width * height * 4, e.g. 22 * 22 * 4 = 1936 bytes.
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.pix.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows, and the null background and colormap fit a
  // non-colour-mapped RGBA output.
  if (!png_image_finish_read(&img, nullptr, out.pix.data(), 0, nullptr)) {
    Error err = Errorf("png: %s", img.message);
    png_image_free(&img);
    return Fail(err);
  }
  return out;
}

Result<std::string> EncodePNG(const Image& src) {
  // This check keeps the buffer size equal to the width * height * 4 bytes that libpng reads for
  // these dimensions.
  if (src.width <= 0 || src.height <= 0 || src.pix.size() != size_t(src.width) * size_t(src.height) * 4) {
    return Fail(Error::New("png: image has no pixels or the wrong size"));
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(src.width);
  img.height = static_cast<png_uint_32>(src.height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first pass only measures the encoded size into `size`. The second pass writes into a
  // buffer of that size, and the string is then shrunk to the bytes actually written.
  if (!png_image_write_get_memory_size(img, size, 0, src.pix.data(), 0, nullptr)) {
    return Fail(Errorf("png: %s", img.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, src.pix.data(), 0, nullptr)) {
    return Fail(Errorf("png: %s", img.message));
  }
  out.resize(size);
  return out;
}

Image Colorize(const Image& mask, uint8_t red, uint8_t green, uint8_t blue) {
  Image out{mask.width, mask.height, std::vector<uint8_t>(mask.pix.size())};
  // The `i + 3` bound leaves any trailing bytes short of a whole pixel at zero, and an empty mask
  // gives an empty image with the mask's dimensions.
  for (size_t i = 0; i + 3 < mask.pix.size(); i += 4) {
    out.pix[i] = red;
    out.pix[i + 1] = green;
    out.pix[i + 2] = blue;
    out.pix[i + 3] = mask.pix[i + 3];
  }
  return out;
}

std::vector<Image> ColorizeFrames(const std::vector<Image>& masks, uint8_t red, uint8_t green, uint8_t blue) {
  std::vector<Image> out;
  out.reserve(masks.size());
  for (const auto& m : masks) out.push_back(Colorize(m, red, green, blue));
  return out;
}

}  // namespace vn::icogen
