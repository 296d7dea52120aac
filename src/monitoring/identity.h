// Save identity and display name: a discovered entry's save id comes from its layout's continuity
// rule, its name from the name rule.
#pragma once

#include <string>

#include "monitoring/layoutcompile/entry.h"
#include "monitoring/layoutcompile/plan.h"

namespace vn::monitoring {

struct Continuity {
  std::string SaveID;
  bool Ok = false;       // false: the rule gave no id and the entry is not a save
  bool Errored = false;  // the rule failed; SaveID is the fallback
};

// The save id of `entry`. The fallback is the entry's relative path (its base name when that is
// empty), or "main" for a singleton layout; it stands in when there is no plan, no continuity rule
// or the rule fails. An empty result means no save.
Continuity EvalContinuity(const layoutcompile::Plan* plan, const layoutcompile::EntryContext& entry);

struct DisplayName {
  std::string Name;
  bool Failed = false;  // the name rule gave nothing and the fallback id stands in
};

DisplayName EvalDisplayName(const layoutcompile::Plan* plan, const layoutcompile::EntryContext& entry,
                            const std::string& fallbackID);

}  // namespace vn::monitoring
