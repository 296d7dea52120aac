// The backend's save-path union in the form the protocol can carry.
#pragma once

#include "openapi/unions.h"
#include "protocol/fill.h"

namespace vn::rpc {

// file and dir as they stand; files and dirs only when the member holds a single pattern given as
// a JSON text (a matcher object has no protocol form). Never fails.
protocol::BackendSavePath BackendSavePathOf(const openapi::GameSaveLocationPath& path);

}  // namespace vn::rpc
