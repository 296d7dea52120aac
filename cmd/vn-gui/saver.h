// The window-state saver's decision: a change is written at the first tick on which it has
// stayed the same for one whole tick; while the window keeps moving nothing is written.
#pragma once

#include <optional>

#include "base/context.h"
#include "guistate/guistate.h"

namespace vn::gui {

class StateSaver {
 public:
  // Feeds the state seen at tick time `now`; returns the state to write, if one is due.
  std::optional<guistate::State> Tick(SteadyTime now, const guistate::State& current);

 private:
  guistate::State lastSeen_;
  std::optional<guistate::State> pending_;
  SteadyTime due_{};
};

}  // namespace vn::gui
