// What every install finder reports, and the order in which the clients show the results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vn::installfinder {

// The store a game was found in: "steam", "epic" or "gog".
using PlatformKind = std::string;

inline constexpr std::string_view kPlatformSteam = "steam";
inline constexpr std::string_view kPlatformEpic = "epic";
inline constexpr std::string_view kPlatformGog = "gog";

// One installed game.
struct DiscoveredInstall {
  std::string PlatformKind;  // see PlatformKind above
  std::string PlatformID;    // Steam application id in decimal, Epic application name, GOG product id
  std::string GameDir;       // install folder

  friend bool operator==(const DiscoveredInstall&, const DiscoveredInstall&) = default;
};

class Finder {
 public:
  virtual ~Finder() = default;
  // The installed games; a failing scan returns no list. Honours cancellation between folders.
  virtual Result<std::vector<DiscoveredInstall>> Discover(const Context& ctx) = 0;
  // "steam", "epic" or "gog".
  virtual std::string Name() const = 0;
};

// "steam" 0, "epic" 1, "gog" 2, anything else 100 (exact, case-sensitive).
int PlatformRank(std::string_view kind);

// -1, 0 or 1. Steam and GOG ids that both parse as signed 64-bit decimals compare as numbers, other
// ids as texts in byte order; a numeric id sorts before a non-numeric one so that the order stays
// transitive when both kinds of id meet ("9" < "10" < "1a").
int comparePlatformID(std::string_view kind, std::string_view a, std::string_view b);

// Sorts by platform rank, then platform id (comparePlatformID, with equal numbers such as "010"
// and "10" falling back to text order), then install folder in byte order. Not stable.
void SortDiscoveredInstalls(std::vector<DiscoveredInstall>& installs);

}  // namespace vn::installfinder
