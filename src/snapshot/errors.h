// Errors of snapshot building, recognised through any wrapping with Is().
#pragma once

#include "base/error.h"

namespace vn::snapshot {

// "snapshot aborted: files changed during build"
extern const Error ErrSnapshotAborted;
// "snapshot too large: compressed size exceeds 2 GiB"
extern const Error ErrSnapshotTooLarge;

}  // namespace vn::snapshot
