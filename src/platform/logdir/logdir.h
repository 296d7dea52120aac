// The log folder of vn-service and vn-gui. It follows neither VN_STATE_DIR nor "state_dir".
#pragma once

#include <string>

namespace vn::logdir {

// $VN_LOG_DIR exactly as set (not cleaned), else $XDG_STATE_HOME/varnel/logs, else
// $HOME/.local/state/varnel/logs. Creates nothing.
std::string Dir();

}  // namespace vn::logdir
