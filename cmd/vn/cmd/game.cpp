// add-game and the game group: monitor catalog games, list, pause, resume and remove them, show
// one game, take a manual snapshot.
#include "app.h"
#include "base/log.h"
#include "base/paths.h"
#include "cli/platform_ids.h"
#include "savefinder/savefinder.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::vncli {

namespace v2 = client::v2;

namespace {

std::string StateText(v2::MonitoringState s) {
  switch (s) {
    case v2::MONITORING_STATE_ACTIVE:
      return "Active";
    case v2::MONITORING_STATE_PAUSED:
      return "Paused";
    default:
      return "Unknown";
  }
}

std::string HealthText(v2::RootHealth h) {
  switch (h) {
    case v2::ROOT_HEALTH_OK:
      return "OK";
    case v2::ROOT_HEALTH_MISSING:
      return "Missing";
    case v2::ROOT_HEALTH_FAILED:
      return "Failed";
    default:
      return "Unknown";
  }
}

Error addGame(const std::string& id_text, const std::optional<std::string>& path) {
  auto game_id = parseID("game_id", id_text);
  if (!game_id) return game_id.error();
  auto [ctx, cancel] = cmdContext();
  auto& client = *app().client;
  v2::GetCatalogGameRequest get;
  get.set_game_id(*game_id);
  v2::GetCatalogGameResponse catalog;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return client.GetCatalogGame(c, get, &catalog); });
  if (!st.ok()) return wrapErr(st);

  std::optional<savefinder::ExpansionContext> expansion;
  if (catalog.has_game()) {
    auto ids = cli::PlatformIDsFromCatalogExternalServices(catalog.game().external_services());
    savefinder::ExpansionContext ec;
    ec.SteamAppID = ids.steam_app_id;
    ec.GogAppID = ids.gog_app_id;
    ec.EpicAppID = ids.epic_app_id;
    expansion = ec;
  }
  const v2::SaveRoot* chosen = nullptr;
  std::string chosen_path;
  for (const auto& root : catalog.game().common_save_roots()) {
    if (root.platform() != v2::PLATFORM_LINUX || root.location_id() == 0 || root.layout_id() == 0) continue;
    savefinder::ResolveOptions opts;
    opts.ExpansionContext = expansion;
    opts.FilterExisting = !path.has_value();
    auto resolved = savefinder::Resolve({{"linux", root.path()}}, opts);
    if (path) {
      if (std::find(resolved.begin(), resolved.end(), *path) == resolved.end()) continue;
      chosen_path = *path;
    } else {
      if (resolved.empty()) continue;
      chosen_path = resolved.front();
    }
    chosen = &root;
    break;
  }
  if (!chosen && path) {
    return newCLIError(9,
                       "save-dir %q does not match any canonical save_location for game_id=%d; LV-M0 requires "
                       "canonical refs, custom-path support is a planned LV-M3 follow-up",
                       *path, *game_id);
  }
  if (!chosen) return newCLIError(9, "no canonical save paths found for game_id=%d on this OS; try --save-dir=<path>", *game_id);

  Log().Debug("add-game: sending MonitorGame RPC", {F("game_id", *game_id), F("path", chosen_path)});
  v2::MonitorGameRequest req;
  req.set_game_id(*game_id);
  auto* loc = req.mutable_spec()->mutable_location()->mutable_use();
  loc->set_kind("canonical");
  loc->set_id(chosen->location_id());
  auto* layout = req.mutable_spec()->mutable_layout()->mutable_use();
  layout->set_kind("canonical");
  layout->set_id(chosen->layout_id());
  layout->set_version(chosen->layout_version());
  v2::MonitorGameResponse resp;
  st = Invoke(ctx, [&](const Context& c) { return client.MonitorGame(c, req, &resp); });
  if (!st.ok()) return wrapErr(st);
  if (app().globals.json) return printProtoJSON(resp);
  Out("Now monitoring " + Printable(catalog.game().game_name()) + " at " + Printable(resp.state().monitored_path()) +
      "\n");
  return kOk;
}

const char* const kAddLong =
    "Add a game from the catalog for monitoring. The game id comes from the catalog (see `vn catalog list`).\n\n"
    "With a path, it must match one of the catalog's save locations for this system exactly. Without one, the "
    "catalog's\nsave locations are resolved on this machine and the first that exists is monitored.";

// Runs a call that names a game and answers with one; prints the reply or a line about it.
Error runPauseResume(Invocation& inv, bool pause) {
  auto game_id = parseID("game_id", inv.args[0]);
  if (!game_id) return game_id.error();
  auto [ctx, cancel] = cmdContext();
  auto& client = *app().client;
  Log().Debug(pause ? "game: sending PauseGame RPC" : "game: sending ResumeGame RPC", {F("game_id", *game_id)});
  const v2::MonitoredGame* game = nullptr;
  grpc::Status st;
  v2::PauseGameResponse paused;
  v2::ResumeGameResponse resumed;
  if (pause) {
    v2::PauseGameRequest req;
    req.set_game_id(*game_id);
    st = Invoke(ctx, [&](const Context& c) { return client.PauseGame(c, req, &paused); });
    game = &paused.game();
  } else {
    v2::ResumeGameRequest req;
    req.set_game_id(*game_id);
    st = Invoke(ctx, [&](const Context& c) { return client.ResumeGame(c, req, &resumed); });
    game = &resumed.game();
  }
  if (!st.ok()) return wrapErr(st);
  if (app().globals.json) return pause ? printProtoJSON(paused) : printProtoJSON(resumed);
  Out(Sprintf(pause ? "Monitoring paused for %s.\n" : "Monitoring resumed for %s.\n", Printable(game->game_name())));
  return kOk;
}

Error runList(Invocation&) {
  auto [ctx, cancel] = cmdContext();
  Log().Debug("game: sending ListMonitoredGames RPC");
  v2::ListMonitoredGamesResponse resp;
  grpc::Status st = Invoke(ctx, [&](const Context& c) {
    return app().client->ListMonitoredGames(c, v2::ListMonitoredGamesRequest(), &resp);
  });
  if (!st.ok()) return wrapErr(st);
  if (app().globals.json) return printProtoJSON(resp);
  Log().Debug("game: got monitored games", {F("count", resp.games_size())});
  Table t;
  t.header({"GAME ID", "GAME NAME", "SAVE ID", "STATUS", "HEALTH"});
  for (const auto& g : resp.games()) {
    std::string loc = g.monitored_location().empty() ? "." : path::Base(g.monitored_location());
    t.row({std::to_string(g.game_id()), Printable(g.game_name()), Printable(loc), StateText(g.monitoring_state()),
           HealthText(g.root_health())});
  }
  t.flush();
  return kOk;
}

Error runRemove(Invocation& inv) {
  auto game_id = parseID("game_id", inv.args[0]);
  if (!game_id) return game_id.error();
  auto [ctx, cancel] = cmdContext();
  auto& client = *app().client;
  Log().Debug("game: fetching game name before remove");
  std::string name;
  v2::GetMonitoredGameRequest get;
  get.set_game_id(*game_id);
  v2::GetMonitoredGameResponse got;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return client.GetMonitoredGame(c, get, &got); });
  if (st.ok()) {
    name = got.game().game_name();
  } else {
    Log().Debug("game: name prefetch failed, will use game_id in output", {F("error", st.error_message())});
  }
  Log().Debug("game: sending StopGame RPC");
  v2::StopGameRequest req;
  req.set_game_id(*game_id);
  v2::StopGameResponse resp;
  st = Invoke(ctx, [&](const Context& c) { return client.StopGame(c, req, &resp); });
  if (!st.ok()) return wrapErr(st);
  if (app().globals.json) return printJSON({{"game_id", *game_id}, {"status", "stopped"}});
  if (name.empty()) {
    Out(Sprintf("Stopped monitoring game %d.\n", *game_id));
  } else {
    Out("Stopped monitoring " + Printable(name) + ".\n");
  }
  return kOk;
}

Error runSnapshot(Invocation& inv) {
  auto game_id = parseID("game_id", inv.args[0]);
  if (!game_id) return game_id.error();
  const std::string& save_id = inv.args[1];
  auto [ctx, cancel] = cmdContext();
  auto& client = *app().client;
  Log().Debug("game: sending CreateSnapshot RPC", {F("game_id", *game_id), F("save_id", save_id)});
  v2::CreateSnapshotRequest req;
  req.set_game_id(*game_id);
  req.set_save_id(save_id);
  v2::Operation op;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return client.CreateSnapshot(c, req, &op); });
  if (!st.ok()) return wrapErr(st);
  Log().Debug("game: snapshot operation started", {F("op_id", op.op_id())});
  progressf("Snapshotting...");
  auto done = pollOperation(ctx, client, op.op_id());
  if (!done) return done.error();
  if (app().globals.json) return printProtoJSON(*done);
  const auto& r = done->snapshot_result();
  if (r.already_up_to_date()) {
    Out("Already up to date.\n");
  } else {
    Out(Sprintf("Snapshot created: %s (history: %d)\n", Printable(r.snapshot_id()), r.has_history_id() ? r.history_id() : 0));
  }
  return kOk;
}

Error runStatus(Invocation& inv) {
  auto game_id = parseID("game_id", inv.args[0]);
  if (!game_id) return game_id.error();
  auto [ctx, cancel] = cmdContext();
  Log().Debug("game: sending GetMonitoredGame RPC");
  v2::GetMonitoredGameRequest req;
  req.set_game_id(*game_id);
  v2::GetMonitoredGameResponse resp;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return app().client->GetMonitoredGame(c, req, &resp); });
  if (!st.ok()) return wrapErr(st);
  if (app().globals.json) return printProtoJSON(resp);
  const auto& g = resp.game();
  Out(Sprintf("Game:     %s (id: %d)\n", Printable(g.game_name()), g.game_id()) +
      Sprintf("Status:   %s\n", StateText(g.monitoring_state())) + Sprintf("Health:   %s\n", HealthText(g.root_health())) +
      Sprintf("Location: %s\n", Printable(g.monitored_location())));
  if (g.saves_size() > 0) {
    Out("\nSaves:\n");
    Table t;
    t.header({"  SAVE ID", "SNAPSHOTS", "LAST SNAPSHOT"});
    for (const auto& s : g.saves()) {
      t.row({"  " + Printable(s.save_id()), std::to_string(s.snapshot_count()),
             s.has_last_snapshot_at() ? formatProtoTime(s.last_snapshot_at(), true) : "—"});
    }
    t.flush();
  }
  return kOk;
}

}  // namespace

void addGameCommands(Command& root) {
  auto add_game = NewCommand("add-game <game-id> [--save-dir=<path>]",
                             "Add a game for monitoring (with optional save finder)", kAddLong);
  add_game->min_args = add_game->max_args = 1;
  add_game->options = {
      {.name = "save-dir", .kind = Option::Kind::kString, .help = "Use this path as the save root (skips save finder)"},
      {.name = "save-layout", .kind = Option::Kind::kString,
       .help = "Save layout as JSON instead of the catalog's (e.g. {\"discover\":\"singleton\"})"}};
  add_game->run = [](Invocation& inv) {
    if (inv.Changed("save-layout")) {
      Log().Warn("--save-layout is not supported yet and has no effect; the catalog's canonical layout is used");
    }
    std::optional<std::string> path;
    if (!inv.String("save-dir").empty()) path = inv.String("save-dir");
    return addGame(inv.args[0], path);
  };
  root.Add(std::move(add_game));

  auto game = NewCommand("game", "Manage monitored games",
                         "Commands for adding, listing, and managing games tracked by vn-service.");
  auto add = NewCommand("add <game_id> [<path>]", "Start monitoring a game save", kAddLong);
  add->min_args = 1;
  add->max_args = 2;
  add->run = [](Invocation& inv) {
    return addGame(inv.args[0], inv.args.size() > 1 ? std::optional<std::string>(inv.args[1]) : std::nullopt);
  };
  game->Add(std::move(add));

  auto list = NewCommand("list", "List monitored games", "Displays all games currently monitored by vn-service.");
  list->run = runList;
  game->Add(std::move(list));

  auto pause = NewCommand("pause <game_id>", "Pause monitoring for a game",
                          "Disables save monitoring for a game while preserving its configuration.");
  pause->min_args = pause->max_args = 1;
  pause->run = [](Invocation& inv) { return runPauseResume(inv, true); };
  game->Add(std::move(pause));

  auto resume = NewCommand("resume <game_id>", "Resume monitoring for a game",
                           "Re-enables save monitoring for a previously paused game.");
  resume->min_args = resume->max_args = 1;
  resume->run = [](Invocation& inv) { return runPauseResume(inv, false); };
  game->Add(std::move(resume));

  auto remove = NewCommand("remove <game_id>", "Stop monitoring a game",
                           "Removes a game's monitoring configuration. Cloud history is preserved.");
  remove->min_args = remove->max_args = 1;
  remove->run = runRemove;
  game->Add(std::move(remove));

  auto snapshot = NewCommand("snapshot <game_id> <save_id>", "Create a snapshot of a game save",
                             "Triggers a manual snapshot of the specified game save.\n\nPolls for completion every "
                             "500ms. Use --timeout to set a deadline.");
  snapshot->min_args = snapshot->max_args = 2;
  snapshot->run = runSnapshot;
  game->Add(std::move(snapshot));

  auto status = NewCommand("status <game_id>", "Show detailed status for a monitored game",
                           "Displays game name, saves, last snapshot time, and upload status.");
  status->min_args = status->max_args = 1;
  status->run = runStatus;
  game->Add(std::move(status));
  root.Add(std::move(game));
}

}  // namespace vn::vncli
