/*
 * Keeps save-location entries in a map ordered by LocationRefLess under one mutex, and moves them
 * to and from a JSON file with a schema version and an entries array. Put and Get both turn empty
 * lists into absent ones. Save rotates the old file before writing the whole map. load swaps in a
 * file's entries only once the file has fully decoded with the matching schema version.
 */
#include "store/location_cache.h"

#include <cerrno>
#include <tuple>

#include "base/files.h"
#include "base/format.h"
#include "store/files.h"

namespace vn::store {

using openapi::ForEachMember;
using openapi::ReadRawInt;

namespace {

// Labels a member in decode errors, with the member name quoted.
std::string Field(std::string_view name) { return Sprintf("field %q", name); }

// Collapses an empty list to absent, so [] and a missing list leave an entry in the same state.
template <typename T>
std::optional<std::vector<T>> AbsentIfEmpty(const std::optional<std::vector<T>>& list) {
  if (!list || list->empty()) return std::nullopt;
  return list;
}

// Unknown member names return kOk and are skipped; a known member's read error goes back to
// ForEachMember.
Error DecodeEntry(const RawJson& raw, std::string_view what, LocationCacheEntry* e) {
  return ForEachMember(raw, what, [&](const std::string& name, const RawJson& v) -> Error {
    if (name == "key") return UnmarshalJSON(v.text(), &e->Key);
    if (name == "path") {
      auto path = openapi::DecodeGameSaveLocationPath(v.text());
      if (!path) return path.error();
      e->Path = std::move(*path);
      return kOk;
    }
    if (name == "platform") return ReadRawStringList(v, Field(name), &e->Platform);
    if (name == "debounce_seconds") return ReadRawInt(v, Field(name), &e->DebounceSeconds);
    if (name == "compatible_layout_ids") return ReadRawIntList(v, Field(name), &e->CompatibleLayoutIDs);
    if (name == "cached_at") return ReadRawTime(v, Field(name), &e->CachedAt);
    return kOk;
  });
}

}  // namespace

// Lexicographic: Kind as strings first, then ID, then UUID, so ("canonical",5,"") sorts before
// ("local",1,"a").
bool LocationRefLess::operator()(const LocationRef& a, const LocationRef& b) const {
  return std::tie(a.Kind, a.ID, a.UUID) < std::tie(b.Kind, b.ID, b.UUID);
}

LocationCache::LocationCache(std::string path, std::function<Time()> now)
    : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Time::Now(); };
}

std::optional<LocationCacheEntry> LocationCache::Get(const LocationRef& ref) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ref);
  if (it == entries_.end()) return std::nullopt;
  LocationCacheEntry copy = it->second;
  // load keeps lists as they were read, so an empty list from the file is made absent here too.
  copy.Platform = AbsentIfEmpty(copy.Platform);
  copy.CompatibleLayoutIDs = AbsentIfEmpty(copy.CompatibleLayoutIDs);
  return copy;
}

void LocationCache::Put(const LocationRef& ref, const LocationCacheEntry& entry) {
  std::lock_guard lock(mu_);
  LocationCacheEntry copy = entry;
  // The stored Key always equals the map key, and Save writes this Key into the file.
  copy.Key = ref;
  copy.CachedAt = now_().UTC();
  copy.Platform = AbsentIfEmpty(entry.Platform);
  copy.CompatibleLayoutIDs = AbsentIfEmpty(entry.CompatibleLayoutIDs);
  entries_.insert_or_assign(ref, std::move(copy));
}

Error LocationCache::Save() {
  std::lock_guard lock(mu_);
  if (Error err = rotateBackup(path_)) return Errorf("rotate location cache backup: %w", err);
  JsonWriter w;
  w.BeginObject().Member("schema_version", kLocationCacheSchemaVersion).Key("entries").BeginArray();
  Error bad_key;
  for (const auto& [ref, e] : entries_) {
    auto key = MarshalJSON(e.Key);
    // A key that cannot be marshalled stops the loop; its error goes to atomicWriteJSON in place
    // of the encoded text.
    if (!key) {
      bad_key = key.error();
      break;
    }
    w.BeginObject().Key("key").Raw(std::string_view(*key));
    LocalLocation fields;
    fields.Path = e.Path;
    fields.Platform = e.Platform;
    fields.DebounceSeconds = e.DebounceSeconds;
    fields.CompatibleLayoutIDs = e.CompatibleLayoutIDs;
    (void)WriteLocalLocationFields(w, fields);
    w.Key("cached_at");
    WriteTime(w, e.CachedAt);
    w.EndObject();
  }
  w.EndArray().EndObject();
  Result<std::string> encoded = bad_key ? Result<std::string>(Fail(bad_key)) : w.Finish();
  if (Error err = atomicWriteJSON(path_, encoded)) return Errorf("write location cache: %w", err);
  return kOk;
}

Error LocationCache::load(const std::string& path) {
  std::lock_guard lock(mu_);
  // Set before reading, so Save writes to this path even when the read then fails.
  path_ = path;
  auto data = ReadFile(path);
  if (!data) {
    if (Is(data.error(), ENOENT)) {
      entries_.clear();
      return kOk;
    }
    return Errorf("read location cache: %w", data.error());
  }
  auto env = DecodeCacheFile<LocationCacheEntry>(*data, "location cache", DecodeEntry);
  if (!env) return Errorf("parse location cache: %w", env.error());
  // Returning before the clear below leaves the current entries untouched.
  if (env->SchemaVersion != kLocationCacheSchemaVersion) {
    return Errorf("location cache schema_version %d not supported (want %d)", env->SchemaVersion,
                  kLocationCacheSchemaVersion);
  }
  entries_.clear();
  for (auto& e : env->Entries) {
    // Copied first because e is moved in the same call; with duplicate keys in the file the later
    // entry wins.
    LocationRef key = e.Key;
    entries_.insert_or_assign(std::move(key), std::move(e));
  }
  return kOk;
}

}  // namespace vn::store
