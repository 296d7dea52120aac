// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace vn {

// A double-quoted, escaped form of `s`: \a \b \f \n \r \t \v \\ \" escapes, invalid UTF-8 bytes as
// \xNN, non-printable runes as \uNNNN or \UNNNNNNNN; printable runes (any script) stay as they are.
std::string Quote(std::string_view s);

}  // namespace vn
