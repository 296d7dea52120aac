// Compilation of a save layout document into a Plan.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "monitoring/layoutcompile/plan.h"

namespace vn::layoutcompile {

// Compiles one decoded layout document (JSON null stands for an absent document). Callers validate
// the document first; compilation refuses only what it cannot compile, plus three combinations
// that cannot work. On an error the plan is empty. Pure: no state, safe on any thread.
Result<Plan> Compile(const nlohmann::json& saveLayout);

}  // namespace vn::layoutcompile
