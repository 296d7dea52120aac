// "state.json": the service's persisted state, the records inside it, the runtime records that
// travel with it in memory, and the layout and location references with their own JSON forms.
//
// Every file of this module is compact JSON: members in the declared order, < > & escaped inside
// texts, times in RFC 3339 (fraction only as far as needed, the zero time as
// 0001-01-01T00:00:00Z). Reading ignores unknown members, matches names ignoring case and leaves
// missing members at their zero values; null leaves a list or map absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "openapi/unions.h"

namespace vn::store {

// "store: unknown ref kind", returned as "%w: %q" with the offending kind.
extern const Error ErrUnknownRefKind;

inline constexpr int kCurrentSchemaVersion = 6;

// A save layout: kind "proposal" or "canonical" by ID; only a canonical one keeps its Version in
// JSON. The empty kind is no layout and is written as null.
struct LayoutRef {
  std::string Kind;
  int64_t ID = 0;
  int Version = 0;
  bool operator==(const LayoutRef&) const = default;
};

// A save location: kind "local" by UUID, "proposal" or "canonical" by ID. The JSON form keeps only
// the identifying field of the kind. The empty kind is no location and is written as null.
struct LocationRef {
  std::string Kind;
  int64_t ID = 0;
  std::string UUID;
  bool operator==(const LocationRef&) const = default;
};

Result<std::string> MarshalJSON(const LayoutRef& ref);
Result<std::string> MarshalJSON(const LocationRef& ref);
// On failure the target is left unchanged.
Error UnmarshalJSON(std::string_view data, LayoutRef* ref);
Error UnmarshalJSON(std::string_view data, LocationRef* ref);

// "tracking" (canonical layout), "local_custom" (proposal) or empty.
using LayoutStatus = std::string;

struct MonitoredGame {
  std::string ID;
  int64_t GameID = 0;
  std::string GameName;
  int DebounceSeconds = 0;  // 0: no value of its own
  LocationRef MonitoredLocationID;
  std::string MonitoredPath;
  store::LayoutRef LayoutRef;
  LayoutStatus Status;
  // Values chosen for save-path placeholders, by placeholder. Absent and empty differ in memory;
  // both are left out of the file.
  std::optional<std::map<std::string, std::vector<std::string>>> ExpansionOverrides;
  bool operator==(const MonitoredGame&) const = default;
};

struct LocalLocation {
  std::string ID;  // "local:" + UUID
  int64_t GameID = 0;
  openapi::GameSaveLocationPath Path;
  std::optional<std::vector<std::string>> Platform;
  int DebounceSeconds = 0;
  std::optional<std::vector<int64_t>> CompatibleLayoutIDs;  // written as null when absent
  bool operator==(const LocalLocation&) const = default;
};

// Times compare as the same instant in the same zone.
bool SameTime(const Time& a, const Time& b);
bool SameTime(const std::optional<Time>& a, const std::optional<Time>& b);

struct LastCheckedTime {
  int64_t GameID = 0;
  std::string SaveID;
  Time LastCheckTime;  // always written, the zero time included
  friend bool operator==(const LastCheckedTime& a, const LastCheckedTime& b) {
    return a.GameID == b.GameID && a.SaveID == b.SaveID && SameTime(a.LastCheckTime, b.LastCheckTime);
  }
};

// Runtime record of one tracked save; never written to "state.json" (only legacy files hold it).
struct TrackedSave {
  std::string ID;
  int64_t GameID = 0;
  std::string MonitoredLocation;
  std::string SaveID;
  std::optional<Time> LastSeenMtime;
  std::string RootHealth;
  std::optional<Time> LastFSEventAt;
  std::optional<Time> StabilityDeadlineAt;
  bool DirtyFlag = false;
  std::string LastError;
  friend bool operator==(const TrackedSave& a, const TrackedSave& b) {
    return a.ID == b.ID && a.GameID == b.GameID && a.MonitoredLocation == b.MonitoredLocation &&
           a.SaveID == b.SaveID && SameTime(a.LastSeenMtime, b.LastSeenMtime) && a.RootHealth == b.RootHealth &&
           SameTime(a.LastFSEventAt, b.LastFSEventAt) && SameTime(a.StabilityDeadlineAt, b.StabilityDeadlineAt) &&
           a.DirtyFlag == b.DirtyFlag && a.LastError == b.LastError;
  }
};

// One monitored root as the monitoring engine holds it; not part of any file.
struct MonitoredPath {
  std::string ID;
  int64_t GameID = 0;
  std::string MonitoredLocation;
  bool operator==(const MonitoredPath&) const = default;
};

// Kept as an empty object; content read is ignored.
struct UIPreferences {
  bool operator==(const UIPreferences&) const = default;
};

struct AuthSessionState {
  std::string UserEmail;
  bool operator==(const AuthSessionState&) const = default;
};

struct Cache {
  std::optional<std::vector<LastCheckedTime>> LastCheckedTimes;
  bool operator==(const Cache&) const = default;
};

struct ClientStateDocument {
  int SchemaVersion = 0;
  std::optional<std::vector<MonitoredGame>> MonitoredGames;
  std::optional<std::vector<TrackedSave>> TrackedSaves;  // runtime only, never written
  std::optional<std::vector<LocalLocation>> LocalLocations;
  store::UIPreferences UIPreferences;
  store::AuthSessionState AuthSessionState;
  store::Cache Cache;
  // Structural: absent and empty lists or maps differ, tracked saves included.
  bool operator==(const ClientStateDocument&) const = default;
};

// The compact file form. Fails when a reference has an unknown kind or a union's raw text is not
// JSON.
Result<std::string> MarshalDocument(const ClientStateDocument& doc);
// Decodes the file form (tracked saves are not read).
Result<ClientStateDocument> UnmarshalDocument(std::string_view data);

// ---- readers and writers shared by the files of this module ----

void WriteTime(JsonWriter& w, const Time& t);
Error ReadRawTime(const RawJson& v, std::string_view what, Time* out);
Error ReadRawTime(const RawJson& v, std::string_view what, std::optional<Time>* out);
Error WriteLocalLocationFields(JsonWriter& w, const LocalLocation& loc);
Error DecodeMonitoredGame(const RawJson& raw, std::string_view what, MonitoredGame* out);
Error DecodeLocalLocation(const RawJson& raw, std::string_view what, LocalLocation* out);
Error DecodeLastCheckedTime(const RawJson& raw, std::string_view what, LastCheckedTime* out);
Error EncodeMonitoredGame(JsonWriter& w, const MonitoredGame& g);
Error EncodeLocalLocation(JsonWriter& w, const LocalLocation& loc);
void EncodeLastCheckedTime(JsonWriter& w, const LastCheckedTime& t);
Error DecodeAuthSessionState(const RawJson& raw, std::string_view what, AuthSessionState* out);
Error DecodeCache(const RawJson& raw, std::string_view what, Cache* out);
Error DecodeUIPreferences(const RawJson& raw, std::string_view what);
Error ReadRawStringList(const RawJson& raw, std::string_view what, std::optional<std::vector<std::string>>* out);
Error ReadRawIntList(const RawJson& raw, std::string_view what, std::optional<std::vector<int64_t>>* out);
// Decodes each element of a JSON array (null gives an absent list).
template <typename T, typename Fn>
Error ReadRawList(const RawJson& raw, std::string_view what, std::optional<std::vector<T>>* out, Fn decode);

// What a cache file holds: {"schema_version": N, "entries": [...]}.
template <typename T>
struct CacheFile {
  int SchemaVersion = 0;
  std::vector<T> Entries;
};
// Decodes a cache file, each entry through `decode` (absent or null entries give none); `what`
// names the file in errors.
template <typename T, typename Fn>
Result<CacheFile<T>> DecodeCacheFile(std::string_view data, std::string_view what, Fn decode);

// ---- implementation ----

template <typename T, typename Fn>
Error ReadRawList(const RawJson& raw, std::string_view what, std::optional<std::vector<T>>* out, Fn decode) {
  if (raw.IsNull()) {
    out->reset();
    return kOk;
  }
  auto elems = raw.Elements();
  if (!elems) return Error::Wrap("json: " + std::string(what) + ": expected array", {ErrJsonType});
  std::vector<T> list;
  list.reserve(elems->size());
  for (const RawJson& e : *elems) {
    T value{};
    if (Error err = decode(e, what, &value)) return err;
    list.push_back(std::move(value));
  }
  *out = std::move(list);
  return kOk;
}

template <typename T, typename Fn>
Result<CacheFile<T>> DecodeCacheFile(std::string_view data, std::string_view what, Fn decode) {
  auto raw = RawJson::Parse(data);
  if (!raw) return Fail(raw.error());
  CacheFile<T> file;
  Error err = openapi::ForEachMember(*raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "schema_version") return openapi::ReadRawInt(v, "field \"schema_version\"", &file.SchemaVersion);
    if (name == "entries") {
      std::optional<std::vector<T>> list;
      if (Error e = ReadRawList(v, "field \"entries\"", &list, decode)) return e;
      file.Entries = list.value_or(std::vector<T>{});
    }
    return kOk;
  });
  if (err) return Fail(err);
  return file;
}

}  // namespace vn::store
