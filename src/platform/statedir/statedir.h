// The default state folder of the service.
#pragma once

#include <string>

namespace vn::statedir {

// $XDG_STATE_HOME/varnel, else $HOME/.local/state/varnel (relative when both are unset).
// Creates nothing.
std::string Dir();

}  // namespace vn::statedir
