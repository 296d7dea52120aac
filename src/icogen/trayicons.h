// The tray's four status icons: the 22-pixel logo mask tinted per state, encoded as PNG once
// per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "icogen/icogen.h"

namespace vn::icogen {

// The mask sizes the tray loads, in this order.
inline constexpr int trayIconSizes[] = {16, 22, 24, 32};

struct TrayIcons {
  std::string iconRed;    // not signed in
  std::string iconGreen;  // manual operations queued or running
  std::string iconAmber;  // signed in and monitoring
  std::string iconGrey;   // every monitored game paused
};

// The embedded mask `name`, decoded; a missing or broken mask ends the process ("load icon
// alpha: ...", "decode icon alpha: ...").
Image mustLoadAlpha(std::string_view name);
// The PNG of the second image of the list (the 22-pixel one).
Result<std::string> encodeIcon(const std::vector<Image>& frames);
// Built on first use; a failed encoding ends the process ("encode tray icon: ...").
const TrayIcons& Icons();

}  // namespace vn::icogen
