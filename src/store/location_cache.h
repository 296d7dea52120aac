// "location_cache.json": the save locations fetched from the backend, keyed by the whole
// LocationRef, so a monitored game's save folder resolves without the backend.
//
// A damaged file makes the store's Load report "store: load location cache: ..." next to the
// document; callers log it and go on with the cache as it was (empty at start-up).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "openapi/unions.h"
#include "store/document.h"

namespace vn::store {

inline constexpr int kLocationCacheSchemaVersion = 1;

struct LocationCacheEntry {
  LocationRef Key;
  openapi::GameSaveLocationPath Path;
  std::optional<std::vector<std::string>> Platform;
  int DebounceSeconds = 0;
  std::optional<std::vector<int64_t>> CompatibleLayoutIDs;  // written as null when absent
  Time CachedAt;
};

// Kind in byte order, then id, then UUID: the order of the file.
struct LocationRefLess {
  bool operator()(const LocationRef& a, const LocationRef& b) const;
};

class LocationCache {
 public:
  // `now` stamps Put (the system clock when empty).
  explicit LocationCache(std::string path, std::function<Time()> now = {});

  // A copy of the entry (its own lists; an empty list comes back absent).
  std::optional<LocationCacheEntry> Get(const LocationRef& ref) const;
  // Keeps a copy keyed by `ref` (Key set to it, CachedAt to now in UTC, empty lists absent).
  // Nothing is written.
  void Put(const LocationRef& ref, const LocationCacheEntry& entry);
  // Writes the file (schema 1, entries sorted) after copying the old one to ".bak".
  Error Save();
  // Reads `path` into the cache (store's Load only). Failures leave the contents as they were.
  Error load(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::string path_;
  std::function<Time()> now_;
  std::map<LocationRef, LocationCacheEntry, LocationRefLess> entries_;
};

}  // namespace vn::store
