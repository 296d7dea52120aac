/*
 * Debounces window-state saves: each change restarts a 500 ms wait, and the newest state is handed
 * out once the wait passes without another change.
 */
#include "saver.h"

#include <chrono>

namespace vn::gui {

// A change sets pending_ and pushes due_ to now + 500 ms, so a window that keeps moving keeps
// putting off the write. For example, changes at 0 and 300 ms give a write at the first tick at or
// after 800 ms.
std::optional<guistate::State> StateSaver::Tick(SteadyTime now, const guistate::State& current) {
  if (!(current == lastSeen_)) {
    lastSeen_ = current;
    pending_ = current;
    due_ = now + std::chrono::milliseconds(500);
  }
  // pending_ is cleared once it is handed out, so each settled state is returned once, and later
  // identical ticks return nullopt.
  if (pending_ && now >= due_) {
    auto out = std::move(pending_);
    pending_.reset();
    return out;
  }
  return std::nullopt;
}

}  // namespace vn::gui
