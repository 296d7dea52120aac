// Catalog access: the service's small, stable view of the backend's game catalog. Searching games
// by name and by external store ids, reading one game with its save locations, and asking the
// backend to create (or find) a catalog game for a locally discovered install.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "openapi/model.h"
#include "openapi/unions.h"
#include "restapi/restapi.h"

namespace vn::catalog {

extern const Error ErrNotFound;  // "catalog: game not found"

// One store id of a game, such as {"steam", "570"}.
struct ExternalIDPair {
  std::string ServiceName;  // "steam", "gog", "epic"
  std::string ID;
};

struct MintFromDiscoveryInput {
  std::string PlatformKind;
  std::string PlatformID;
  std::string InstallDir;
  std::string Name;
  std::string Description;
};

struct MintResult {
  int64_t GameID = 0;
  bool Created = false;
};

// One save location of a catalog game.
struct CatalogSaveLocation {
  openapi::GameSaveLocationPath Path;  // exactly one of dir, file, dirs, files
  std::vector<std::string> Platform;
  std::optional<int64_t> DebounceSeconds;
  openapi::GameSaveLayout SaveLayout;
  std::optional<int64_t> SaveLayoutID;
  int32_t SaveLayoutVersion = 0;
  std::optional<std::string> SaveLayoutName;
  std::optional<int64_t> LocationID;

  // The dir member when present and not empty, else the file member when so, else "".
  std::string PathString() const;
};

// The service's record of a catalog game. The members marked "details only" stay empty in search
// results.
struct CatalogGame {
  int64_t GameID = 0;
  std::string GameName;
  std::string Description;      // empty when the backend gives none
  int64_t DebounceSeconds = 0;  // 0 when the backend gives none
  std::vector<std::string> Genres;
  std::vector<std::string> Tags;
  std::vector<std::string> Platforms;
  std::vector<std::string> AlternateNames;  // details only
  std::vector<openapi::GameImage> Images;
  std::vector<openapi::GameLink> Links;                        // details only
  std::vector<openapi::GameVersion> Versions;                  // details only
  std::vector<openapi::GameInstallLocation> InstallLocations;  // details only
  std::vector<CatalogSaveLocation> SaveLocations;              // details only
  std::vector<openapi::GameExternalService> ExternalServices;
  std::optional<int64_t> ParentGameID;
  bool Deprecated = false;
  std::optional<std::string> Developer;
  std::optional<std::string> Publisher;
  std::optional<int64_t> ReleaseYear;
  std::vector<std::string> ReleasePlatforms;  // empty when the backend gives none
};

class CatalogIface {
 public:
  virtual ~CatalogIface() = default;
  // ErrNotFound (wrapped with the id) when the backend does not know the game.
  virtual Result<CatalogGame> GetGame(const Context& ctx, int64_t game_id) = 0;
  // Games whose name matches `name_query` (when not empty) and that carry one of `external_ids`
  // (when given). Ids are searched 50 at a time, all chunks at once; the first failing chunk in
  // order fails the call, and a game found by several chunks is listed once.
  virtual Result<std::vector<CatalogGame>> ListGames(const Context& ctx, const std::string& name_query,
                                                     const std::vector<ExternalIDPair>& external_ids) = 0;
  virtual Result<MintResult> MintFromDiscovery(const Context& ctx, const MintFromDiscoveryInput& in) = 0;
};

// The catalog over the backend client; it keeps no state of its own.
std::shared_ptr<CatalogIface> NewAPICatalog(std::shared_ptr<restapi::ClientIface> client);

// The ids a game has in the stores whose save paths use them.
struct PlatformIDs {
  std::optional<int64_t> SteamAppID;
  std::optional<int64_t> GogID;
  std::optional<std::string> EpicID;
};
// Walks the records in order: "steam" and "gog" take their first integer id, "epic" its first
// text id; a later record of a service replaces an earlier one; records without ids are ignored.
PlatformIDs PlatformIDsFromExternalServices(const std::vector<openapi::GameExternalService>& services);

// Conversions of the backend's records.
CatalogGame FromSummary(const openapi::GameSummary& s);
Result<CatalogGame> FromDetail(const openapi::GameDetail& d);

}  // namespace vn::catalog
