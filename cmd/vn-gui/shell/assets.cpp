#include "shell/assets.h"

#include <array>
#include <utility>

#include "base/paths.h"
#include "base/text.h"

namespace vn::gui {

const char* const kContentSecurityPolicy =
    "default-src 'self' vn:; script-src 'self' vn:; style-src 'self' vn: 'unsafe-inline'; "
    "img-src 'self' vn: data:; font-src 'self' vn: data:; connect-src 'none'; object-src 'none'; "
    "base-uri 'none'; frame-src 'none'; form-action 'none'";

std::optional<std::string> AssetPathOf(std::string_view uri) {
  constexpr std::string_view kPrefix = "vn://app";
  if (!uri.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = uri.substr(kPrefix.size());
  if (!rest.empty() && rest[0] != '/') return std::nullopt;  // another host, e.g. vn://apple
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  auto decoded = PercentDecode(rest);
  // If percent decoding fails, the whole address is refused.
  if (!decoded) return std::nullopt;
  std::string clean = path::Clean("/" + *decoded);
  // The path is refused only when Clean changed a path that contains "..", so a name that Clean
  // leaves unchanged, such as "/a..b", is kept.
  if (decoded->find("..") != std::string::npos && clean != "/" + *decoded) {
    // A path that needed ".." resolution is refused rather than guessed at.
    return std::nullopt;
  }
  if (clean == "/") return std::string("index.html");
  return clean.substr(1);
}

std::string_view MimeType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // The extension is lowered first, so "LOGO.PNG" gets image/png. A name without a listed
  // extension falls through to the octet-stream default.
  std::string ext = ToLowerASCII(path::Ext(path));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace vn::gui
