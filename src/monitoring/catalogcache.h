// Filling the layout and location caches from a catalog game, shared by the engine's start,
// MonitorGame, the catalog refresh and the warming after a client's catalog read.
#pragma once

#include <string>

#include "openapi/model.h"
#include "store/store.h"

namespace vn::monitoring {

// The save-path template of a location: its dir text when not empty, else its file text.
std::string TemplateOf(const openapi::GameSaveLocationPath& path);
std::string TemplateOf(const RawJson& path);

// Puts one catalog save location into the caches (its layout under "canonical" and the layout id,
// its location under "canonical" and the location id). True when it has either id.
bool PutCatalogLocation(store::StoreIface* st, int64_t gameID, const openapi::GameSaveLocation& loc,
                        const char* skipMessage);

// Every save location of the detail; true when any had a layout or location id. Nothing is saved.
bool HydrateFromDetail(store::StoreIface* st, const openapi::GameDetail& detail, const char* skipMessage);

}  // namespace vn::monitoring
