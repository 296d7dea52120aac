#include "installfinder/installfinder.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace vn::installfinder {

namespace {

bool NumericKind(std::string_view kind) { return kind == kPlatformSteam || kind == kPlatformGog; }

std::optional<int64_t> ParseID(std::string_view id) {
  auto v = ParseInt(id);
  if (!v) return std::nullopt;
  return *v;
}

int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

}  // namespace

int PlatformRank(std::string_view kind) {
  if (kind == kPlatformSteam) return 0;
  if (kind == kPlatformEpic) return 1;
  if (kind == kPlatformGog) return 2;
  return 100;
}

int comparePlatformID(std::string_view kind, std::string_view a, std::string_view b) {
  if (NumericKind(kind)) {
    auto na = ParseID(a);
    auto nb = ParseID(b);
    if (na && nb) return Sign(*na, *nb);
    // Comparing mixed pairs as texts would make "9" < "10" < "1a" < "9" a cycle.
    if (na || nb) return na ? -1 : 1;
  }
  return Sign(a, b);
}

void SortDiscoveredInstalls(std::vector<DiscoveredInstall>& installs) {
  std::sort(installs.begin(), installs.end(), [](const DiscoveredInstall& a, const DiscoveredInstall& b) {
    int ra = PlatformRank(a.PlatformKind);
    int rb = PlatformRank(b.PlatformKind);
    if (ra != rb) return ra < rb;
    if (a.PlatformID != b.PlatformID) {
      // Ranks are equal, so either both kinds are the same known store or both are unknown
      // (compared as texts whichever kind is asked).
      if (int c = comparePlatformID(a.PlatformKind, a.PlatformID, b.PlatformID); c != 0) return c < 0;
      return a.PlatformID < b.PlatformID;
    }
    return a.GameDir < b.GameDir;
  });
}

}  // namespace vn::installfinder
