// Pieces shared by the files of this module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vn::savefinder {

const Logger& logger();

// One placeholder of a template: the bytes [begin, end) and its key.
struct PlaceholderMatch {
  size_t begin = 0;
  size_t end = 0;
  std::string key;
};

std::vector<PlaceholderMatch> findPlaceholders(std::string_view s);
std::string normalizePlaceholderKey(std::string_view inner);
// Trimmed, absolute and cleaned; nullopt for a blank text or when it cannot be made absolute.
std::optional<std::string> normalizeAndAbs(std::string_view p);

}  // namespace vn::savefinder
