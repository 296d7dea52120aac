// One discovered save entry and the evaluation of a layout's name and continuity extractors on it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "monitoring/layoutcompile/plan.h"

namespace vn::layoutcompile {

struct EntryContext {
  std::string Relpath;   // relative to the save root, "/"-separated; empty for a singleton
  std::string Basename;  // last element of the entry's path
  std::string Stem;      // Basename without its extension

  // The entry's identity when the layout gives no usable one: Relpath, else Basename.
  std::string SaveID() const { return Relpath.empty() ? Basename : Relpath; }

  friend bool operator==(const EntryContext&, const EntryContext&) = default;
};

// The context of the entry at `relpath` (kept unchanged) below the save root.
EntryContext NewEntryContext(std::string_view relpath);

// The context of a save root that is itself the one save; a root of "." or "/" has no name.
EntryContext NewSingletonEntryContext(std::string_view rootPath);

// Evaluates an extractor on one entry. Regular expressions match anywhere in their source
// (leftmost-first); no match, or a group that does not exist or took no part, gives "".
Result<std::string> Eval(const ExtractorPlan& plan, const EntryContext& ctx);

}  // namespace vn::layoutcompile
