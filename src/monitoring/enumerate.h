// Entry enumeration: the save entries that a compiled layout's discovery rule finds under a save
// root. Shared by the game build, the root handlers' re-enumeration and the desktop application's
// layout preview.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "monitor/walk.h"
#include "monitoring/layoutcompile/entry.h"
#include "monitoring/layoutcompile/plan.h"

namespace vn::monitoring {

struct DiscoveredEntry {
  // What the name and continuity rules see. For the "file" and "dir" kinds its relative path is the
  // last element of the layout's path, so save ids stay those of that element.
  layoutcompile::EntryContext Context;
  // Where the entry lies below the root ("" for a singleton): the save's own path is the root
  // joined with it.
  std::string Path;
};

struct Enumeration {
  std::vector<DiscoveredEntry> Entries;
  int64_t Seen = 0;
};

// A layout's "file"/"dir" path that is absolute or climbs out of the root with "..": layouts come
// from other users, and such a path would capture and restore files outside the save root.
extern const Error ErrDiscoveryPathEscapes;  // "monitoring: discovery path escapes the save root"

// The layout's "file"/"dir" path, cleaned, when it stays inside the root.
Result<std::string> ContainedDiscoveryPath(std::string_view layoutPath);

// The entries of `root` under `plan` (none without a plan). Errors: a listing or walk failure, an
// escaping "file"/"dir" path, two entries with one key, or the walk's context error once `walk`'s
// context is done (checked before each folder is listed). Blocks on the disk.
Result<Enumeration> EnumerateEntries(const std::string& root, const layoutcompile::Plan* plan,
                                     const monitor::WalkControl& walk = {});

// The save's own path: the root itself for a singleton layout, else the root joined with the
// entry's path.
std::string SavePathOf(const std::string& root, const layoutcompile::Plan& plan, const DiscoveredEntry& entry);

// Whether `name` passes a discovery matcher: a non-empty include pattern must match and a non-empty
// exclude pattern must not; a pattern error means no match. Regular expressions match anywhere in
// the name, globs the whole name.
bool DiscoveryMatch(const layoutcompile::Matcher& m, std::string_view name);

// A root that would put the whole home folder (or more) under watch, upload and restore: "/", the
// home folder or one of its ancestors. "monitoring: refusing save root %s: ..." wrapping
// ErrUnsafeSaveRoot.
extern const Error ErrUnsafeSaveRoot;  // "monitoring: save root would cover the home folder"
Error CheckSaveRoot(const std::string& root, const Getenv& getenv = OsGetenv);

}  // namespace vn::monitoring
