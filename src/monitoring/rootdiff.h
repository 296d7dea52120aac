// What a re-enumeration changes in a root's save table, computed from the root's listing alone: no
// file-system work, no lock, no clock. The root handler walks the root on the walker, computes the
// difference on its own turn and applies it to the table under the engine's lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "monitoring/enumerate.h"

namespace vn::monitoring {

// An entry of the listing with the save id its continuity rule gave it.
struct ListedSave {
  std::string SaveID;
  DiscoveredEntry Entry;
};

struct RootDiff {
  std::vector<ListedSave> Added;     // listed once and not in the table, by save id
  std::vector<std::string> Removed;  // in the table and not listed once (absent, or a collision)
  std::vector<std::string> Changed;  // in the table, listed once, and its payload holds a regular file
  int64_t Collisions = 0;            // the entries whose save id was listed more than once
};

// `listed`: the listing's entries with their save ids; `current`: the save ids of the root's table;
// `withPayload`: the saves of the table whose payload held a regular file when the root was walked.
RootDiff ComputeRootDiff(const std::vector<ListedSave>& listed, const std::set<std::string>& current,
                         const std::set<std::string>& withPayload);

}  // namespace vn::monitoring
