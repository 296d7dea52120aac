// The service's two configurable settings, the state folder and the backend address: the
// environment wins over "config.json" in the configuration folder, which wins over the defaults.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vn::clientconfig {

// The backend address built into this program (a build setting).
extern const char* const kDefaultAPIURL;

// The content of "config.json". Empty members mean "no value".
struct File {
  std::string APIURL;    // "api_url"
  std::string StateDir;  // "state_dir"
};

// Reads "config.json" in `config_dir`. A missing file is no File and no error; a read or decode
// failure is returned as it came.
Result<std::optional<File>> LoadConfig(const std::string& config_dir);

struct Resolved {
  std::string StateDir;
  std::string APIURL;
};

// VN_STATE_DIR / VN_API_URL, else the file's values, else the defaults. Never fails: an unreadable
// or malformed file counts as absent. Values are returned as they are, neither cleaned nor checked.
Resolved Resolve(const std::string& config_dir);

}  // namespace vn::clientconfig
