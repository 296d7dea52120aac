// How a file-system walk goes: the context that ends it, and the one seam through which tests make
// a walk as slow as a slow disk would. Every walk of the watcher and of the engine takes one, so a
// stop ends a walk at its next folder or file instead of waiting for the whole tree.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vn::monitor {

// Runs at each folder or file a walk reaches, before the walk reads it, on the walking thread.
// Production passes none; a test blocks in it (until `ctx` is done, or until the test lets go).
using WalkHook = std::function<void(const Context& ctx, const std::string& path)>;

struct WalkControl {
  Context ctx = Background();
  WalkHook hook;

  // Before reading `path`: the hook, then the context's error once it is done (the walk ends).
  Error Step(const std::string& path) const {
    if (hook) hook(ctx, path);
    return ctx.Err();
  }
};

}  // namespace vn::monitor
