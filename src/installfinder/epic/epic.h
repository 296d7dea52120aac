// Epic Games Launcher installs, read from its ".item" manifests. On Linux there is no default
// manifest folder, so only folders given in the options are scanned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installfinder/installfinder.h"

namespace vn::epic {

struct DiscoverOpts {
  std::vector<std::string> ManifestDirs;  // folders holding ".item" manifests
};

struct DiscoveredGame {
  std::string EpicAppID;
  std::string GameDir;

  friend bool operator==(const DiscoveredGame&, const DiscoveredGame&) = default;
};

// The games found and, when the scan stopped early (cancelled, or a manifest folder that cannot
// be listed), the error; the games found before that stay in the list.
struct DiscoverResult {
  std::vector<DiscoveredGame> games;
  Error err;
};
DiscoverResult Discover(const Context& ctx, const std::optional<DiscoverOpts>& opts = std::nullopt);

std::unique_ptr<installfinder::Finder> NewFinder(std::optional<DiscoverOpts> opts = std::nullopt);

// Internal steps, exposed for tests.
Result<std::vector<DiscoveredGame>> scanManifestDir(const std::string& dir);
// The application name and the cleaned install location; nullopt when unreadable or incomplete.
std::optional<DiscoveredGame> parseItemFile(const std::string& path);

}  // namespace vn::epic
