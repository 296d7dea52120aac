// The save group: list, restore and delete cloud history entries.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "app.h"
#include "base/log.h"
#include "base/text.h"
#include "base/paths.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::vncli {

namespace v2 = client::v2;

namespace {

std::string StatusText(v2::HistoryEntryStatus s) {
  switch (s) {
    case v2::HISTORY_ENTRY_STATUS_COMPLETED:
      return "completed";
    case v2::HISTORY_ENTRY_STATUS_PENDING:
      return "pending";
    case v2::HISTORY_ENTRY_STATUS_FAILED:
      return "failed";
    default:
      return "unknown";
  }
}

grpc::Status ListHistory(const Context& ctx, int64_t game_id, const std::string& save_id,
                         v2::ListSaveHistoryResponse* out) {
  Log().Debug("save: sending ListSaveHistory RPC", {F("game_id", game_id), F("save_id", save_id)});
  v2::ListSaveHistoryRequest req;
  req.set_game_id(game_id);
  req.set_save_id(save_id);
  return Invoke(ctx, [&](const Context& c) { return app().client->ListSaveHistory(c, req, out); });
}

Error runList(Invocation& inv) {
  auto game_id = parseID("game_id", inv.args[0]);
  if (!game_id) return game_id.error();
  auto [ctx, cancel] = cmdContext();
  v2::ListSaveHistoryResponse resp;
  if (inv.args.size() > 1) {
    if (grpc::Status st = ListHistory(ctx, *game_id, inv.args[1], &resp); !st.ok()) return wrapErr(st);
  } else {
    // The service lists one save's history at a time: go through every save of the game.
    v2::GetMonitoredGameRequest get;
    get.set_game_id(*game_id);
    v2::GetMonitoredGameResponse game;
    grpc::Status st = Invoke(ctx, [&](const Context& c) { return app().client->GetMonitoredGame(c, get, &game); });
    if (!st.ok()) return wrapErr(st);
    for (const auto& save : game.game().saves()) {
      v2::ListSaveHistoryResponse one;
      if (st = ListHistory(ctx, *game_id, save.save_id(), &one); !st.ok()) return wrapErr(st);
      for (auto& e : *one.mutable_entries()) *resp.add_entries() = std::move(e);
    }
  }
  if (app().globals.json) return printProtoJSON(resp);
  Log().Debug("save: got history entries", {F("count", resp.entries_size())});
  Table t;
  t.header({"ID", "SNAPSHOT ID", "SIZE", "CREATED", "STATUS", "MANUAL"});
  for (const auto& e : resp.entries()) {
    t.row({std::to_string(e.history_id()), Printable(shortID(e.snapshot_id())), formatBytes(e.archive_size_bytes()),
           e.has_created_at() ? formatProtoTime(e.created_at(), false) : "—", StatusText(e.status()),
           e.is_manual() ? "yes" : "no"});
  }
  t.flush();
  return kOk;
}

// What a restore may replace, as this side can tell it.
struct RestorePlace {
  std::string destination;  // empty when unknown (a save not on disk)
  std::string root;         // the game's folder, where a save not on disk would go back
  bool own_save = false;    // over a save's own location: entries captured beside it come back too
};

// Where the service will restore to: the --to path, or the path of the save restored over as the
// service reports it. When the service cannot say, the restore does not go ahead unasked.
Result<RestorePlace> RestoreDestination(const Context& ctx, const v2::RestoreSnapshotRequest& req) {
  if (req.target_case() == v2::RestoreSnapshotRequest::kDestinationPath) return RestorePlace{req.destination_path()};
  const std::string& save = req.target_case() == v2::RestoreSnapshotRequest::kTargetSaveId ? req.target_save_id()
                                                                                            : req.save_id();
  v2::GetMonitoredGameRequest get;
  get.set_game_id(req.game_id());
  v2::GetMonitoredGameResponse game;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return app().client->GetMonitoredGame(c, get, &game); });
  if (!st.ok()) return Fail(wrapErr(st));
  RestorePlace place{.root = game.game().monitored_location(), .own_save = save == req.save_id()};
  for (const auto& s : game.game().saves()) {
    if (s.save_id() == save) place.destination = s.monitored_location();
  }
  return place;
}

// The entry as the prompt names it: its short snapshot id, else its history id; and whether its
// save took files from beside its entry (a layout with a sibling clause).
struct EntryFacts {
  std::string label;
  bool siblings = false;      // of the entry's stem
  bool any_siblings = false;  // of any name
};

EntryFacts DescribeEntry(const Context& ctx, const v2::RestoreSnapshotRequest& req) {
  EntryFacts out{std::to_string(req.history_id())};
  v2::ListSaveHistoryResponse history;
  if (!ListHistory(ctx, req.game_id(), req.save_id(), &history).ok()) return out;
  for (const auto& e : history.entries()) {
    if (e.history_id() != req.history_id()) continue;
    if (!e.snapshot_id().empty()) out.label = shortID(e.snapshot_id());
    out.siblings = e.manifest_json().find("\"sibling_files_same_stem\"") != std::string::npos;
    out.any_siblings = e.manifest_json().find("\"sibling_files\"") != std::string::npos;
  }
  return out;
}

bool Present(const std::string& p) {
  struct stat st;
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

// Entries beside `dest` that a snapshot holding siblings may replace: regular files of the same
// stem (the name before its last "."), or any when the layout takes siblings of any name.
std::vector<std::string> SiblingsBeside(const std::string& dest, bool any_name) {
  std::vector<std::string> out;
  const std::string dir = path::Dir(dest), base = path::Base(dest);
  auto stem = [](const std::string& n) { return n.substr(0, n.find_last_of('.')); };
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == base) continue;
    struct stat st;
    const std::string p = path::Join(dir, n);
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (any_name || stem(n) == stem(base)) out.push_back(p);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Without --force, anything the restore would replace is replaced only when the user says so on
// a terminal; the question names it.
Error ConfirmReplace(const Context& ctx, const v2::RestoreSnapshotRequest& req) {
  auto found = RestoreDestination(ctx, req);
  if (!found) return found.error();
  const RestorePlace& place = *found;
  const EntryFacts entry = DescribeEntry(ctx, req);
  std::string what;  // what is replaced, as the question says it
  if (!place.destination.empty()) {
    std::vector<std::string> replaced;
    if (Present(place.destination)) replaced.push_back(place.destination);
    if (place.own_save && (entry.siblings || entry.any_siblings)) {
      for (auto& p : SiblingsBeside(place.destination, entry.any_siblings)) replaced.push_back(std::move(p));
    }
    if (replaced.empty()) return kOk;
    struct stat st;
    const bool folder = replaced.size() == 1 && ::stat(replaced[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    for (size_t i = 0; i < replaced.size(); ++i) what += (i ? ", " : "") + Printable(replaced[i]);
    if (folder) what += " and everything in it";
    if (!::isatty(STDIN_FILENO)) {
      if (replaced.size() == 1 && replaced[0] == place.destination) {
        return newCLIError(2, "destination %s exists; use --force to replace it%s", Printable(place.destination),
                           folder ? " and everything in it" : "");
      }
      return newCLIError(2, "the restore would replace %s; use --force to replace them", what);
    }
  } else {
    // A save not on disk goes back inside the game's folder, where what it replaces cannot be
    // told from here.
    if (!Present(place.root)) return kOk;
    what = "what the save holds in " + Printable(place.root);
    if (!::isatty(STDIN_FILENO)) {
      return newCLIError(2, "the restore may replace files in %s; use --force to restore it", Printable(place.root));
    }
  }
  ErrOut(Sprintf("Replace %s with snapshot %s? [y/N] ", what, Printable(entry.label)));
  std::string answer;
  std::getline(std::cin, answer);
  answer = ToLowerASCII(TrimSpace(answer));
  if (answer == "y" || answer == "yes") return kOk;
  return newCLIError(1, std::string("restore cancelled"));
}

Error runRestore(Invocation& inv) {
  auto game_id = parseID("game_id", inv.args[0]);
  if (!game_id) return game_id.error();
  const std::string& save_id = inv.args[1];
  auto history_id = parseID("history_id", inv.args[2]);
  if (!history_id) return history_id.error();
  v2::RestoreSnapshotRequest req;
  req.set_game_id(*game_id);
  req.set_save_id(save_id);
  req.set_history_id(*history_id);
  req.set_force(inv.Bool("force"));
  std::string to = inv.String("to");
  if (inv.Changed("over")) {
    req.set_target_save_id(inv.String("over"));
  } else if (inv.Changed("to")) {
    // The service resolves paths against its own working folder, not ours.
    if (!to.empty()) {
      auto abs = path::Abs(to);
      if (!abs) return newCLIError(1, "invalid --to %q: %v", to, abs.error());
      to = *abs;
    }
    req.set_destination_path(to);
  }
  auto [ctx, cancel] = cmdContext();
  auto& client = *app().client;
  if (!req.force()) {
    if (Error err = ConfirmReplace(ctx, req)) return err;
  }
  Log().Debug("save: sending RestoreSnapshot RPC",
              {F("game_id", *game_id), F("save_id", save_id), F("history_id", *history_id), F("over", inv.String("over")),
               F("to", to), F("force", inv.Bool("force"))});
  v2::Operation op;
  grpc::Status st = Invoke(ctx, [&](const Context& c) { return client.RestoreSnapshot(c, req, &op); });
  if (!st.ok()) return wrapErr(st);
  Log().Debug("save: restore operation started", {F("op_id", op.op_id())});
  progressf("Restoring...");
  auto done = pollOperation(ctx, client, op.op_id());
  if (!done) return done.error();
  if (app().globals.json) return printProtoJSON(*done);
  Out("Restore complete. Files written to " + Printable(done->restore_result().restored_path()) + "\n");
  return kOk;
}

Error runDelete(Invocation& inv) {
  auto game_id = parseID("game_id", inv.args[0]);
  if (!game_id) return game_id.error();
  auto history_id = parseID("history_id", inv.args[2]);
  if (!history_id) return history_id.error();
  auto [ctx, cancel] = cmdContext();
  Log().Debug("save: sending DeleteSaveHistoryItem RPC", {F("history_id", *history_id)});
  v2::DeleteSaveHistoryItemRequest req;
  req.set_history_id(*history_id);
  v2::DeleteSaveHistoryItemResponse resp;
  grpc::Status st =
      Invoke(ctx, [&](const Context& c) { return app().client->DeleteSaveHistoryItem(c, req, &resp); });
  if (!st.ok()) return wrapErr(st);
  if (app().globals.json) return printJSON({{"history_id", *history_id}, {"status", "deleted"}});
  Out(Sprintf("Deleted save history item %d.\n", *history_id));
  return kOk;
}

}  // namespace

void addSaveCommands(Command& root) {
  auto save = NewCommand("save", "Manage save history",
                         "Commands for listing, restoring, and deleting save history entries.");
  auto list = NewCommand("list <game_id> [<save_id>]", "List save history entries",
                         "Displays the snapshot history for a specific game save, or for every save of the game "
                         "when no save id is given.");
  list->min_args = 1;
  list->max_args = 2;
  list->options = {
      {.name = "limit", .kind = Option::Kind::kInt, .def = "0", .help = "Maximum number of entries to return (reserved)"},
      {.name = "since", .kind = Option::Kind::kString, .help = "Show entries since timestamp (reserved)"}};
  list->run = runList;
  save->Add(std::move(list));

  auto restore = NewCommand(
      "restore <game_id> <save_id> <history_id>", "Restore a game save from history",
      "Restore a history entry onto disk.\n\nBy default the entry is restored over the source save's own monitored "
      "location.\n--over restores over another existing save of the same game; --to restores into any folder:\nthe "
      "path given is replaced, and an existing folder there with everything in it.\nThe "
      "two exclude each other. The command polls every 500ms within --timeout; --force\noverwrites the destination "
      "without confirmation.");
  restore->min_args = restore->max_args = 3;
  restore->options = {
      {.name = "force", .kind = Option::Kind::kBool, .def = "false", .help = "Overwrite destination without confirmation"},
      {.name = "over", .kind = Option::Kind::kString,
       .help = "Restore over a different existing save of this game (target save_id)"},
      {.name = "to", .kind = Option::Kind::kString, .help = "Restore to an arbitrary path (escape hatch)"}};
  restore->exclusive = {{"over", "to"}};
  restore->run = runRestore;
  save->Add(std::move(restore));

  auto del = NewCommand("delete <game_id> <save_id> <history_id>", "Delete a save history entry",
                        "Soft-deletes a save history entry. The cloud snapshot is garbage-collected later.");
  del->min_args = del->max_args = 3;
  del->run = runDelete;
  save->Add(std::move(del));
  root.Add(std::move(save));
}

}  // namespace vn::vncli
