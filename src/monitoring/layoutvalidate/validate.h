// Validation of a save layout document: the first fault, with a stable code, the place in the
// document and a fixed message.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "monitoring/layoutvalidate/validation_error.h"

namespace vn::layoutvalidate {

// Checks one decoded layout document (JSON null stands for an absent document). Returns success,
// or the first fault found as a ValidationError. Pure: no state, safe on any thread.
vn::Error Validate(const nlohmann::json& saveLayout);

}  // namespace vn::layoutvalidate
