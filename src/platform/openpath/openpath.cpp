/*
 * Checks a path and passes its cleaned form to xdg-open, either through the caller's Starter or by
 * finding the program on PATH and spawning it detached. The empty path is checked first so that it
 * gets its own error instead of ErrNotLocalPath.
 */
#include "platform/openpath/openpath.h"

#include "base/env.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"

namespace vn::openpath {

const Error ErrEmptyPath = Error::New("openpath: empty path");
const Error ErrNotLocalPath = Error::New("openpath: not an absolute local path");

namespace {

Error SpawnOpener(const std::string& program, const std::vector<std::string>& args) {
  auto found = LookPath(program, OsGetenv("PATH"));
  if (!found) return Errorf("openpath: %w", found.error());
  auto child = SpawnDetached(*found, args);
  if (!child) return Errorf("openpath: %w", child.error());
  return kOk;  // the child is reaped by its waiter; we never wait for the opener
}

}  // namespace

Error Open(std::string_view path, const Starter& start) {
  if (path.empty()) return ErrEmptyPath;
  // A NUL byte inside the path is refused with the same error as a relative path.
  if (!path::IsAbs(path) || path.find('\0') != std::string_view::npos) {
    return Errorf("%w: %q", ErrNotLocalPath, path);
  }
  std::string clean = path::Clean(path);
  // The default Starter is empty, which selects SpawnOpener.
  return start ? start("xdg-open", {clean}) : SpawnOpener("xdg-open", {clean});
}

}  // namespace vn::openpath
