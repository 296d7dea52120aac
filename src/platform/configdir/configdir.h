// The default configuration folder. VN_CONFIG_DIR is its callers' business, not read here.
#pragma once

#include <string>

namespace vn::configdir {

// $XDG_CONFIG_HOME/varnel, else $HOME/.config/varnel. Creates nothing.
std::string Dir();

}  // namespace vn::configdir
