// Handing a local folder or file to the desktop opener ("xdg-open").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::openpath {

extern const Error ErrEmptyPath;    // "openpath: empty path"
extern const Error ErrNotLocalPath;  // "openpath: not an absolute local path"

// Starts the opener as its own argument vector (no shell) and does not wait for it. Starting it
// is the seam tests replace: (program, args) -> error.
using Starter = std::function<Error(const std::string& program, const std::vector<std::string>& args)>;

// Accepts only an absolute local path: URLs, scheme handlers, relative paths and option-like
// text never reach the opener. Only a failure to start the opener is reported.
Error Open(std::string_view path, const Starter& start = {});

}  // namespace vn::openpath
