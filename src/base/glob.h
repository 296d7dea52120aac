// Shell-style matching of one path element.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vn::path {

// "syntax error in pattern"
extern const Error ErrBadPattern;

// Reports whether `name` matches `pattern` as a whole:
//   *        any run of characters other than '/' (also none, also a leading '.')
//   ?        one character (a UTF-8 rune) other than '/'
//   [...]    one rune in the class: ranges "a-z", a leading '^' negates ("[!a]" is just '!' and 'a')
//   \c       the character c itself
// A malformed pattern ("[a", "[]a]", "[-a]", "[a-]", a trailing '\') gives ErrBadPattern, even
// when the match already failed. Runs in O(len(pattern) * len(name)): it never backtracks past
// the last star.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace vn::path
