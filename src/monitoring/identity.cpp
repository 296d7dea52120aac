/*
 * Evaluates a plan's continuity and name extractors against one entry, giving a save id and a
 * display name, each with a fallback used when there is no plan or the extractor yields nothing.
 */
#include "monitoring/identity.h"

namespace vn::monitoring {

Continuity EvalContinuity(const layoutcompile::Plan* plan, const layoutcompile::EntryContext& entry) {
  std::string fallback = entry.SaveID();
  if (plan != nullptr && plan->Discovery.Kind == "singleton") fallback = "main";
  if (plan == nullptr || plan->Continuity.Kind.empty()) return {fallback, true, false};
  auto id = layoutcompile::Eval(plan->Continuity, entry);
  if (!id) return {fallback, true, true};
  if (id->empty()) return {"", false, false};
  return {*id, true, false};
}

DisplayName EvalDisplayName(const layoutcompile::Plan* plan, const layoutcompile::EntryContext& entry,
                            const std::string& fallbackID) {
  // Without a plan the fallback id is not flagged as failed, unlike a name rule that gives nothing
  // or an empty name.
  if (plan == nullptr) return {fallbackID, false};
  auto name = layoutcompile::Eval(plan->Name, entry);
  if (!name || name->empty()) return {fallbackID, true};
  return {*name, false};
}

}  // namespace vn::monitoring
