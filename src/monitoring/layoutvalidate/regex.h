// Regular expressions of the layout language: RE2 syntax, leftmost-first, UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vn::layoutvalidate {

// Compiles `pattern`; check ok() and error() of the result. Bad patterns come from users and are
// reported by the caller, so the engine logs nothing. `(?<name>x)` is accepted as `(?P<name>x)`.
std::shared_ptr<const re2::RE2> CompileRegex(std::string_view pattern);

// `pattern` with every named group written `(?<name>` turned into `(?P<name>`; escapes, `\Q...\E`
// and character classes are left alone.
std::string RewriteNamedGroups(std::string_view pattern);

}  // namespace vn::layoutvalidate
