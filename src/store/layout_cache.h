// "layout_cache.json": the bodies of the save layouts fetched from the backend, so games can be
// monitored without it. One body per layout kind and id, whatever its version. Files older than
// schema 2 have their bodies rewritten to the current matcher keys when loaded.
//
// A damaged file makes the store's Load report "store: load layout cache: ..." next to the
// document; callers log it and go on with the cache as it was (empty at start-up): a lost cache
// only costs a backend round trip.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"
#include "store/document.h"

namespace vn::store {

inline constexpr int kLayoutCacheSchemaVersion = 2;

struct LayoutCacheEntry {
  std::string Kind;
  int64_t ID = 0;
  std::string Body;  // the layout document's JSON text, kept byte for byte
  Time CachedAt;
};

// Result of upgrading one body: the (possibly unchanged) body and whether it changed.
struct UpgradedBody {
  std::string Body;
  bool Changed = false;
};
// Rewrites the pre-version-2 matcher keys ("glob", "regex" as text, "except") of every object in
// the body. An unchanged body comes back byte for byte; a changed one is re-encoded compactly with
// sorted members and numbers in their shortest double form.
Result<UpgradedBody> upgradeLayoutBody(std::string_view body);

class LayoutCache {
 public:
  // `now` stamps Put (the system clock when empty).
  explicit LayoutCache(std::string path, std::function<Time()> now = {});

  // A copy of the body cached under the reference's kind and id (the version is ignored).
  std::optional<std::string> Get(const LayoutRef& ref) const;
  // Keeps a copy of `body` under kind and id, stamped now (UTC). Nothing is written.
  void Put(const LayoutRef& ref, std::string_view body);
  // Writes the file (schema 2, entries sorted by kind then id) after copying the old one to ".bak".
  Error Save();
  // Reads `path` into the cache (store's Load only). Failures leave the contents as they were.
  Error load(const std::string& path);

 private:
  Error saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  std::function<Time()> now_;
  std::map<std::pair<std::string, int64_t>, LayoutCacheEntry> entries_;
};

}  // namespace vn::store
