// Errors of snapshot building, recognised through any wrapping with Is().
#pragma once

#include "base/error.h"

namespace vn::snapshot {

// "snapshot aborted: files changed during build"
extern const Error ErrSnapshotAborted;
// "snapshot too large: compressed size exceeds 2 GiB"
extern const Error ErrSnapshotTooLarge;
// "snapshot: game paused; capture held until it resumes": a capture tried again (an upload that
// failed, a capture aborted) came due while the save's game is paused. The engine holds it and asks
// for it once the game resumes.
extern const Error ErrCaptureHeld;

}  // namespace vn::snapshot
