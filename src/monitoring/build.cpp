// The game build: a game's watched state from its record and layout document.
#include <errno.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "catalog/catalog.h"
#include "monitoring/identity.h"
#include "monitoring/layoutcompile/compile.h"
#include "monitoring/layoutvalidate/validate.h"
#include "monitoring/monitoring.h"
#include "savefinder/savefinder.h"

namespace vn::monitoring {
namespace {

// Each call draws a new ULID for the path ID, so rebuilding the same game and root yields a path
// state with a different ID; the plan is shared through the pointer rather than copied.
std::shared_ptr<PathState> NewPathState(int64_t gameID, const std::string& root,
                                        std::shared_ptr<const layoutcompile::Plan> plan) {
  auto ps = std::make_shared<PathState>();
  ps->path = {NewULID(), gameID, root};
  ps->layoutPlan = std::move(plan);
  return ps;
}

// A missing root gives one path state flagged rootMissing with no saves. Otherwise the root's
// entries are enumerated and each gets a save ID from the continuity rule. Entries with no ID are
// dropped, and an ID held by two or more entries drops all of them, so each kept save ID is unique
// within the root.
Result<MonitoredGameParts> buildPartsFromFS(std::shared_ptr<const layoutcompile::Plan> plan,
                                            const MonitoredGameInput& in, store::MonitoredGame meta) {
  const std::string root = path::Clean(meta.MonitoredPath);
  meta.MonitoredPath = root;
  auto logged = [&](std::initializer_list<Field> extra) {
    std::vector<Field> f{F("game_id", in.GameID), F("root_path", root)};
    f.insert(f.end(), extra);
    f.push_back(F("rebuild_trigger", in.RebuildTrigger));
    f.push_back(F("force_rescan", in.ForceRescan));
    return f;
  };
  if (Error e = CheckSaveRoot(root)) return Fail(e);

  MonitoredGameParts parts;
  struct stat st;
  // lstat rather than stat, so a symlinked root is seen as a link and refused below instead of
  // being followed.
  if (::lstat(root.c_str(), &st) != 0) {
    int err = errno;
    // Only ENOENT counts as a cold start; any other failure, such as a permission error, fails the
    // whole build.
    if (err != ENOENT) {
      return Fail(Errorf("monitoring: buildMonitoredGameParts: stat %s: %w", root, Error::Sys("lstat", root, err)));
    }
    auto ps = NewPathState(in.GameID, root, plan);
    // No saves are built for a missing root, and EntriesSeen and RootIsDir keep their defaults.
    ps->rootMissing = true;
    Log().Log(LogLevel::kInfo, "monitoring: cold-start root missing; arming parent-dir watcher", logged({}));
    parts.GameMeta = std::move(meta);
    parts.PathStates.push_back(std::move(ps));
    return parts;
  }
  if (S_ISLNK(st.st_mode)) return Fail(Errorf("monitoring: buildMonitoredGameParts: path %s must not be a symlink", root));
  // Only the files and dirs discovery kinds need a directory; any other kind lets a non-directory
  // root through to enumeration.
  const std::string& kind = plan->Discovery.Kind;
  bool isDir = S_ISDIR(st.st_mode);
  if ((kind == "files" || kind == "dirs") && !isDir) {
    return Fail(Errorf("monitoring: buildMonitoredGameParts: path %s is not a directory (required for discover %s)",
                       root, kind));
  }
  auto en = EnumerateEntries(root, plan.get(), in.Walk);
  if (!en) return Fail(en.error());

  auto ps = NewPathState(in.GameID, root, plan);
  // entry points into en->Entries, which lives until the function returns, so the pointers stay
  // valid through both loops.
  struct Kept {
    std::string id;
    const DiscoveredEntry* entry;
  };
  std::vector<Kept> kept;
  std::map<std::string, int> counts;
  int64_t continuityEmpty = 0, continuityErrors = 0, collisions = 0, nameFallbacks = 0;
  // Every ID is counted before any save is built, which lets the second loop drop the first holder
  // of a duplicated ID as well as the later ones.
  for (const auto& e : en->Entries) {
    Continuity c = EvalContinuity(plan.get(), e.Context);
    if (!c.Ok) {
      continuityEmpty++;
      continue;
    }
    if (c.Errored) continuityErrors++;
    counts[c.SaveID]++;
    kept.push_back({c.SaveID, &e});
  }
  // For IDs a, b, b the counts are a=1 and b=2: only a gets a save, and collisions ends at 2, one
  // per dropped entry.
  for (const auto& k : kept) {
    if (counts[k.id] > 1) {
      collisions++;
      continue;
    }
    auto se = std::make_shared<SaveEntry>();
    std::string savePath = SavePathOf(root, *plan, *k.entry);
    DisplayName dn = EvalDisplayName(plan.get(), k.entry->Context, k.id);
    if (dn.Failed) nameFallbacks++;
    se->displayName = dn.Name;
    se->nameExtractionFailed = dn.Failed;
    se->tracked.ID = NewULID();
    se->tracked.GameID = in.GameID;
    se->tracked.MonitoredLocation = savePath;
    se->tracked.SaveID = k.id;
    se->tracked.RootHealth = "ok";
    // Prior check times and snapshot IDs come from the caller's maps keyed by save ID; a save
    // missing from them keeps the defaults.
    if (auto t = in.InitialLastCheckTimes.find(k.id); t != in.InitialLastCheckTimes.end()) se->lastCheckTime = t->second;
    if (auto s = in.InitialLastSnapshotIDs.find(k.id); s != in.InitialLastSnapshotIDs.end()) {
      se->lastSnapshotID = s->second;
    }
    ps->saves[k.id] = std::move(se);
  }
  // Each problem kind is logged once per build with its total, and only when that total is above
  // zero.
  auto counter = [&](const char* msg, const char* field, int64_t n) {
    if (n > 0) Log().Log(LogLevel::kWarn, msg, logged({F(field, n)}));
  };
  counter("monitoring: name rule produced no name; falling back to save_id", "name_fallbacks", nameFallbacks);
  counter("monitoring: continuity extractor failed; falling back to entry SaveID", "continuity_extractor_errors",
          continuityErrors);
  counter("monitoring: continuity returned empty; entries skipped", "continuity_empty", continuityEmpty);
  counter("monitoring: continuity ID collisions; conflicting entries skipped", "continuity_collisions", collisions);

  parts.GameMeta = std::move(meta);
  parts.PathStates.push_back(std::move(ps));
  parts.EntriesSeen = en->Seen;
  parts.RootIsDir = isDir;
  return parts;
}

}  // namespace

Result<MonitoredGameParts> buildMonitoredGameParts(const MonitoredGameInput& in) {
  // An empty body is reported wrapping ErrLayoutCacheMiss, so a caller can tell a missing layout
  // from a malformed one.
  if (in.Body.empty()) return Fail(Errorf("%w: layout body empty for game_id=%d", ErrLayoutCacheMiss, in.GameID));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in.Body);
  } catch (const std::exception& e) {
    return Fail(Errorf("monitoring: buildMonitoredGameParts: decode body for game_id=%d: %w", in.GameID,
                       Error::New(e.what())));
  }
  // Valid JSON that is not an object, such as an array, is refused before validation.
  if (!doc.is_object()) {
    return Fail(Errorf("monitoring: buildMonitoredGameParts: decode body for game_id=%d: %w", in.GameID,
                       Error::New("body must be a JSON object")));
  }
  if (Error verr = layoutvalidate::Validate(doc)) return Fail(verr);
  auto plan = layoutcompile::Compile(doc);
  if (!plan) {
    return Fail(Errorf("monitoring: buildMonitoredGameParts: compile body for game_id=%d: %w", in.GameID, plan.error()));
  }
  store::MonitoredGame meta;
  // An empty input ID means a new record with a fresh ULID; otherwise the existing record ID is
  // kept.
  meta.ID = in.ID.empty() ? NewULID() : in.ID;
  meta.GameID = in.GameID;
  meta.GameName = in.GameName;
  meta.DebounceSeconds = in.DebounceSeconds;
  meta.MonitoredLocationID = in.MonitoredLocationID;
  meta.MonitoredPath = in.MonitoredPath;
  meta.LayoutRef = in.LayoutRef;
  meta.Status = in.Status;
  meta.ExpansionOverrides = in.ExpansionOverrides;
  // The plan moves into a shared pointer to const, so the path states share one read-only plan.
  return buildPartsFromFS(std::make_shared<const layoutcompile::Plan>(std::move(*plan)), in, std::move(meta));
}

// Returns the path to monitor and whether it differs from the stored one. Records without a
// location kind, an empty template or no expansion keep their stored path unchanged. The stored
// path wins while it is still among the candidates; otherwise the first candidate is taken. With
// candidates A and B: stored B gives B and false, stored C gives A and true, and stored empty
// gives A and true.
MonitoredPathResult computeMonitoredPath(const std::string& tmpl, const openapi::GameDetail* detail,
                                         const store::MonitoredGame& rec) {
  if (rec.MonitoredLocationID.Kind.empty()) return {rec.MonitoredPath, false};
  if (tmpl.empty()) {
    Log().Warn("monitoring: catalog refresh: path_unresolved (no template)", {F("game_id", rec.GameID)});
    return {rec.MonitoredPath, false};
  }
  savefinder::ExpansionContext ctx;
  if (detail != nullptr && detail->ExternalServices) {
    catalog::PlatformIDs ids = catalog::PlatformIDsFromExternalServices(*detail->ExternalServices);
    if (ids.SteamAppID) ctx.SteamAppID = *ids.SteamAppID;
    if (ids.GogID) ctx.GogAppID = *ids.GogID;
    if (ids.EpicID) ctx.EpicAppID = *ids.EpicID;
  }
  if (rec.ExpansionOverrides) ctx.Overrides = *rec.ExpansionOverrides;
  auto candidates = savefinder::Expand(tmpl, savefinder::NewExpanderWithContext(ctx, savefinder::DefaultExpander()));
  if (candidates.empty()) {
    Log().Warn("monitoring: catalog refresh: path_unresolved", {F("game_id", rec.GameID), F("pattern", tmpl)});
    return {rec.MonitoredPath, false};
  }
  // An empty stored path never counts as a match, so it gives way to the first candidate.
  if (!rec.MonitoredPath.empty() &&
      std::find(candidates.begin(), candidates.end(), rec.MonitoredPath) != candidates.end()) {
    return {rec.MonitoredPath, false};
  }
  return {candidates.front(), candidates.front() != rec.MonitoredPath};
}

}  // namespace vn::monitoring
