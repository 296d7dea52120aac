/*
 * Turns catalog save-location data into cache entries. TemplateOf picks a location path's template
 * text, dir before file. PutCatalogLocation writes one location's layout body and location record
 * into the store's caches, and HydrateFromDetail runs it across each location of a game detail. A
 * null store or absent cache skips the write, but the calls still report whether an id was
 * present.
 */
#include "monitoring/catalogcache.h"

#include "base/format.h"
#include "base/log.h"
#include "openapi/unions.h"

namespace vn::monitoring {

std::string TemplateOf(const openapi::GameSaveLocationPath& path) {
  if (path.Dir && !path.Dir->empty()) return *path.Dir;
  if (path.File && !path.File->empty()) return *path.File;
  return "";
}

// An empty or undecodable raw path yields an empty string, the same as a path with neither text.
std::string TemplateOf(const RawJson& path) {
  if (path.empty()) return "";
  auto p = openapi::DecodeGameSaveLocationPath(path.text());
  return p ? TemplateOf(*p) : "";
}

bool PutCatalogLocation(store::StoreIface* st, int64_t gameID, const openapi::GameSaveLocation& loc,
                        const char* skipMessage) {
  bool put = false;
  // put is set by the id alone, so a location whose layout body is skipped still counts.
  if (loc.SaveLayoutId) {
    put = true;
    // A body that is empty or not valid JSON is logged with the caller's message and not cached.
    if (loc.SaveLayout.empty() || !ValidJson(loc.SaveLayout.text())) {
      Log().Warn(skipMessage, {F("game_id", gameID), F("layout_id", *loc.SaveLayoutId),
                               F("catalog_version", loc.SaveLayoutVersion)});
    } else if (st && st->LayoutCache()) {
      st->LayoutCache()->Put({"canonical", *loc.SaveLayoutId, loc.SaveLayoutVersion}, loc.SaveLayout.Compact());
    }
  }
  if (loc.LocationId) {
    put = true;
    store::LocationCacheEntry e;
    if (!loc.Path.empty()) {
      if (auto p = openapi::DecodeGameSaveLocationPath(loc.Path.text())) e.Path = *p;
    }
    e.Platform = loc.Platform;
    e.DebounceSeconds = static_cast<int>(loc.DebounceSeconds.value_or(0));
    store::LocationRef ref{"canonical", *loc.LocationId, ""};
    if (st && st->LocationCache()) st->LocationCache()->Put(ref, e);
  }
  return put;
}

bool HydrateFromDetail(store::StoreIface* st, const openapi::GameDetail& detail, const char* skipMessage) {
  bool hydrated = false;
  if (!detail.SaveLocations) return false;
  // The |= keeps the loop going after a true result, so every location is put.
  for (const auto& loc : *detail.SaveLocations) hydrated |= PutCatalogLocation(st, detail.Id, loc, skipMessage);
  return hydrated;
}

}  // namespace vn::monitoring
