// The page's files, embedded in the program at build time and served from memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vn::gui {

// Every answer of the page's scheme carries this policy: nothing is loaded from elsewhere.
extern const char* const kContentSecurityPolicy;

// The embedded file at `path` ("index.html", "assets/app.js"), or nullopt.
std::optional<std::string_view> FindAsset(std::string_view path);

// The bridge script (shell/bridge.js), embedded with the page but not one of its files: the shell
// installs it before any page script runs.
std::string_view BridgeScript();

// The file path that a "vn://app/..." address names: query and fragment dropped, percent escapes
// decoded, "" and "/" meaning "index.html". Nullopt for another scheme or host, or a path that
// climbs out with "..".
std::optional<std::string> AssetPathOf(std::string_view uri);

// The content type by file extension; "application/octet-stream" for unknown ones.
std::string_view MimeType(std::string_view path);

}  // namespace vn::gui
