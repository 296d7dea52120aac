// The catalog group and find-games.
#include "app.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/platform_ids.h"
#include "installfinder/epic/epic.h"
#include "installfinder/gog/gog.h"
#include "installfinder/installfinder.h"
#include "installfinder/steam/steam.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::vncli {

namespace v2 = client::v2;

namespace {

std::string PlatformText(v2::Platform p) {
  switch (p) {
    case v2::PLATFORM_LINUX:
      return "linux";
    case v2::PLATFORM_WINDOWS:
      return "windows";
    case v2::PLATFORM_MACOS:
      return "macos";
    default:
      return "unknown";
  }
}

Error runList(Invocation& inv) {
  auto [ctx, cancel] = cmdContext();
  const std::string& search = inv.String("search");
  v2::ListCatalogGamesRequest req;
  if (!search.empty()) req.set_name_query(search);
  Log().Debug("catalog: sending ListCatalogGames RPC", {F("search", search)});
  v2::ListCatalogGamesResponse resp;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return app().client->ListCatalogGames(c, req, &resp); });
  if (!st.ok()) return wrapErr(st);
  if (app().globals.json) return printProtoJSON(resp);
  Log().Debug("catalog: got games", {F("count", resp.games_size())});
  Table t;
  t.header({"ID", "NAME", "DEBOUNCE"});
  for (const auto& g : resp.games()) {
    t.row({std::to_string(g.game_id()), Printable(g.game_name()), Sprintf("%ds", g.debounce_seconds())});
  }
  t.flush();
  return kOk;
}

Error runGet(Invocation& inv) {
  auto game_id = parseID("game_id", inv.args[0]);
  if (!game_id) return game_id.error();
  auto [ctx, cancel] = cmdContext();
  Log().Debug("catalog: sending GetCatalogGame RPC", {F("game_id", *game_id)});
  v2::GetCatalogGameRequest req;
  req.set_game_id(*game_id);
  v2::GetCatalogGameResponse resp;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return app().client->GetCatalogGame(c, req, &resp); });
  if (!st.ok()) return wrapErr(st);
  if (app().globals.json) return printProtoJSON(resp);
  const auto& g = resp.game();
  std::string out = Sprintf("ID:       %d\n", g.game_id()) + "Name:     " + Printable(g.game_name()) + "\n" +
                    Sprintf("Debounce: %ds\n", g.debounce_seconds());
  if (g.common_save_roots_size() > 0) {
    out += "\nCommon save roots:\n";
    for (const auto& r : g.common_save_roots()) out += "  [" + PlatformText(r.platform()) + "] " + Printable(r.path()) + "\n";
  }
  Out(out);
  return kOk;
}

struct CatalogMatch {
  int64_t game_id = 0;
  std::string game_name;
};

struct FindGamesEntry {
  std::string PlatformKind;
  int64_t GameID = 0;
  std::string GameName;
  std::string GameDir;
  int64_t SteamAppID = 0;
  int64_t GOGAppID = 0;
  std::string EpicAppID;
  bool MissingFromCatalog = false;
};

std::vector<std::string> EnvList(const char* name) {
  std::vector<std::string> out;
  const char* v = ::getenv(name);
  if (!v) return out;
  std::string_view rest(v);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = TrimSpace(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Go's indented JSON: two spaces per level, "null" for no entries.
std::string EntriesJSON(const std::vector<FindGamesEntry>& entries) {
  if (entries.empty()) return "null";
  std::string out = "[\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::vector<std::string> members;
    auto str = [](std::string_view s) {
      std::string q;
      AppendJsonString(q, s);
      return q;
    };
    members.push_back("\"platform_kind\": " + str(e.PlatformKind));
    if (e.GameID != 0) members.push_back("\"game_id\": " + std::to_string(e.GameID));
    if (!e.GameName.empty()) members.push_back("\"game_name\": " + str(e.GameName));
    members.push_back("\"game_dir\": " + str(e.GameDir));
    if (e.SteamAppID != 0) members.push_back("\"steam_app_id\": " + std::to_string(e.SteamAppID));
    if (e.GOGAppID != 0) members.push_back("\"gog_app_id\": " + std::to_string(e.GOGAppID));
    if (!e.EpicAppID.empty()) members.push_back("\"epic_app_id\": " + str(e.EpicAppID));
    if (e.MissingFromCatalog) members.push_back("\"missing_from_catalog\": true");
    out += "  {\n";
    for (size_t m = 0; m < members.size(); ++m) out += "    " + members[m] + (m + 1 < members.size() ? ",\n" : "\n");
    out += i + 1 < entries.size() ? "  },\n" : "  }\n";
  }
  return out + "]";
}

Error runFindGames(Invocation&) {
  auto [ctx, cancel] = cmdContext();
  auto& client = *app().client;
  v2::ListCatalogGamesResponse list;
  grpc::Status st = Invoke(
      ctx, [&](const Context& c) { return client.ListCatalogGames(c, v2::ListCatalogGamesRequest(), &list); });
  if (!st.ok()) return wrapErr(st);
  std::map<std::pair<std::string, std::string>, CatalogMatch> catalog;
  for (const auto& g : list.games()) {
    v2::GetCatalogGameRequest req;
    req.set_game_id(g.game_id());
    v2::GetCatalogGameResponse detail;
    st = Invoke(ctx, [&](const Context& c) { return client.GetCatalogGame(c, req, &detail); });
    if (!st.ok()) return wrapErr(st);
    auto ids = cli::PlatformIDsFromCatalogExternalServices(detail.game().external_services());
    CatalogMatch match{g.game_id(), g.game_name()};
    if (ids.steam_app_id) catalog[{"steam", std::to_string(*ids.steam_app_id)}] = match;
    if (ids.gog_app_id) catalog[{"gog", std::to_string(*ids.gog_app_id)}] = match;
    if (ids.epic_app_id && !ids.epic_app_id->empty()) catalog[{"epic", *ids.epic_app_id}] = match;
  }
  Log().Debug("find-games: built platform id -> catalog map", {F("catalog_platform_ids", catalog.size())});

  std::vector<std::unique_ptr<installfinder::Finder>> finders;
  std::optional<steam::DiscoverOpts> steam_opts;
  if (auto roots = EnvList("VN_STEAM_LIBRARY_ROOTS"); !roots.empty()) steam_opts = steam::DiscoverOpts{roots};
  finders.push_back(steam::NewFinder(steam_opts));
  finders.push_back(epic::NewFinder());
  std::optional<gog::DiscoverOpts> gog_opts;
  if (auto roots = EnvList("VN_GOG_REGISTRY_ROOTS"); !roots.empty()) gog_opts = gog::DiscoverOpts{roots};
  finders.push_back(gog::NewFinder(gog_opts));

  std::vector<installfinder::DiscoveredInstall> installs;
  for (auto& f : finders) {
    auto found = f->Discover(ctx);
    if (!found) {
      Log().Warn("find-games: finder failed; continuing", {Err(found.error()), F("finder", f->Name())});
      continue;
    }
    installs.insert(installs.end(), found->begin(), found->end());
  }
  installfinder::SortDiscoveredInstalls(installs);

  std::vector<FindGamesEntry> entries;
  for (const auto& in : installs) {
    FindGamesEntry e{.PlatformKind = in.PlatformKind, .GameDir = in.GameDir};
    bool ok = true;
    if (in.PlatformKind == "steam" || in.PlatformKind == "gog") {
      auto id = ParseInt(in.PlatformID);
      ok = id.has_value();
      if (ok) (in.PlatformKind == "steam" ? e.SteamAppID : e.GOGAppID) = *id;
    } else if (in.PlatformKind == "epic") {
      ok = !in.PlatformID.empty();
      e.EpicAppID = in.PlatformID;
    } else {
      ok = false;
    }
    if (!ok) {
      Log().Warn("find-games: skipping install with invalid platform id",
                 {F("platform_kind", in.PlatformKind), F("platform_id", in.PlatformID)});
      continue;
    }
    if (auto it = catalog.find({in.PlatformKind, in.PlatformID}); it != catalog.end()) {
      e.GameID = it->second.game_id;
      e.GameName = it->second.game_name;
    } else {
      e.MissingFromCatalog = true;
    }
    entries.push_back(std::move(e));
  }
  Out(EntriesJSON(entries) + "\n");
  return kOk;
}

}  // namespace

void addCatalogCommands(Command& root) {
  auto find = NewCommand(
      "find-games", "Discover installed games",
      "Discover game install directories from supported platforms.\nOutputs a JSON array of all discovered games. "
      "Catalog-matched entries include game_id,\ngame_name, and the platform id (e.g. steam_app_id). Entries not in "
      "the catalog include\nthe platform id and missing_from_catalog: true. No cache; results are not persisted.");
  find->run = runFindGames;
  root.Add(std::move(find));

  auto catalog = NewCommand("catalog", "Browse the game catalog", "Commands for querying the shipped game database.");
  auto list = NewCommand("list", "List games in the catalog",
                         "Lists all games in the shipped game database, optionally filtered by name.");
  list->options = {{.name = "search", .kind = Option::Kind::kString, .help = "Filter by partial game name match"}};
  list->run = runList;
  catalog->Add(std::move(list));
  auto get = NewCommand("get <game_id>", "Get a single game from the catalog",
                        "Displays full details for a game in the shipped database, including common save roots.");
  get->min_args = get->max_args = 1;
  get->run = runGet;
  catalog->Add(std::move(get));
  root.Add(std::move(catalog));
}

}  // namespace vn::vncli
