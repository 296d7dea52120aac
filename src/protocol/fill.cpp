/*
 * Converts between the backend's form of a save path and the protocol's oneof path, and fills
 * CatalogGameDetail and MonitoredGame records from catalog locations and cached history.
 * FillHistoryCounts works in three passes: it groups completed history entries by save id, appends
 * the saves that are not already present, and then writes the per-save and game-wide totals over
 * the whole list. Later compares timestamps as pairs of seconds and nanoseconds, and SetTimestamp
 * and TimeOf copy the fields one by one.
 */
#include "protocol/fill.h"

#include <algorithm>
#include <map>

#include "base/log.h"
#include "protocol/enums.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::protocol {

namespace v2 = client::v2;
using google::protobuf::Timestamp;

namespace {

// An absent value and an empty string count the same.
bool NonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

void LogLayoutRenderFailure(int64_t game_id, const Error& err) {
  Log().Warn("rpc: marshal save_layout failed; emitting empty", {F("game_id", game_id), Err(err)});
}

bool Later(const Timestamp& a, const Timestamp& b) {
  // Later is strict: equal timestamps give false, so on a tie the entry seen first is kept.
  return a.seconds() != b.seconds() ? a.seconds() > b.seconds() : a.nanos() > b.nanos();
}

}  // namespace

// The order is file, dir, files, dirs. A protobuf oneof setter clears whichever member of out was
// set before.
bool FillSavePath(const BackendSavePath& in, v2::GameSaveLocationPath* out) {
  if (NonEmpty(in.file)) {
    out->set_file(*in.file);
  } else if (NonEmpty(in.dir)) {
    out->set_dir(*in.dir);
  } else if (NonEmpty(in.files)) {
    out->set_files(*in.files);
  } else if (NonEmpty(in.dirs)) {
    out->set_dirs(*in.dirs);
  } else {
    return false;
  }
  return true;
}

// Only the member that is set is copied, even when it is empty. PATH_NOT_SET leaves all four
// members absent.
BackendSavePath BackendSavePathOf(const v2::GameSaveLocationPath& path) {
  BackendSavePath out;
  switch (path.path_case()) {
    case v2::GameSaveLocationPath::kFile: out.file = path.file(); break;
    case v2::GameSaveLocationPath::kDir: out.dir = path.dir(); break;
    case v2::GameSaveLocationPath::kFiles: out.files = path.files(); break;
    case v2::GameSaveLocationPath::kDirs: out.dirs = path.dirs(); break;
    case v2::GameSaveLocationPath::PATH_NOT_SET: break;
  }
  return out;
}

void FillCommonSaveRoots(int64_t game_id, const std::vector<CatalogSaveLocation>& locations,
                         v2::CatalogGameDetail* detail) {
  // Unlike FillSavePath, dir comes before file here, and a location that has only files or dirs
  // patterns gives no record.
  for (const CatalogSaveLocation& loc : locations) {
    const std::string* path = nullptr;
    if (NonEmpty(loc.path.dir)) {
      path = &*loc.path.dir;
    } else if (NonEmpty(loc.path.file)) {
      path = &*loc.path.file;
    } else {
      continue;  // described only by patterns
    }
    std::string layout;
    // A layout that could not be rendered is logged once per location and sent as empty text; the
    // other locations still go on.
    if (loc.save_layout_json) {
      layout = *loc.save_layout_json;
    } else {
      LogLayoutRenderFailure(game_id, loc.save_layout_json.error());
    }
    // A location without platforms adds nothing. Unknown platform text still adds a record, with
    // PLATFORM_UNSPECIFIED.
    for (const std::string& platform : loc.platforms) {
      v2::SaveRoot* root = detail->add_common_save_roots();
      root->set_platform(PlatformFromText(platform));
      root->set_path(*path);
      root->set_save_layout_json(layout);
      // An absent id becomes 0 and an absent name becomes empty.
      root->set_layout_id(loc.layout_id.value_or(0));
      root->set_layout_version(loc.layout_version);
      root->set_location_id(loc.location_id.value_or(0));
      root->set_layout_name(loc.layout_name.value_or(""));
    }
  }
}

void FillHistoryCounts(const std::vector<std::shared_ptr<const v2::SaveHistoryEntry>>& history,
                       v2::MonitoredGame* game) {
  struct PerSave {
    int32_t count = 0;
    const Timestamp* last = nullptr;
    const v2::SaveHistoryEntry* newest = nullptr;
  };
  std::map<std::string, PerSave> per_save;
  // Entries without a completion time are skipped entirely, so a save that has only pending
  // entries gets no per_save entry.
  for (const auto& entry : history) {
    const v2::SaveHistoryEntry& e = *entry;
    if (!e.has_completed_at()) continue;
    PerSave& p = per_save[e.save_id()];
    p.count++;
    // These pointers stay valid because history holds every entry through a shared_ptr for the
    // whole call. newest supplies the name of a save that is only in the history.
    if (p.last == nullptr || Later(e.completed_at(), *p.last)) {
      p.last = &e.completed_at();
      p.newest = &e;
    }
  }

  std::vector<v2::SaveInfo> cloud_only;
  std::map<std::string, bool> local_ids;
  // The local ids are collected before any cloud-only save is appended.
  for (const v2::SaveInfo& s : game->saves()) local_ids[s.save_id()] = true;
  for (const auto& [id, p] : per_save) {
    if (local_ids.contains(id)) continue;
    v2::SaveInfo& s = cloud_only.emplace_back();
    s.set_save_id(id);
    s.set_save_name(p.newest->save_name());
    s.set_is_monitored(false);
  }
  // Cloud-only saves are ordered by name, then by id, and are appended after the local saves,
  // which keep their own order.
  std::stable_sort(cloud_only.begin(), cloud_only.end(), [](const v2::SaveInfo& a, const v2::SaveInfo& b) {
    return a.save_name() != b.save_name() ? a.save_name() < b.save_name() : a.save_id() < b.save_id();
  });
  for (v2::SaveInfo& s : cloud_only) *game->add_saves() = std::move(s);

  int32_t total = 0;
  const Timestamp* latest = nullptr;
  // This loop covers local and cloud-only saves alike. A save that has no completed history gets 0
  // and loses any old last_snapshot_at.
  for (v2::SaveInfo& s : *game->mutable_saves()) {
    auto it = per_save.find(s.save_id());
    if (it == per_save.end()) {
      s.set_snapshot_count(0);
      s.clear_last_snapshot_at();
      continue;
    }
    s.set_snapshot_count(it->second.count);
    *s.mutable_last_snapshot_at() = *it->second.last;
    total += it->second.count;
    if (latest == nullptr || Later(*it->second.last, *latest)) latest = it->second.last;
  }
  // save_count includes the cloud-only saves and the local saves without history.
  game->set_save_count(game->saves_size());
  game->set_snapshot_count(total);
  if (latest != nullptr) {
    *game->mutable_last_activity_at() = *latest;
  } else {
    game->clear_last_activity_at();
  }
}

std::optional<std::pair<std::string_view, std::string_view>> SplitExternalId(std::string_view external_id) {
  size_t colon = external_id.find(':');
  // A colon at either end leaves one side empty and is refused. Only the first colon splits, so
  // later colons stay in the id.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == external_id.size()) return std::nullopt;
  // Both views point into the caller's text, so external_id must outlive the result.
  return std::pair{external_id.substr(0, colon), external_id.substr(colon + 1)};
}

void SetTimestamp(const Time& t, Timestamp* out) {
  out->set_seconds(t.unix_seconds);
  out->set_nanos(t.nanos);
}

// offset_seconds keeps its default, since Timestamp carries no offset.
Time TimeOf(const Timestamp& ts) {
  Time t;
  t.unix_seconds = ts.seconds();
  t.nanos = ts.nanos();
  return t;
}

}  // namespace vn::protocol
