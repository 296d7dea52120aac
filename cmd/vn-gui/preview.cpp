// The capture preview of the layout editor: a dry run of discovery and payload selection on a real
// folder, with the same code the service runs, bounded in what it returns.
#include "preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "base/json.h"
#include "base/paths.h"
#include "methods.h"
#include "monitoring/enumerate.h"
#include "monitoring/identity.h"
#include "monitoring/layoutcompile/compile.h"
#include "monitoring/layoutvalidate/validate.h"
#include "snapshot/payload.h"

namespace vn::gui {

namespace {

// Previews run on every debounced keystroke; a newer one makes the older one stop early.
std::atomic<uint64_t> g_latest_preview{0};

// Copies a compiled clause into the payload clause type field by field, so the preview selects
// with the same clauses the plan compiled.
snapshot::PayloadClause ClauseOf(const layoutcompile::ClausePlan& c) {
  snapshot::PayloadClause p;
  p.Kind = c.Kind;
  p.Name = c.Name;
  p.Matcher = {c.Matcher.Lang, c.Matcher.Include, c.Matcher.Exclude};
  p.Recursive = c.Recursive;
  p.Optional = c.Optional;
  p.Platform = c.Platform;
  return p;
}

// Keeps the order of the plans, which is the order PayloadPaths receives.
std::vector<snapshot::PayloadClause> ClausesOf(const std::vector<layoutcompile::ClausePlan>& plans) {
  std::vector<snapshot::PayloadClause> out;
  for (const auto& c : plans) out.push_back(ClauseOf(c));
  return out;
}

// A discovered entry paired with the identity continuity gave it, held until duplicate identities
// are removed.
struct Candidate {
  monitoring::DiscoveredEntry entry;
  std::string identity;
};

}  // namespace

// Checks run in a fixed order: root, body, JSON, validation, compile, stat and enumeration. The
// first problem returns at once with a notice and no saves.
PreviewResult PreviewLayout(const std::string& root, const std::string& body, const PreviewLimits& limits,
                            const std::function<bool()>& superseded) {
  PreviewResult r;
  r.resolved_root = root;
  // Logs at debug level with the notice and returns a copy of r, so each early return still
  // carries resolved_root and any counts gathered so far.
  auto notice = [&](std::string text, const Error& err = {}) {
    r.notice = std::move(text);
    Log().Debug("gui: ok", {F("method", "PreviewLayoutDiscover"), F("notice", r.notice), Err(err)});
    return r;
  };
  if (root.empty()) return notice("Root path is empty");
  if (body.empty()) return notice("Layout body is empty");
  auto doc = ParseJson(body);
  // Text that parses but is not an object, such as "[1]", gets the same notice with no error
  // attached.
  if (!doc || !doc->is_object()) return notice("Cannot preview (invalid JSON)", doc ? Error() : doc.error());
  if (Error err = layoutvalidate::Validate(*doc)) return notice("Cannot preview (invalid layout)", err);
  auto plan = layoutcompile::Compile(*doc);
  if (!plan) return notice("Cannot preview (compile failed)", plan.error());
  struct stat st;
  // A missing root, or a path through a non-directory, gets a plain notice. Any other stat error
  // shows its system text.
  if (::stat(root.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return notice("Root path does not exist");
    Error err = Error::Sys("stat", root, e);
    return notice("Cannot access root: " + err.Text(), err);
  }
  auto listed = monitoring::EnumerateEntries(root, &*plan);
  if (!listed) return notice("Enumeration error: " + listed.error().Text(), listed.error());
  // Checked once after enumeration and then before each shown save, the points where the slow work
  // happens.
  if (superseded()) return notice("Preview superseded");

  // Identities: an empty one drops the entry; identities held twice drop every holder.
  std::vector<Candidate> candidates;
  // Counts are gathered over all candidates before any is kept, so every holder of a duplicate is
  // dropped. With identities a, a and b, collision_drops is 2 and only b remains.
  std::map<std::string, int> per_identity;
  for (const auto& e : listed->Entries) {
    monitoring::Continuity c = monitoring::EvalContinuity(&*plan, e.Context);
    // A failed evaluation and an empty identity are counted together as empty-identity drops.
    if (!c.Ok || c.SaveID.empty()) {
      r.empty_identity_drops++;
      continue;
    }
    candidates.push_back({e, c.SaveID});
    per_identity[c.SaveID]++;
  }
  std::vector<Candidate> saves;
  for (auto& c : candidates) {
    if (per_identity[c.identity] >= 2) {
      r.collision_drops++;
    } else {
      saves.push_back(std::move(c));
    }
  }
  // Counts every kept save, not just the ones shown below.
  r.total_saves = static_cast<int64_t>(saves.size());
  // With the default limit of 20, twenty-one saves give overflow true and only twenty shown.
  r.overflow = saves.size() > limits.saves;

  // Names are evaluated for all saves, so name_problems also counts saves beyond the limit.
  // names[i] lines up with saves[i].
  std::vector<monitoring::DisplayName> names;
  for (const auto& s : saves) {
    names.push_back(monitoring::EvalDisplayName(&*plan, s.entry.Context, s.identity));
    if (names.back().Failed || names.back().Name.empty()) r.name_problems++;
  }

  auto includes = ClausesOf(plan->Payload.Includes);
  auto excludes = ClausesOf(plan->Payload.Excludes);
  const std::string& kind = plan->Discovery.Kind;
  // File discovery kinds get a territory of the subtree plus same-stem siblings; other kinds walk
  // all files recursively. The territory only supplies the files shown as not captured.
  bool file_kind = kind == "file" || kind == "files";
  std::vector<snapshot::PayloadClause> territory;
  if (file_kind) {
    territory.push_back({.Kind = "subtree"});
    territory.push_back({.Kind = "sibling_files_same_stem"});
  } else {
    territory.push_back({.Kind = "files", .Recursive = true});
  }

  int64_t rel_skips = 0;
  size_t shown = std::min(saves.size(), limits.saves);
  for (size_t i = 0; i < shown; i++) {
    if (superseded()) return notice("Preview superseded");
    const Candidate& s = saves[i];
    PreviewSave out;
    out.save_id = s.identity;
    // A failed or empty display name falls back to the identity and marks name_error.
    out.name = names[i].Failed || names[i].Name.empty() ? s.identity : names[i].Name;
    out.name_error = names[i].Failed || names[i].Name.empty();
    std::string save_root = monitoring::SavePathOf(root, *plan, s.entry);
    if (file_kind) {
      std::string dir = path::Dir(s.entry.Path);
      // For file saves the relpath is the entry's directory with a trailing slash: "sub/game.sav"
      // gives "sub/", and a file at the root gives "".
      out.relpath = dir == "." || dir.empty() ? "" : dir + "/";
    } else {
      out.relpath = s.entry.Path;
    }
    std::set<std::string> captured;
    auto got = snapshot::PayloadPaths(save_root, includes, excludes);
    // A failed payload listing keeps the save in the result with an error text and no files.
    if (!got) {
      out.files_error = "problem listing files";
      Log().Debug("gui: per-save payload-paths failed", {Err(got.error()), F("save_relpath", s.entry.Path)});
      r.saves.push_back(std::move(out));
      continue;
    }
    // Paths are cleaned on both sides, so the captured set matches the same files found by the
    // territory walk.
    for (const auto& p : *got) captured.insert(path::Clean(p));
    std::set<std::string> all = captured;
    auto terr = snapshot::PayloadPaths(save_root, territory, {});
    // A failed territory walk is not fatal; the save then lists only its captured files.
    if (!terr) {
      Log().Debug("gui: territory walk failed; showing captured-only", {Err(terr.error()), F("save_relpath", s.entry.Path)});
    } else {
      for (const auto& p : *terr) all.insert(path::Clean(p));
    }
    // Counted before relative-path skips and truncation, so it can exceed the number of files
    // listed.
    out.total_files = static_cast<int64_t>(all.size());
    for (const auto& p : all) {
      auto rel = path::Rel(save_root, p);
      if (!rel) {
        rel_skips++;
        continue;
      }
      // A path that is the save root itself or lies outside it is shown by its base name.
      std::string display = *rel == "." || rel->starts_with("..") ? path::Base(p) : *rel;
      out.files.push_back({display, captured.count(p) > 0});
    }
    // Files are sorted by display path before truncation, so the first files alphabetically are
    // the ones kept.
    std::sort(out.files.begin(), out.files.end(),
              [](const PreviewFile& a, const PreviewFile& b) { return a.path < b.path; });
    out.files_overflow = out.total_files > static_cast<int64_t>(limits.files);
    if (out.files.size() > limits.files) out.files.resize(limits.files);
    r.saves.push_back(std::move(out));
  }
  if (r.empty_identity_drops || r.collision_drops || r.name_problems || rel_skips) {
    Log().Debug("gui: preview filter diagnostics",
                {F("continuity_empty_drops", r.empty_identity_drops), F("collision_drops", r.collision_drops),
                 F("name_problems", r.name_problems), F("rel_skips", rel_skips)});
  }
  // per_identity is a sorted map, so the colliding identities are reported in sorted order.
  for (const auto& [id, n] : per_identity) {
    if (n < 2) continue;
    // The test runs before each push, so truncated is set only when one more collision exists past
    // the limit. With a limit of 5, five collisions fit and a sixth sets the flag.
    if (r.colliding_identities.size() == limits.colliding) {
      r.colliding_truncated = true;
      break;
    }
    r.colliding_identities.push_back(id);
  }
  return r;
}

// Writes every field on every path, so even an early notice yields "saves" and
// "colliding_identities" as arrays.
std::string EncodePreview(const PreviewResult& r) {
  JsonWriter w;
  w.BeginObject().Member("resolved_root", r.resolved_root).Key("saves").BeginArray();
  for (const auto& s : r.saves) {
    w.BeginObject().Member("save_id", s.save_id).Member("name", s.name).Member("name_error", s.name_error).Member("relpath", s.relpath);
    w.Key("files").BeginArray();
    for (const auto& f : s.files) w.BeginObject().Member("path", f.path).Member("captured", f.captured).EndObject();
    w.EndArray().Member("files_overflow", s.files_overflow).Member("total_files", s.total_files);
    w.Member("files_error", s.files_error).EndObject();
  }
  w.EndArray().Member("overflow", r.overflow).Member("total_saves", r.total_saves).Member("notice", r.notice);
  w.Member("collision_drops", r.collision_drops).Member("empty_identity_drops", r.empty_identity_drops);
  w.Member("name_problems", r.name_problems).Key("colliding_identities").StringArray(r.colliding_identities);
  w.Member("colliding_truncated", r.colliding_truncated).EndObject();
  return w.Take();
}

Result<std::string> PreviewLayoutDiscover(const std::string& root, const std::string& body) {
  Log().Info("gui: enter", {F("method", "PreviewLayoutDiscover"), F("root", root), F("body_bytes", body.size())});
  // Each call takes a new number. Any later call changes the latest value, so this preview's check
  // returns true and it stops at its next check.
  uint64_t mine = ++g_latest_preview;
  PreviewResult r = PreviewLayout(root, body, {}, [mine] { return g_latest_preview.load() != mine; });
  // The success record is logged only when no notice was set; notices were already logged at debug
  // level.
  if (r.notice.empty()) {
    Log().Info("gui: ok", {F("method", "PreviewLayoutDiscover"), F("root", root), F("total_saves", r.total_saves),
                           F("returned_saves", r.saves.size()), F("overflow", r.overflow)});
  }
  // Always returns the encoded result, never an error; problems reach the editor as the notice.
  return EncodePreview(r);
}

}  // namespace vn::gui
