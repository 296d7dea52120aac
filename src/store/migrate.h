// Older "state.json" files (schema 0 to 5) are read in one form that still knows the legacy
// members, then brought to the current version step by step. Newer files are refused.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/document.h"

namespace vn::store {

// "store: persisted schema_version is newer than supported; upgrade the client"
extern const Error ErrFutureSchema;

struct MonitoredGameConfig {  // legacy, before version 2
  std::string ID;
  int64_t GameID = 0;
  std::string MonitoredLocation;
  int DebounceSeconds = 0;
  std::string GameName;
};

struct SaveLocator {  // legacy, before version 2
  std::string ID;
  int64_t GameID = 0;
  std::string MonitoredLocation;
  std::string SaveID;
  std::optional<Time> LastSeenMtime;
  std::optional<Time> LastSnapshotMaxMtime;
};

// The reading form of every version of "state.json".
struct LoadableState {
  int SchemaVersion = 0;
  std::optional<std::vector<MonitoredGameConfig>> MonitoredGameConfigs;
  std::optional<std::vector<SaveLocator>> SaveLocators;
  std::optional<std::vector<MonitoredGame>> MonitoredGames;
  std::optional<std::vector<TrackedSave>> TrackedSaves;
  std::optional<std::vector<LocalLocation>> LocalLocations;
  store::AuthSessionState AuthSessionState;
  store::Cache Cache;
};

Result<LoadableState> decodeLoadable(std::string_view data);

// From-version -> step, exactly the versions 0 to 5.
const std::map<int, std::function<Error(LoadableState*)>>& migrationsLoadable();

// Brings `s` to the current version in place.
Error migrateLoadable(LoadableState* s);

// Fills absent lists and builds the document (schema version, games, tracked saves, locations,
// e-mail and last-check times; the UI preferences stay empty).
ClientStateDocument docFromLoadable(LoadableState s);

}  // namespace vn::store
