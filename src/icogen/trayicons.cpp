/*
 * Builds the tray status icons from the embedded logo masks. Icons() loads every size in
 * trayIconSizes, tints the whole set once per colour, and keeps only the encoded second frame.
 * Load or encode failures end the process.
 */
#include "icogen/trayicons.h"

#include "base/format.h"
#include "base/log.h"

namespace vn::icogen {

Image mustLoadAlpha(std::string_view name) {
  std::string_view file = EmbeddedFile(name);
  if (file.empty()) Log().Fatal(std::string("load icon alpha: ") + "file does not exist: " + std::string(name));
  auto img = DecodePNG(file);
  if (!img) Log().Fatal("decode icon alpha: " + img.error().Text());
  return *img;
}

Result<std::string> encodeIcon(const std::vector<Image>& frames) {
  if (frames.size() < 2) return Fail(Error::New("no 22-pixel frame"));
  // Index 1 is the 22-pixel frame only because trayIconSizes lists 16 first and 22 second.
  return EncodePNG(frames[1]);
}

const TrayIcons& Icons() {
  // The function-local static is built once, on the first call, and C++ makes that initialisation
  // safe across threads.
  static const TrayIcons icons = [] {
    std::vector<Image> masks;
    for (int size : trayIconSizes) masks.push_back(mustLoadAlpha(Sprintf("icons/logo-alpha-%d.png", size)));
    auto make = [&](uint8_t r, uint8_t g, uint8_t b) {
      auto png = encodeIcon(ColorizeFrames(masks, r, g, b));
      if (!png) Log().Fatal("encode tray icon: " + png.error().Text());
      return *png;
    };
    return TrayIcons{make(232, 64, 64), make(56, 200, 120), make(240, 160, 48), make(96, 96, 112)};
  }();
  return icons;
}

}  // namespace vn::icogen
