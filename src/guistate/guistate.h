// The desktop application's own small state file, "gui-state.json": the window's geometry and four
// preferences, kept apart from the service's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vn::guistate {

struct State {
  int64_t WindowX = 0;
  int64_t WindowY = 0;
  int64_t WindowWidth = 0;
  int64_t WindowHeight = 0;
  bool Maximized = false;
  bool SkipStopConfirm = false;
  std::string LastLoginEmail;
  std::string SteamUserID;
  std::string AutoContribute;

  friend bool operator==(const State&, const State&) = default;
};

// The state in the file, or nullopt when the file is missing, unreadable, not a JSON object of
// the right member types, or names a window smaller than 800 by 500 (the whole state, preferences
// included, is then ignored).
std::optional<State> Load(const std::string& path);

// Compact JSON, members in declaration order, the four preferences left out when empty or false.
std::string Encode(const State& state);

// Writes the file through a ".tmp" sibling (0600, flushed, renamed over the target). The folder
// is created with mode 0700. On failure the temporary file stays and the old file is intact.
Error Save(const std::string& path, const State& state);

}  // namespace vn::guistate
