// Slash-separated paths. Everything here is purely lexical except Abs (reads the working folder)
// and EvalSymlinks (reads the file system).
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::path {

// The shortest lexically equal path: repeated slashes collapsed, "." elements removed, ".."
// elements resolved against the element before them (and dropped at the root). "" -> ".".
std::string Clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; all empty gives "".
// Unlike std::filesystem, Join("/r", "/etc") is "/r/etc".
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
template <typename... A>
  requires(sizeof...(A) > 0 && (std::convertible_to<const A&, std::string_view> && ...))
std::string Join(const A&... elems) {
  return Join({std::string_view(elems)...});
}

// A relative path that, joined to `base`, is lexically equal to `target`. Fails when none exists
// (one absolute and one relative, or `base` keeps a ".." that cannot be resolved):
// "Rel: can't make <target> relative to <base>".
Result<std::string> Rel(std::string_view base, std::string_view target);

// The last element, trailing slashes removed: Base("") = ".", Base("///") = "/".
std::string Base(std::string_view p);
// Everything but the last element, cleaned: Dir("a/b") = "a", Dir("a") = ".", Dir("/") = "/".
std::string Dir(std::string_view p);
// The extension of the last element from its last dot: Ext("a.tar.lz4") = ".lz4",
// Ext(".config") = ".config", "" when the last element has no dot.
std::string Ext(std::string_view p);

bool IsAbs(std::string_view p);
// `p` made absolute against the working folder, cleaned.
Result<std::string> Abs(std::string_view p);
// `p` with every symbolic link resolved, cleaned. Every element must exist.
// Errors are system errors like "lstat /x: no such file or directory".
Result<std::string> EvalSymlinks(std::string_view p);

}  // namespace vn::path
