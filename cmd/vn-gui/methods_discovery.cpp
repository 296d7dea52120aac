// Game discovery: installed games, save paths of a catalog game on this machine, Steam accounts.
#include <sys/stat.h>

#include <set>

#include "base/env.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "cli/platform_ids.h"
#include "installfinder/epic/epic.h"
#include "installfinder/gog/gog.h"
#include "installfinder/installfinder.h"
#include "installfinder/steam/steam.h"
#include "methods.h"
#include "savefinder/savefinder.h"

namespace vn::gui {

namespace v2 = client::v2;

// Returns nullopt when the catalog has no detail. Otherwise it copies the Steam, GOG and Epic ids
// from the game's external services. GameDir is set only for a non-empty dir, so an empty argument
// leaves it unset rather than empty. UserIDSteam is always set, even to an empty string.
std::optional<savefinder::ExpansionContext> buildExpansionContext(const v2::CatalogGameDetail* detail,
                                                                   const std::string& game_dir,
                                                                   const std::string& steam_user_id) {
  if (!detail) return std::nullopt;
  savefinder::ExpansionContext ctx;
  cli::PlatformIDs ids = cli::PlatformIDsFromCatalogExternalServices(detail->external_services());
  ctx.SteamAppID = ids.steam_app_id;
  ctx.GogAppID = ids.gog_app_id;
  ctx.EpicAppID = ids.epic_app_id;
  if (!game_dir.empty()) ctx.GameDir = game_dir;
  ctx.UserIDSteam = steam_user_id;
  return ctx;
}

namespace {

// Layout written wherever the catalog gives none.
constexpr const char* kSingletonLayout = R"({"discover":"singleton"})";

// True when stat succeeds, which follows symlinks; on failure, the stat error with errno is stored
// in `err` when one is given.
bool StatOK(const std::string& path, Error* err = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (err) *err = Error::Sys("stat", path, errno);
  return false;
}

// Returns the first expansion of `key`, or an empty string when the expander yields nothing.
std::string FirstValue(const savefinder::Expander& expander, const std::string& key) {
  auto values = expander(key);
  return values.empty() ? std::string() : values.front();
}

// Catalog game found for one (platform kind, platform id) key.
struct CatalogMatch {
  int64_t game_id = 0;
  std::string game_name;
};
using CatalogKey = std::pair<std::string, std::string>;

// Gathers each distinct (kind, id) pair of Steam, Epic and GOG installs and sends them in one
// ListCatalogGames call as "kind:id", e.g. ("steam","440") becomes "steam:440". Each returned
// game's platform ids are turned back into keys; Steam and GOG ids are numeric and printed in
// decimal. With no such installs it returns an empty map without calling the service. A failed
// call fails the whole map.
Result<std::map<CatalogKey, CatalogMatch>> buildCatalogMap(App& app, cli::VarnelClient& client,
                                                           const std::vector<installfinder::DiscoveredInstall>& installs) {
  std::map<CatalogKey, CatalogMatch> map;
  std::set<CatalogKey> requested;
  std::vector<std::string> external_ids;
  for (const auto& in : installs) {
    // Installs of other platform kinds are never looked up, so the caller marks them missing from
    // the catalog.
    if (in.PlatformKind != "steam" && in.PlatformKind != "epic" && in.PlatformKind != "gog") continue;
    CatalogKey key{in.PlatformKind, in.PlatformID};
    // insert().second is false for a repeat, so each key is requested once even when several
    // installs share it.
    if (requested.insert(key).second) external_ids.push_back(in.PlatformKind + ":" + in.PlatformID);
  }
  if (external_ids.empty()) {
    Log().Info("scan: buildCatalogMap ok", {F("requested", 0), F("matched", 0)});
    return map;
  }
  v2::ListCatalogGamesRequest req;
  for (const auto& id : external_ids) req.add_external_ids(id);
  auto resp = Rpc<v2::ListCatalogGamesResponse>(
      app.ctx(), [&](grpc::ClientContext* cc, v2::ListCatalogGamesResponse* r) { return client.ListCatalogGames(cc, req, r); });
  if (!resp) return Fail(resp.error());
  for (const auto& g : resp->games()) {
    cli::PlatformIDs ids = cli::PlatformIDsFromCatalogExternalServices(g.external_services());
    auto match = [&](const char* kind, const std::optional<std::string>& id) {
      if (!id || id->empty()) return;
      CatalogKey key{kind, *id};
      // Only keys that were asked for are stored, so a game's ids on other platforms add no
      // entries. When two games yield the same key, the later one wins.
      if (requested.count(key)) map[key] = {g.game_id(), g.game_name()};
    };
    match("steam", ids.steam_app_id ? std::optional(std::to_string(*ids.steam_app_id)) : std::nullopt);
    match("gog", ids.gog_app_id ? std::optional(std::to_string(*ids.gog_app_id)) : std::nullopt);
    match("epic", ids.epic_app_id);
  }
  // Requested keys that no returned game matched, collected only for the debug record.
  std::vector<std::string> unmatched;
  for (const auto& key : requested) {
    if (!map.count(key)) unmatched.push_back(key.first + ":" + key.second);
  }
  if (!unmatched.empty()) {
    Log().Debug("scan: buildCatalogMap unmatched ids", {F("external_ids", unmatched), F("count", unmatched.size())});
  }
  Log().Info("scan: buildCatalogMap ok", {F("requested", external_ids.size()), F("returned", resp->games_size()),
                                          F("matched", map.size()), F("unmatched", unmatched.size())});
  return map;
}

// Waits for start-up, then runs the Steam, Epic and GOG finders in turn; a failing finder is
// logged and skipped, not fatal. The sorted installs are matched against the catalog and the
// monitored list, and a failure of either call fails the method. It returns a JSON array with one
// object per install.
Result<std::string> ScanInstalledGames(App& app) {
  Frame f("ScanInstalledGames", {});
  auto [client, err] = app.awaitStartup();
  if (err) return Fail(f.Failed(err, {}));
  std::vector<std::unique_ptr<installfinder::Finder>> finders;
  finders.push_back(steam::NewFinder());
  finders.push_back(epic::NewFinder());
  finders.push_back(gog::NewFinder());
  std::vector<installfinder::DiscoveredInstall> installs;
  for (auto& finder : finders) {
    auto found = finder->Discover(app.ctx());
    if (!found) {
      Log().Warn("scan: finder failed; continuing", {Err(found.error()), F("finder", finder->Name())});
      continue;
    }
    Log().Info("scan: finder ok", {F("finder", finder->Name()), F("count", found->size())});
    installs.insert(installs.end(), found->begin(), found->end());
  }
  installfinder::SortDiscoveredInstalls(installs);
  auto catalog = buildCatalogMap(app, *client, installs);
  if (!catalog) return Fail(f.Failed(catalog.error(), {}));
  auto monitored = Rpc<v2::ListMonitoredGamesResponse>(app.ctx(), [&](grpc::ClientContext* cc, auto* r) {
    return client->ListMonitoredGames(cc, v2::ListMonitoredGamesRequest(), r);
  });
  if (!monitored) return Fail(f.Failed(monitored.error(), {}));
  std::set<int64_t> monitored_ids;
  for (const auto& g : monitored->games()) monitored_ids.insert(g.game_id());

  JsonWriter w;
  // No installs gives null rather than an empty array; the closing EndArray below is skipped on
  // the same test.
  if (installs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
  }
  int matched = 0, already = 0, missing = 0;
  std::vector<std::string> samples;
  for (const auto& in : installs) {
    w.BeginObject().Member("platform_kind", in.PlatformKind);
    if (!in.PlatformID.empty()) w.Member("platform_id", in.PlatformID);
    // The lookup key matches the one built in buildCatalogMap, so installs of other kinds always
    // fall into the missing branch.
    auto it = catalog->find({in.PlatformKind, in.PlatformID});
    if (it != catalog->end()) {
      bool mon = monitored_ids.count(it->second.game_id) > 0;
      // A zero game id is left out of the object.
      if (it->second.game_id != 0) w.Member("game_id", it->second.game_id);
      if (!it->second.game_name.empty()) w.Member("game_name", it->second.game_name);
      w.Member("game_dir", in.GameDir);
      if (mon) w.Member("already_monitored", true);
      matched++;
      if (mon) already++;
      Log().Debug("gui: install matched", {F("platform_kind", in.PlatformKind), F("platform_id", in.PlatformID),
                                           F("game_dir", in.GameDir), F("game_id", it->second.game_id),
                                           F("game_name", it->second.game_name), F("already_monitored", mon)});
    } else {
      w.Member("game_dir", in.GameDir).Member("missing_from_catalog", true);
      missing++;
      // Keeps the base names of the first three missing install dirs for the summary record.
      if (samples.size() < 3) samples.push_back(path::Base(in.GameDir));
      Log().Debug("gui: install missing from catalog", {F("platform_kind", in.PlatformKind),
                                                        F("platform_id", in.PlatformID), F("game_dir", in.GameDir)});
    }
    w.EndObject();
  }
  if (!installs.empty()) w.EndArray();
  f.Ok({F("installs", installs.size()), F("matched", matched), F("already_monitored", already), F("missing", missing),
        F("samples_missing", samples)});
  return w.Take();
}

// Maps catalog platforms to the platform names the patterns are resolved with; macOS becomes
// "darwin" and anything else an empty name.
std::string PatternPlatform(v2::Platform p) {
  switch (p) {
    case v2::PLATFORM_LINUX: return "linux";
    case v2::PLATFORM_WINDOWS: return "windows";
    case v2::PLATFORM_MACOS: return "darwin";
    default: return "";
  }
}

// Writes the value of the key already opened by the caller: an array of rows, or null. A failed
// fetch is logged and written as null, so the rest of the reply still goes out. `rows` is raised
// by one for each row written.
void WriteProposalRows(JsonWriter& w, App& app, cli::VarnelClient& client, int64_t game_id,
                       const std::optional<savefinder::ExpansionContext>& ctx, size_t& rows) {
  v2::ListLocationProposalsRequest req;
  req.set_game_id(game_id);
  auto resp = Rpc<v2::ListLocationProposalsResponse>(
      app.ctx(), [&](grpc::ClientContext* cc, auto* r) { return client.ListLocationProposals(cc, req, r); });
  if (!resp) {
    Log().Warn("gui: location-proposal fetch failed; omitting custom location rows",
               {Err(resp.error()), F("method", "ResolveSavePaths"), F("game_id", game_id)});
    w.Null();
    return;
  }
  bool any = false;
  // The array is opened on the first row, so a proposal list that gives no rows is written as
  // null.
  auto row = [&](int64_t id, const std::string& tmpl, const std::string& path, bool exists) {
    if (!any) w.BeginArray();
    any = true;
    rows++;
    w.BeginObject().Member("proposal_id", id).Member("template", tmpl).Member("resolved_path", path);
    w.Member("exists", exists).EndObject();
  };
  for (const auto& p : resp->proposals()) {
    std::string tmpl;
    switch (p.path().path_case()) {
      case v2::GameSaveLocationPath::kFile: tmpl = p.path().file(); break;
      case v2::GameSaveLocationPath::kDir: tmpl = p.path().dir(); break;
      case v2::GameSaveLocationPath::kFiles: tmpl = p.path().files(); break;
      case v2::GameSaveLocationPath::kDirs: tmpl = p.path().dirs(); break;
      // A proposal with no path set keeps an empty template, is not resolved and still gets one
      // row.
      default: break;
    }
    std::vector<std::string> kept;
    if (!tmpl.empty()) {
      std::vector<savefinder::Pattern> patterns;
      // The proposal's platform "macos" is renamed "darwin" to match the names PatternPlatform
      // gives.
      for (const auto& plat : p.platform()) patterns.push_back({plat == "macos" ? "darwin" : plat, tmpl});
      savefinder::ResolveOptions opts;
      opts.ExpansionContext = ctx;
      // Resolve does not filter; existence is checked here with stat, and only existing candidates
      // are kept.
      opts.FilterExisting = false;
      for (const auto& cand : savefinder::Resolve(patterns, opts)) {
        if (StatOK(cand)) kept.push_back(cand);
      }
    }
    std::vector<std::string> platforms(p.platform().begin(), p.platform().end());
    Log().Debug("gui: resolved location proposal", {F("game_id", game_id), F("proposal_id", p.id()),
                                                    F("template", tmpl), F("platform", platforms),
                                                    F("existing", kept.size())});
    // A proposal with no existing path still gets one row with an empty path and exists false;
    // otherwise it gets one row per existing path.
    if (kept.empty()) row(p.id(), tmpl, "", false);
    for (const auto& k : kept) row(p.id(), tmpl, k, true);
  }
  if (any) {
    w.EndArray();
  } else {
    w.Null();
  }
}

// Fetches the catalog game, builds the expansion context with the Steam user preference and logs a
// snapshot of placeholder values. The reply object holds save_paths from the game's common save
// roots, default_save_layout_json, and location_proposals from WriteProposalRows.
Result<std::string> ResolveSavePaths(App& app, int64_t game_id, const std::string& game_dir) {
  Frame f("ResolveSavePaths", {F("game_id", game_id), F("game_dir", game_dir)});
  auto [client, err] = app.awaitStartup();
  if (err) return Fail(f.Failed(err, {F("game_id", game_id)}));
  v2::GetCatalogGameRequest req;
  req.set_game_id(game_id);
  auto resp = Rpc<v2::GetCatalogGameResponse>(
      app.ctx(), [&](grpc::ClientContext* cc, auto* r) { return client->GetCatalogGame(cc, req, r); });
  if (!resp) return Fail(f.Failed(resp.error(), {F("game_id", game_id)}));
  // With no game in the reply, the context is nullopt, save_paths is null and the default layout
  // stays singleton; proposals are still fetched.
  const v2::CatalogGameDetail* detail = resp->has_game() ? &resp->game() : nullptr;
  auto ctx = buildExpansionContext(detail, game_dir, app.steamUserIDPref());

  {
    // This block only writes a log record of what each built-in placeholder and the Steam roots
    // expand to; nothing in it reaches the reply.
    auto builtin = savefinder::DefaultExpander();
    std::vector<Field> snap = {F("method", "ResolveSavePaths"), F("game_id", game_id)};
    for (const char* key : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "LOCALLOW", "PROGRAMDATA", "PUBLIC",
                            "MY_DOCUMENTS", "MY_GAMES"}) {
      snap.push_back(F(ToLowerASCII(key), FirstValue(builtin, key)));
    }
    // Steam library roots come from the context when it has any, otherwise from the discovered
    // library roots.
    std::vector<std::string> libs = ctx && !ctx->LibrarySteam.empty() ? ctx->LibrarySteam
                                                                       : steam::LibraryRoots();
    snap.push_back(F("library_steam", libs));
    snap.push_back(F("userdata_steam", steam::UserdataRoots()));
    if (ctx) {
      if (ctx->GameDir) snap.push_back(F("game_dir", *ctx->GameDir));
      if (ctx->SteamAppID) snap.push_back(F("steam_app_id", *ctx->SteamAppID));
      if (ctx->GogAppID) snap.push_back(F("gog_app_id", *ctx->GogAppID));
      if (ctx->EpicAppID) snap.push_back(F("epic_app_id", *ctx->EpicAppID));
    }
    Log().Log(LogLevel::kInfo, "gui: placeholder snapshot", std::move(snap));
  }

  JsonWriter w;
  w.BeginObject().Key("save_paths");
  // Shared across all roots, so a path produced by more than one root is written only once, under
  // the first root that produced it.
  std::set<std::string> seen;
  size_t rows = 0, existing = 0;
  std::vector<std::string> details;
  if (detail) {
    for (const auto& root : detail->common_save_roots()) {
      std::string plat = PatternPlatform(root.platform());
      savefinder::ResolveOptions opts;
      opts.ExpansionContext = ctx;
      opts.FilterExisting = false;
      for (const auto& p : savefinder::Resolve({{plat, root.path()}}, opts)) {
        if (!seen.insert(p).second) {
          Log().Debug("gui: skip duplicate path", {F("path", p)});
          continue;
        }
        Error stat_err;
        bool exists = StatOK(p, &stat_err);
        std::vector<Field> rec = {F("pattern", root.path()), F("pattern_platform", plat), F("path", p), F("exists", exists)};
        // The stat error is recorded only for paths that do not exist.
        if (!exists) rec.push_back(F("stat_err", stat_err));
        Log().Log(LogLevel::kDebug, "gui: resolved path", std::move(rec));
        if (rows == 0) w.BeginArray();
        w.BeginObject().Member("path", p).Member("exists", exists);
        w.Member("save_layout_json", root.save_layout_json().empty() ? std::string(kSingletonLayout) : root.save_layout_json());
        w.Member("location_id", root.location_id()).Member("layout_id", root.layout_id());
        w.Member("layout_version", root.layout_version()).Member("layout_name", root.layout_name());
        w.Member("template", root.path()).EndObject();
        // Only the first 16 rows go into the summary record; paths_truncated reports when there
        // were more.
        if (rows < 16) {
          JsonWriter d;
          d.BeginObject().Member("platform", plat).Member("pattern", root.path()).Member("path", p).Member("exists", exists);
          d.EndObject();
          details.push_back(d.Take());
        }
        rows++;
        if (exists) existing++;
      }
    }
  }
  if (rows == 0) {
    w.Null();
  } else {
    w.EndArray();
  }
  // Only the first Linux root counts; if its layout is empty, the singleton layout stays and later
  // Linux roots are not looked at.
  std::string default_layout = kSingletonLayout;
  if (detail) {
    for (const auto& root : detail->common_save_roots()) {
      if (root.platform() != v2::PLATFORM_LINUX) continue;
      if (!root.save_layout_json().empty()) default_layout = root.save_layout_json();
      break;
    }
  }
  w.Member("default_save_layout_json", default_layout).Key("location_proposals");
  size_t proposal_rows = 0;
  WriteProposalRows(w, app, *client, game_id, ctx, proposal_rows);
  w.EndObject();
  f.Ok({F("game_id", game_id), F("patterns", detail ? detail->common_save_roots_size() : 0), F("paths", rows),
        F("existing", existing), F("location_proposal_rows", proposal_rows), F("paths_detail", details),
        F("paths_truncated", rows > 16)});
  return w.Take();
}

// Splits VN_STEAM_ROOTS at commas, trims each part and drops empty parts; for example " /a, ,/b"
// gives the roots /a and /b. An unset or empty variable gives no roots. The `<=` lets the loop end
// cleanly after a trailing comma.
Result<std::string> DiscoverSteamAccounts() {
  Frame f("DiscoverSteamAccounts", {});
  steam::AccountOpts opts;
  std::string env = OsGetenv("VN_STEAM_ROOTS");
  size_t start = 0;
  while (start <= env.size()) {
    size_t comma = env.find(',', start);
    if (comma == std::string::npos) comma = env.size();
    std::string part(TrimSpace(std::string_view(env).substr(start, comma - start)));
    if (!part.empty()) opts.Roots.push_back(part);
    start = comma + 1;
  }
  auto found = steam::DiscoverAccounts(opts);
  JsonWriter w;
  // accounts is always an array, empty when none are found.
  w.BeginObject().Member("steam_detected", found.steam_root_found).Key("accounts").BeginArray();
  for (const auto& a : found.accounts) {
    w.BeginObject().Member("user_id", a.UserID);
    // Accounts with a zero last-active time get no last_active_unix member.
    int64_t unix = a.LastActive.IsZero() ? 0 : a.LastActive.unix_seconds;
    if (unix != 0) w.Member("last_active_unix", unix);
    if (!a.SteamRoot.empty()) w.Member("steam_root", a.SteamRoot);
    w.EndObject();
  }
  w.EndArray().EndObject();
  f.Ok({F("count", found.accounts.size()), F("steam_detected", found.steam_root_found)});
  return w.Take();
}

}  // namespace

// Each entry gives the number of arguments the page must pass and the function that handles the
// call.
void AddDiscoveryMethods(MethodTable& t) {
  t["ScanInstalledGames"] = {0, [](App& app, Args&) { return ScanInstalledGames(app); }};
  t["ResolveSavePaths"] = {2, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    std::string dir = a.Str(1);
    // A bad argument fails the call before any start-up wait or service call.
    if (a.err()) return Fail(a.err());
    return ResolveSavePaths(app, id, dir);
  }};
  t["DiscoverSteamAccounts"] = {0, [](App&, Args&) { return DiscoverSteamAccounts(); }};
}

}  // namespace vn::gui
