/*
 * Reads a state document of any schema version into LoadableState, which still knows the legacy
 * lists. It raises the state one version at a time through a table of steps keyed by from-version,
 * then builds the current ClientStateDocument. Callers go decodeLoadable, migrateLoadable,
 * docFromLoadable in that order, and each step edits the same LoadableState in place.
 */
#include "store/migrate.h"

#include <set>

#include "base/format.h"

namespace vn::store {

// A sentinel wrapped with %w below so callers can match it with Is.
const Error ErrFutureSchema = Error::New("store: persisted schema_version is newer than supported; upgrade the client");

using openapi::ForEachMember;
using openapi::ReadRawInt;
using openapi::ReadRawString;

namespace {

std::string Field(std::string_view name) { return Sprintf("field %q", name); }

// Reads a pre-version-2 config; here and in the two decoders below, unknown names are skipped.
Error DecodeConfig(const RawJson& raw, std::string_view what, MonitoredGameConfig* c) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "id") return ReadRawString(v, Field(name), &c->ID);
    if (name == "game_id") return ReadRawInt(v, Field(name), &c->GameID);
    if (name == "monitored_location") return ReadRawString(v, Field(name), &c->MonitoredLocation);
    if (name == "debounce_seconds") return ReadRawInt(v, Field(name), &c->DebounceSeconds);
    if (name == "game_name") return ReadRawString(v, Field(name), &c->GameName);
    return kOk;
  });
}

Error DecodeLocator(const RawJson& raw, std::string_view what, SaveLocator* l) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "id") return ReadRawString(v, Field(name), &l->ID);
    if (name == "game_id") return ReadRawInt(v, Field(name), &l->GameID);
    if (name == "monitored_location") return ReadRawString(v, Field(name), &l->MonitoredLocation);
    if (name == "save_id") return ReadRawString(v, Field(name), &l->SaveID);
    if (name == "last_seen_mtime") return ReadRawTime(v, Field(name), &l->LastSeenMtime);
    if (name == "last_snapshot_max_mtime") return ReadRawTime(v, Field(name), &l->LastSnapshotMaxMtime);
    return kOk;
  });
}

Error DecodeTrackedSave(const RawJson& raw, std::string_view what, TrackedSave* t) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "id") return ReadRawString(v, Field(name), &t->ID);
    if (name == "game_id") return ReadRawInt(v, Field(name), &t->GameID);
    if (name == "monitored_location") return ReadRawString(v, Field(name), &t->MonitoredLocation);
    if (name == "save_id") return ReadRawString(v, Field(name), &t->SaveID);
    if (name == "last_seen_mtime") return ReadRawTime(v, Field(name), &t->LastSeenMtime);
    return kOk;
  });
}

// Turns an absent list into an empty one and leaves a present list, empty or not, as it is.
template <typename T>
void EmptyIfAbsent(std::optional<std::vector<T>>& list) {
  if (!list) list.emplace();
}

// After this step the four lists are present even when the file had none of them.
Error migrateV0toV1Loadable(LoadableState* s) {
  EmptyIfAbsent(s->MonitoredGameConfigs);
  EmptyIfAbsent(s->SaveLocators);
  EmptyIfAbsent(s->MonitoredGames);
  EmptyIfAbsent(s->TrackedSaves);
  return kOk;
}

// Each config becomes a game, and only the first per GameID counts: configs a(7), b(7), c(9) give
// games a and c, without MonitoredLocation. Each locator becomes a tracked save without
// LastSnapshotMaxMtime. The legacy lists stay, and docFromLoadable does not copy them.
Error migrateV1toV2Loadable(LoadableState* s) {
  std::set<int64_t> seen;
  std::vector<MonitoredGame> made;
  for (const auto& c : s->MonitoredGameConfigs.value_or(std::vector<MonitoredGameConfig>{})) {
    if (!seen.insert(c.GameID).second) continue;  // the first configuration of a game wins
    MonitoredGame g;
    g.ID = c.ID;
    g.GameID = c.GameID;
    g.GameName = c.GameName;
    g.DebounceSeconds = c.DebounceSeconds;
    made.push_back(std::move(g));
  }
  if (!made.empty()) {
    EmptyIfAbsent(s->MonitoredGames);
    for (auto& g : made) s->MonitoredGames->push_back(std::move(g));
  }
  if (s->SaveLocators && !s->SaveLocators->empty()) {
    EmptyIfAbsent(s->TrackedSaves);
    for (const auto& l : *s->SaveLocators) {
      TrackedSave t;
      t.ID = l.ID;
      t.GameID = l.GameID;
      t.MonitoredLocation = l.MonitoredLocation;
      t.SaveID = l.SaveID;
      t.LastSeenMtime = l.LastSeenMtime;
      s->TrackedSaves->push_back(std::move(t));
    }
  }
  return kOk;
}

// Changes no data, but the entry is still needed so the loop can pass from 2 to 3.
Error migrateV2toV3Loadable(LoadableState*) { return kOk; }

Error migrateV3toV4Loadable(LoadableState* s) {
  EmptyIfAbsent(s->LocalLocations);
  return kOk;
}

Error migrateV4toV5Loadable(LoadableState* s) {
  if (!s->MonitoredGames) return kOk;
  for (auto& g : *s->MonitoredGames) {
    // Only these exact lower-case values are cleared; "Pinned" stays.
    if (g.Status == "pinned" || g.Status == "diverged") g.Status.clear();
  }
  return kOk;
}

Error migrateV5toV6Loadable(LoadableState* s) {
  // Only files older than the current version reach this step, so a current file keeps its tracked
  // saves.
  s->TrackedSaves.reset();
  EmptyIfAbsent(s->Cache.LastCheckedTimes);
  return kOk;
}

}  // namespace

// Names match exactly, so "Schema_Version" is ignored. Unknown members are skipped, and a missing
// schema_version stays 0. A value of the wrong type fails the whole decode.
Result<LoadableState> decodeLoadable(std::string_view data) {
  auto raw = RawJson::Parse(data);
  if (!raw) return Fail(raw.error());
  LoadableState s;
  Error err = ForEachMember(*raw, "state document", [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "schema_version") return ReadRawInt(v, Field(name), &s.SchemaVersion);
    if (name == "monitored_game_configs") return ReadRawList(v, Field(name), &s.MonitoredGameConfigs, DecodeConfig);
    if (name == "save_locators") return ReadRawList(v, Field(name), &s.SaveLocators, DecodeLocator);
    if (name == "monitored_games") return ReadRawList(v, Field(name), &s.MonitoredGames, DecodeMonitoredGame);
    if (name == "tracked_saves") return ReadRawList(v, Field(name), &s.TrackedSaves, DecodeTrackedSave);
    if (name == "local_locations") return ReadRawList(v, Field(name), &s.LocalLocations, DecodeLocalLocation);
    // Checked for shape only; the preferences are not kept.
    if (name == "ui_preferences") return DecodeUIPreferences(v, Field(name));
    if (name == "auth_session_state") return DecodeAuthSessionState(v, Field(name), &s.AuthSessionState);
    if (name == "cache") return DecodeCache(v, Field(name), &s.Cache);
    return kOk;
  });
  if (err) return Fail(err);
  return s;
}

const std::map<int, std::function<Error(LoadableState*)>>& migrationsLoadable() {
  // Built once, on the first call.
  static const std::map<int, std::function<Error(LoadableState*)>> table = {
      {0, migrateV0toV1Loadable}, {1, migrateV1toV2Loadable}, {2, migrateV2toV3Loadable},
      {3, migrateV3toV4Loadable}, {4, migrateV4toV5Loadable}, {5, migrateV5toV6Loadable},
  };
  return table;
}

Error migrateLoadable(LoadableState* s) {
  // Refused before any step runs, so s is unchanged.
  if (s->SchemaVersion > kCurrentSchemaVersion) {
    return Errorf("%w: got %d, max supported %d", ErrFutureSchema, s->SchemaVersion, kCurrentSchemaVersion);
  }
  const auto& table = migrationsLoadable();
  while (s->SchemaVersion < kCurrentSchemaVersion) {
    auto step = table.find(s->SchemaVersion);
    // A version below zero ends here: -1 gives "no migration from version -1".
    if (step == table.end()) return Errorf("store: no migration from version %d", s->SchemaVersion);
    if (Error err = step->second(s)) {
      // The message names the failed step, since the version is raised only after a step succeeds.
      return Errorf("store: migration v%d\u2192v%d: %w", s->SchemaVersion, s->SchemaVersion + 1, err);
    }
    s->SchemaVersion++;
  }
  return kOk;
}

// Taken by value so the lists move out. TrackedSaves is left as it is: absent after the last step
// for older files, kept for a current one. Legacy lists and UI preferences are dropped.
ClientStateDocument docFromLoadable(LoadableState s) {
  EmptyIfAbsent(s.MonitoredGames);
  EmptyIfAbsent(s.LocalLocations);
  EmptyIfAbsent(s.Cache.LastCheckedTimes);
  ClientStateDocument doc;
  doc.SchemaVersion = s.SchemaVersion;
  doc.MonitoredGames = std::move(s.MonitoredGames);
  doc.TrackedSaves = std::move(s.TrackedSaves);
  doc.LocalLocations = std::move(s.LocalLocations);
  doc.AuthSessionState = std::move(s.AuthSessionState);
  doc.Cache = std::move(s.Cache);
  return doc;
}

}  // namespace vn::store
