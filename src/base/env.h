// Reads of the process environment. Code that tests must run with other values takes a `Getenv`,
// so no test has to change the environment of a threaded process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vn {

using Getenv = std::function<std::string(std::string_view name)>;

// The variable's value; "" when it is unset.
std::string OsGetenv(std::string_view name);

}  // namespace vn
