// GOG Galaxy installs. Galaxy keeps its install list in the Windows registry, so on Linux the
// finder reports nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installfinder/installfinder.h"

namespace vn::gog {

struct DiscoverOpts {
  std::vector<std::string> RegistryRoots;  // accepted; without effect on Linux
};

std::unique_ptr<installfinder::Finder> NewFinder(std::optional<DiscoverOpts> opts = std::nullopt);

}  // namespace vn::gog
