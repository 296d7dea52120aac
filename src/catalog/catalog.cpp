/*
 * Implements the catalog over a backend REST client. APICatalog forwards each call to the client,
 * logs on entry and on success, and turns the backend's records into CatalogGame values. ListGames
 * splits the external ids into chunks of 50 "service:id" strings and, when there are several
 * chunks, searches them concurrently; it then checks the results in chunk order and merges them,
 * keeping the first occurrence of each game id. FromDetail fills a summary from the detail so that
 * FromSummary's mapping is shared, then adds the detail-only members and decodes each save
 * location's path and layout. The only state is the client pointer.
 */
#include "catalog/catalog.h"

#include <set>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"

namespace vn::catalog {

// GetGame wraps this with %w, so callers can still match it with Is while the text carries the id,
// e.g. "catalog: game not found: game_id=999".
const Error ErrNotFound = Error::New("catalog: game not found");

namespace {

// Ids per search request: 120 ids give three searches of 50, 50 and 20.
constexpr size_t kChunkSize = 50;

const Logger& Logs() {
  static const Logger l = Logger::Component("catalog");
  return l;
}

// An absent backend list reads as an empty vector, so a CatalogGame cannot tell absent from empty.
template <typename T>
std::vector<T> Or(const openapi::List<T>& l) {
  return l ? *l : std::vector<T>{};
}

class APICatalog final : public CatalogIface {
 public:
  explicit APICatalog(std::shared_ptr<restapi::ClientIface> client) : client_(std::move(client)) {}

  Result<CatalogGame> GetGame(const Context& ctx, int64_t game_id) override {
    Logs().Info("catalog: GetGame enter", {F("game_id", game_id)});
    auto d = client_->GetGame(ctx, game_id);
    if (!d) {
      // Only the backend's not-found is mapped to this package's error; every other client error
      // is returned unchanged.
      if (Is(d.error(), restapi::ErrNotFound)) return Fail(Errorf("%w: game_id=%d", ErrNotFound, game_id));
      return Fail(d.error());
    }
    auto g = FromDetail(*d);
    // A save location that fails to decode fails the whole lookup with FromDetail's error.
    if (!g) return g;
    Logs().Info("catalog: GetGame ok", {F("game_id", game_id), F("name", g->GameName)});
    return g;
  }

  Result<std::vector<CatalogGame>> ListGames(const Context& ctx, const std::string& name_query,
                                             const std::vector<ExternalIDPair>& external_ids) override {
    std::vector<Field> enter;
    if (!name_query.empty()) enter.push_back(F("name_query", name_query));
    if (!external_ids.empty()) enter.push_back(F("external_id_count", external_ids.size()));
    Logs().Log(LogLevel::kInfo, "catalog: ListGames enter", enter);

    // A new chunk starts at indexes 0, 50, 100 and so on, so only the last chunk can be short;
    // with no ids, chunks stays empty.
    std::vector<std::vector<std::string>> chunks;
    for (size_t i = 0; i < external_ids.size(); ++i) {
      if (i % kChunkSize == 0) chunks.emplace_back();
      chunks.back().push_back(external_ids[i].ServiceName + ":" + external_ids[i].ID);
    }
    // The lambda refers to ctx, name_query and chunks by reference, so every chunk search must end
    // before this function returns, which wg.Wait below ensures.
    auto search = [&](const std::vector<std::string>* chunk) {
      openapi::ListGamesParams p;
      if (!name_query.empty()) p.Name = name_query;
      // A null chunk sends no external id filter; this is the case when no ids were given.
      if (chunk) p.ExternalId = *chunk;
      return client_->ListGames(ctx, p);
    };

    std::vector<CatalogGame> games;
    // With zero or one chunk there is a single search on the calling thread, and its results are
    // kept as returned, duplicates included.
    if (chunks.size() <= 1) {
      auto found = search(chunks.empty() ? nullptr : &chunks[0]);
      if (!found) return Fail(found.error());
      for (const auto& s : *found) games.push_back(FromSummary(s));
    } else {
      // Each task writes only its own slot, so the tasks need no lock; the slots are read only
      // after Wait.
      std::vector<Result<std::vector<openapi::GameSummary>>> slots(chunks.size());
      WaitGroup wg;
      for (size_t i = 0; i < chunks.size(); ++i) {
        wg.Go("catalog-list-chunk", [&, i] { slots[i] = search(&chunks[i]); });
      }
      wg.Wait();
      // Checked in chunk order after all searches end, so the lowest failing chunk decides, not
      // the first to fail in time.
      for (const auto& slot : slots) {
        if (!slot) return Fail(slot.error());
      }
      // Drops games already taken from an earlier chunk and keeps first-seen order: a game found
      // by chunks one and two is listed once, at chunk one's place.
      std::set<int64_t> seen;
      for (const auto& slot : slots) {
        for (const auto& s : *slot) {
          if (seen.insert(s.Id).second) games.push_back(FromSummary(s));
        }
      }
    }

    std::vector<Field> ok{F("game_count", games.size())};
    if (!name_query.empty()) ok.push_back(F("name", name_query));
    if (!external_ids.empty()) ok.push_back(F("external_id_count", external_ids.size()));
    // Tells an empty result from unfiltered searching apart from one where the filters matched
    // nothing.
    if (games.empty()) ok.push_back(F("had_no_filters", name_query.empty() && external_ids.empty()));
    Logs().Log(LogLevel::kInfo, "catalog: ListGames ok", ok);
    return games;
  }

  Result<MintResult> MintFromDiscovery(const Context& ctx, const MintFromDiscoveryInput& in) override {
    Logs().Info("catalog: MintFromDiscovery enter", {F("platform_kind", in.PlatformKind), F("name", in.Name)});
    restapi::MintGameFromDiscoveryRequest req;
    req.PlatformKind = in.PlatformKind;
    req.PlatformID = in.PlatformID;
    req.InstallDir = in.InstallDir;
    req.Name = in.Name;
    req.Description = in.Description;
    auto r = client_->MintGameFromDiscovery(ctx, req);
    if (!r) return Fail(r.error());
    Logs().Info("catalog: MintFromDiscovery ok", {F("game_id", r->ID), F("created", r->Created)});
    return MintResult{r->ID, r->Created};
  }

 private:
  std::shared_ptr<restapi::ClientIface> client_;
};

}  // namespace

// The client is shared with the caller and is the only thing the catalog holds.
std::shared_ptr<CatalogIface> NewAPICatalog(std::shared_ptr<restapi::ClientIface> client) {
  return std::make_shared<APICatalog>(std::move(client));
}

// The dirs and files forms of the path yield "" here.
std::string CatalogSaveLocation::PathString() const {
  if (Path.Dir && !Path.Dir->empty()) return *Path.Dir;
  if (Path.File && !Path.File->empty()) return *Path.File;
  return "";
}

// Names must match exactly, so "Steam" is ignored; each matching record with ids overwrites the
// field, so the last one wins.
PlatformIDs PlatformIDsFromExternalServices(const std::vector<openapi::GameExternalService>& services) {
  PlatformIDs ids;
  for (const auto& s : services) {
    const bool has_int = s.IntIds && !s.IntIds->empty();
    if (s.ServiceName == "steam" && has_int) ids.SteamAppID = s.IntIds->front();
    if (s.ServiceName == "gog" && has_int) ids.GogID = s.IntIds->front();
    if (s.ServiceName == "epic" && s.StringIds && !s.StringIds->empty()) ids.EpicID = s.StringIds->front();
  }
  return ids;
}

CatalogGame FromSummary(const openapi::GameSummary& s) {
  CatalogGame g;
  g.GameID = s.Id;
  g.GameName = s.Name;
  // A missing description becomes "" and a missing debounce becomes 0.
  g.Description = s.Description.value_or("");
  g.DebounceSeconds = s.DebounceSeconds.value_or(0);
  g.Genres = Or(s.Genres);
  g.Tags = Or(s.Tags);
  g.Platforms = Or(s.Platforms);
  g.Images = Or(s.Images);
  g.ExternalServices = Or(s.ExternalServices);
  g.ParentGameID = s.ParentGameId;
  g.Deprecated = s.Deprecated;
  g.Developer = s.Developer;
  g.Publisher = s.Publisher;
  g.ReleaseYear = s.ReleaseYear;
  g.ReleasePlatforms = Or(s.ReleasePlatforms);
  return g;
}

// Copies every member the two records share into a summary so the common mapping lives only in
// FromSummary.
Result<CatalogGame> FromDetail(const openapi::GameDetail& d) {
  openapi::GameSummary s;
  s.Id = d.Id;
  s.Name = d.Name;
  s.Description = d.Description;
  s.DebounceSeconds = d.DebounceSeconds;
  s.Genres = d.Genres;
  s.Tags = d.Tags;
  s.Platforms = d.Platforms;
  s.Images = d.Images;
  s.ExternalServices = d.ExternalServices;
  s.ParentGameId = d.ParentGameId;
  s.Deprecated = d.Deprecated;
  s.Developer = d.Developer;
  s.Publisher = d.Publisher;
  s.ReleaseYear = d.ReleaseYear;
  s.ReleasePlatforms = d.ReleasePlatforms;
  CatalogGame g = FromSummary(s);
  g.AlternateNames = Or(d.AlternateNames);
  g.Links = Or(d.Links);
  g.Versions = Or(d.Versions);
  g.InstallLocations = Or(d.InstallLocations);
  for (const auto& loc : Or(d.SaveLocations)) {
    CatalogSaveLocation c;
    // An empty raw value is replaced by the literal text "null" before it reaches the union
    // decoder.
    auto path = openapi::DecodeGameSaveLocationPath(loc.Path.empty() ? "null" : loc.Path.text());
    // The first location that fails to decode fails the whole game, and the message names the game
    // id.
    if (!path) return Fail(Errorf("catalog: game %d: save location path: %w", d.Id, path.error()));
    c.Path = std::move(*path);
    auto layout = openapi::DecodeGameSaveLayout(loc.SaveLayout.empty() ? "null" : loc.SaveLayout.text());
    if (!layout) return Fail(Errorf("catalog: game %d: save layout: %w", d.Id, layout.error()));
    c.SaveLayout = std::move(*layout);
    c.Platform = Or(loc.Platform);
    c.DebounceSeconds = loc.DebounceSeconds;
    c.SaveLayoutID = loc.SaveLayoutId;
    c.SaveLayoutVersion = loc.SaveLayoutVersion;
    c.SaveLayoutName = loc.SaveLayoutName;
    c.LocationID = loc.LocationId;
    g.SaveLocations.push_back(std::move(c));
  }
  return g;
}

}  // namespace vn::catalog
