// The methods that are one service call each, the preferences and the shared frame.
#include <google/protobuf/descriptor.h>

#include "base/json.h"
#include "methods.h"
#include "protocol/json.h"
#include "savefinder/savefinder.h"

namespace vn::gui {

namespace v2 = client::v2;

// Puts the method name first in the entry fields and logs the entry record at the frame's level.
// The name is kept so that the failure and success records from the same frame carry it too.
Frame::Frame(std::string method, std::vector<Field> entry, LogLevel level) : method_(std::move(method)), level_(level) {
  entry.insert(entry.begin(), F("method", method_));
  Log().Log(level_, "gui: enter", std::move(entry));
}

// Puts the error and then the method name ahead of the caller's fields. It always logs at error
// level, whatever level the frame was built with, and returns the error passed through wrapErr for
// the handler to hand back.
Error Frame::Failed(const Error& err, std::vector<Field> fields) const {
  fields.insert(fields.begin(), F("method", method_));
  fields.insert(fields.begin(), Err(err));
  Log().Log(LogLevel::kError, "gui: failed", std::move(fields));
  return wrapErr(err);
}

// Logs the success record at the frame's own level, so a debug-level frame such as GetOperation
// stays at debug level on success too.
void Frame::Ok(std::vector<Field> fields) const {
  fields.insert(fields.begin(), F("method", method_));
  Log().Log(level_, "gui: ok", std::move(fields));
}

// Every wrapper that returns a response message builds its result text here, through
// protocol::PlainJson.
std::string PlainResult(const google::protobuf::Message& msg) { return protocol::PlainJson(msg); }

// Builds the expansion overrides for a location template, one per placeholder the template
// actually contains. For example, the template "{GAME_DIR}/{USER_ID:STEAM}" with game_dir "/g" and
// user "123" gives GAME_DIR=/g and USER_ID:STEAM=123, in that order. An empty game_dir or user id
// adds nothing for its keys.
std::vector<v2::ExpansionOverride> deriveExpansionOverrides(const std::string& tmpl, const std::string& game_dir,
                                                             const std::string& steam_user_id) {
  std::vector<v2::ExpansionOverride> out;
  auto add = [&](const char* key, const std::string& value) {
    v2::ExpansionOverride o;
    o.set_key(key);
    o.set_value(value);
    out.push_back(std::move(o));
  };
  // The placeholder must appear with its braces, so a key is added only when the template really
  // names it.
  if (!game_dir.empty() && tmpl.find("{GAME_DIR}") != std::string::npos) add("GAME_DIR", game_dir);
  // The search text includes the closing brace, so a template holding only "{USER_ID:STEAM:LONG}"
  // does not also produce the short key.
  if (!steam_user_id.empty() && tmpl.find("{USER_ID:STEAM}") != std::string::npos) add("USER_ID:STEAM", steam_user_id);
  if (!steam_user_id.empty() && tmpl.find("{USER_ID:STEAM:LONG}") != std::string::npos) {
    // When the account id gives no 64-bit form, the long key is left out and the template keeps
    // that placeholder unexpanded by this list.
    if (auto id64 = savefinder::SteamID64FromAccountID(steam_user_id)) add("USER_ID:STEAM:LONG", *id64);
  }
  return out;
}

namespace {

// Turns an enum value into its declared name through the protobuf descriptor. A number the enum
// does not declare, such as 7, falls back to its decimal text "7", so log fields are never empty.
template <typename E>
std::string EnumName(E value) {
  const auto* d = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(value);
  return d ? d->name() : std::to_string(static_cast<int>(value));
}

// Writes the string through JsonWriter, so the preference getters return a JSON string value
// rather than raw text.
std::string JsonText(const std::string& s) {
  JsonWriter w;
  w.String(s);
  return w.Take();
}
// The text is already JSON, so callers return it unchanged as the result.
std::string JsonBool(bool b) { return b ? "true" : "false"; }

// The frame of a wrapper: entry record, start-up wait, one call, failure or success record.
// `ok` writes the extra success fields and returns the result text.
template <typename Resp, typename CallFn, typename OkFn>
Result<std::string> Wrap(App& app, const char* method, std::vector<Field> entry, std::vector<Field> fail_fields,
                         CallFn call, OkFn ok, LogLevel level = LogLevel::kInfo, bool startup_fail_fields = true) {
  // The frame gets its own copy of entry, because entry is used again below as the start of the
  // success fields.
  Frame f(method, entry, level);
  // Every service wrapper waits here for start-up before it touches the client. A start-up error
  // ends the call before any request is sent.
  auto [client, err] = app.awaitStartup();
  // With startup_fail_fields false, the start-up failure is logged with only the error and method.
  // ListCatalogGames uses this.
  if (err) return Fail(f.Failed(err, startup_fail_fields ? fail_fields : std::vector<Field>{}));
  // The lambda only reorders the arguments so each handler's call can take the client first; Rpc
  // receives the app's context.
  auto resp = Rpc<Resp>(app.ctx(), [&](grpc::ClientContext* cc, Resp* r) { return call(*client, cc, r); });
  // An RPC failure logs the failure fields, which can differ from the entry fields.
  // RestoreSnapshot and MonitorGame pass shorter lists.
  if (!resp) return Fail(f.Failed(resp.error(), fail_fields));
  // Success fields start as the entry fields. The ok callback may append to them or, as Login
  // does, clear and replace them.
  std::vector<Field> fields = entry;
  // ok both adds the success fields and produces the result text, so the success record is written
  // only after the result is built.
  std::string result = ok(*resp, fields);
  f.Ok(std::move(fields));
  return result;
}

}  // namespace

// Each entry pairs a count with a handler. The count matches the number of argument indexes the
// handler reads, for example 2 for Login (0 and 1) and 10 for MonitorGame (0 to 9).
void AddServiceMethods(MethodTable& t) {
  // Takes no arguments; the success record adds the game count and the online and draining flags
  // to the full response.
  t["GetStatus"] = {0, [](App& app, Args&) {
    return Wrap<v2::GetStatusResponse>(
        app, "GetStatus", {}, {},
        [](auto& c, auto* cc, auto* r) { return c.GetStatus(cc, v2::GetStatusRequest(), r); },
        [](const v2::GetStatusResponse& r, std::vector<Field>& f) {
          f.push_back(F("monitored_count", r.monitored_game_count()));
          f.push_back(F("is_online", r.is_online()));
          f.push_back(F("is_draining", r.is_draining()));
          return PlainResult(r);
        });
  }};
  // Sends an empty request; the success record notes only whether a user is logged in.
  t["GetAuthStatus"] = {0, [](App& app, Args&) {
    return Wrap<v2::GetAuthStatusResponse>(
        app, "GetAuthStatus", {}, {},
        [](auto& c, auto* cc, auto* r) { return c.GetAuthStatus(cc, v2::GetAuthStatusRequest(), r); },
        [](const v2::GetAuthStatusResponse& r, std::vector<Field>& f) {
          f.push_back(F("logged_in", r.auth_state().logged_in()));
          return PlainResult(r);
        });
  }};
  // The email goes into the entry, failure and success records, while the password goes only into
  // the request.
  t["Login"] = {2, [](App& app, Args& a) -> Result<std::string> {
    std::string email = a.Str(0), password = a.Str(1);
    // a.err() is checked once after both reads, so a bad argument at either index stops before a
    // request is built.
    if (a.err()) return Fail(a.err());
    v2::LoginRequest req;
    req.set_email(email);
    req.set_password(password);
    auto out = Wrap<v2::LoginResponse>(
        app, "Login", {F("user_email", email)}, {F("user_email", email)},
        [&](auto& c, auto* cc, auto* r) { return c.Login(cc, req, r); },
        [](const v2::LoginResponse& r, std::vector<Field>& f) {
          // The entry fields are dropped, so the success record shows the email the response
          // reports rather than the one typed.
          f.clear();
          f.push_back(F("user_email", r.auth_state().user_email()));
          f.push_back(F("logged_in", r.auth_state().logged_in()));
          return PlainResult(r);
        });
    // The email is remembered only after a successful sign-in, so a failed attempt leaves the
    // previous lastLoginEmail.
    if (out) {
      app.setPrefs([&](App::Prefs& p) { p.lastLoginEmail = email; });
      // The sign-in succeeded; a failed write of the remembered address is silent.
      IgnoreError(app.flushState());
    }
    // The result is the wrapper's outcome; the state flush above never changes it.
    return out;
  }};
  // The success record counts the games; the result is the whole response.
  t["ListMonitoredGames"] = {0, [](App& app, Args&) {
    return Wrap<v2::ListMonitoredGamesResponse>(
        app, "ListMonitoredGames", {}, {},
        [](auto& c, auto* cc, auto* r) { return c.ListMonitoredGames(cc, v2::ListMonitoredGamesRequest(), r); },
        [](const v2::ListMonitoredGamesResponse& r, std::vector<Field>& f) {
          f.push_back(F("game_count", r.games_size()));
          return PlainResult(r);
        });
  }};
  // Returns the JSON text "null", because the response carries nothing the GUI shows.
  t["Logout"] = {0, [](App& app, Args&) {
    return Wrap<v2::LogoutResponse>(
        app, "Logout", {}, {}, [](auto& c, auto* cc, auto* r) { return c.Logout(cc, v2::LogoutRequest(), r); },
        [](const v2::LogoutResponse&, std::vector<Field>&) { return std::string("null"); });
  }};
  // The success record counts the game's common save roots from the response.
  t["GetCatalogGame"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::GetCatalogGameRequest req;
    req.set_game_id(id);
    return Wrap<v2::GetCatalogGameResponse>(
        app, "GetCatalogGame", {F("game_id", id)}, {F("game_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.GetCatalogGame(cc, req, r); },
        [](const v2::GetCatalogGameResponse& r, std::vector<Field>& f) {
          f.push_back(F("save_root_count", r.game().common_save_roots_size()));
          return PlainResult(r);
        });
  }};
  // The count field is the number of proposals returned for the game.
  t["ListLayoutProposals"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::ListLayoutProposalsRequest req;
    req.set_game_id(id);
    return Wrap<v2::ListLayoutProposalsResponse>(
        app, "ListLayoutProposals", {F("game_id", id)}, {F("game_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.ListLayoutProposals(cc, req, r); },
        [](const v2::ListLayoutProposalsResponse& r, std::vector<Field>& f) {
          f.push_back(F("count", r.proposals_size()));
          return PlainResult(r);
        });
  }};
  // Unlike the other wrappers, this returns only the state message, or "null" when the response
  // has none.
  t["GetLayoutState"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::GetLayoutStateRequest req;
    req.set_game_id(id);
    return Wrap<v2::GetLayoutStateResponse>(
        app, "GetLayoutState", {F("game_id", id)}, {F("game_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.GetLayoutState(cc, req, r); },
        [](const v2::GetLayoutStateResponse& r, std::vector<Field>& f) {
          // On a response without a state, these read the protobuf default instance, so the log
          // shows empty values rather than failing.
          f.push_back(F("layout_source", r.state().layout_source()));
          f.push_back(F("location_kind", r.state().location_kind()));
          return r.has_state() ? PlainResult(r.state()) : std::string("null");
        });
  }};
  // The monitoring state is logged by enum name through EnumName, so a value the enum does not
  // declare shows as its number.
  t["GetMonitoredGame"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::GetMonitoredGameRequest req;
    req.set_game_id(id);
    return Wrap<v2::GetMonitoredGameResponse>(
        app, "GetMonitoredGame", {F("game_id", id)}, {F("game_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.GetMonitoredGame(cc, req, r); },
        [](const v2::GetMonitoredGameResponse& r, std::vector<Field>& f) {
          f.push_back(F("save_count", r.game().save_count()));
          f.push_back(F("monitoring_state", EnumName(r.game().monitoring_state())));
          return PlainResult(r);
        });
  }};
  // Pause, resume and stop each take one game id; only stop returns "null" instead of the
  // response.
  t["PauseGame"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::PauseGameRequest req;
    req.set_game_id(id);
    return Wrap<v2::PauseGameResponse>(
        app, "PauseGame", {F("game_id", id)}, {F("game_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.PauseGame(cc, req, r); },
        [](const v2::PauseGameResponse& r, std::vector<Field>& f) {
          f.push_back(F("monitoring_state", EnumName(r.game().monitoring_state())));
          return PlainResult(r);
        });
  }};
  // Logs the monitoring state the response reports after resuming.
  t["ResumeGame"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::ResumeGameRequest req;
    req.set_game_id(id);
    return Wrap<v2::ResumeGameResponse>(
        app, "ResumeGame", {F("game_id", id)}, {F("game_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.ResumeGame(cc, req, r); },
        [](const v2::ResumeGameResponse& r, std::vector<Field>& f) {
          f.push_back(F("monitoring_state", EnumName(r.game().monitoring_state())));
          return PlainResult(r);
        });
  }};
  // Success records only the entry fields, because ok adds nothing.
  t["StopGame"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::StopGameRequest req;
    req.set_game_id(id);
    return Wrap<v2::StopGameResponse>(
        app, "StopGame", {F("game_id", id)}, {F("game_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.StopGame(cc, req, r); },
        [](const v2::StopGameResponse&, std::vector<Field>&) { return std::string("null"); });
  }};
  // Returns the Operation as JSON. The op_id in the success record is the id GetOperation takes.
  t["CreateSnapshot"] = {2, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    std::string save = a.Str(1);
    if (a.err()) return Fail(a.err());
    v2::CreateSnapshotRequest req;
    req.set_game_id(id);
    req.set_save_id(save);
    // The same list serves as both entry and failure fields, so the game and save ids are logged
    // on every outcome.
    std::vector<Field> fields = {F("game_id", id), F("save_id", save)};
    return Wrap<v2::Operation>(
        app, "CreateSnapshot", fields, fields, [&](auto& c, auto* cc, auto* r) { return c.CreateSnapshot(cc, req, r); },
        [](const v2::Operation& r, std::vector<Field>& f) {
          f.push_back(F("op_id", r.op_id()));
          f.push_back(F("state", EnumName(r.state())));
          return PlainResult(r);
        });
  }};
  // The success record counts the history entries returned for the save.
  t["ListSaveHistory"] = {2, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    std::string save = a.Str(1);
    if (a.err()) return Fail(a.err());
    v2::ListSaveHistoryRequest req;
    req.set_game_id(id);
    req.set_save_id(save);
    std::vector<Field> fields = {F("game_id", id), F("save_id", save)};
    return Wrap<v2::ListSaveHistoryResponse>(
        app, "ListSaveHistory", fields, fields,
        [&](auto& c, auto* cc, auto* r) { return c.ListSaveHistory(cc, req, r); },
        [](const v2::ListSaveHistoryResponse& r, std::vector<Field>& f) {
          f.push_back(F("entry_count", r.entries_size()));
          return PlainResult(r);
        });
  }};
  // Refreshes one game's history by setting game_id.
  t["RefreshSaveHistory"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::RefreshSaveHistoryRequest req;
    req.set_game_id(id);
    return Wrap<v2::RefreshSaveHistoryResponse>(
        app, "RefreshSaveHistory", {F("game_id", id)}, {F("game_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.RefreshSaveHistory(cc, req, r); },
        [](const v2::RefreshSaveHistoryResponse&, std::vector<Field>&) { return std::string("null"); });
  }};
  // Sends the same request type as RefreshSaveHistory but with no game_id set, and logs no fields
  // of its own.
  t["RefreshAllSaveHistory"] = {0, [](App& app, Args&) {
    return Wrap<v2::RefreshSaveHistoryResponse>(
        app, "RefreshAllSaveHistory", {}, {},
        [](auto& c, auto* cc, auto* r) { return c.RefreshSaveHistory(cc, v2::RefreshSaveHistoryRequest(), r); },
        [](const v2::RefreshSaveHistoryResponse&, std::vector<Field>&) { return std::string("null"); });
  }};
  // The one argument is a history id, not a game id, and it is set as history_id.
  t["DeleteSaveHistoryItem"] = {1, [](App& app, Args& a) -> Result<std::string> {
    int64_t id = a.I64(0);
    if (a.err()) return Fail(a.err());
    v2::DeleteSaveHistoryItemRequest req;
    req.set_history_id(id);
    return Wrap<v2::DeleteSaveHistoryItemResponse>(
        app, "DeleteSaveHistoryItem", {F("history_id", id)}, {F("history_id", id)},
        [&](auto& c, auto* cc, auto* r) { return c.DeleteSaveHistoryItem(cc, req, r); },
        [](const v2::DeleteSaveHistoryItemResponse&, std::vector<Field>&) { return std::string("null"); });
  }};
  // Reads six arguments: game, save, history, target save, destination path and force.
  t["RestoreSnapshot"] = {6, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0);
    std::string save = a.Str(1);
    int64_t history = a.I64(2);
    std::string target = a.Str(3), dest = a.Str(4);
    bool force = a.Bool(5);
    if (a.err()) return Fail(a.err());
    v2::RestoreSnapshotRequest req;
    req.set_game_id(game);
    req.set_save_id(save);
    req.set_history_id(history);
    req.set_force(force);
    // A target save id takes precedence over a destination path. With target "slot2" and dest
    // "/x", only target_save_id is sent; when both are empty, neither is set.
    if (!target.empty()) {
      req.set_target_save_id(target);
    } else if (!dest.empty()) {
      req.set_destination_path(dest);
    }
    // The entry logs the target but not the destination path; the failure record below leaves out
    // the target as well.
    std::vector<Field> entry = {F("game_id", game), F("save_id", save), F("history_id", history),
                                F("target_save_id", target), F("force", force)};
    std::vector<Field> fail = {F("game_id", game), F("save_id", save), F("history_id", history), F("force", force)};
    return Wrap<v2::Operation>(
        app, "RestoreSnapshot", entry, fail, [&](auto& c, auto* cc, auto* r) { return c.RestoreSnapshot(cc, req, r); },
        [](const v2::Operation& r, std::vector<Field>& f) {
          f.push_back(F("op_id", r.op_id()));
          f.push_back(F("state", EnumName(r.state())));
          return PlainResult(r);
        });
  }};
  // Returns the current state of the operation.
  t["GetOperation"] = {1, [](App& app, Args& a) -> Result<std::string> {
    std::string op = a.Str(0);
    if (a.err()) return Fail(a.err());
    v2::GetOperationRequest req;
    req.set_op_id(op);
    return Wrap<v2::Operation>(
        app, "GetOperation", {F("op_id", op)}, {F("op_id", op)},
        [&](auto& c, auto* cc, auto* r) { return c.GetOperation(cc, req, r); },
        [](const v2::Operation& r, std::vector<Field>& f) {
          f.push_back(F("state", EnumName(r.state())));
          return PlainResult(r);
        },
        LogLevel::kDebug);
  }};
  t["ListCatalogGames"] = {1, [](App& app, Args& a) -> Result<std::string> {
    std::string q = a.Str(0);
    if (a.err()) return Fail(a.err());
    v2::ListCatalogGamesRequest req;
    // An empty query leaves name_query unset rather than setting it to an empty string.
    if (!q.empty()) req.set_name_query(q);
    return Wrap<v2::ListCatalogGamesResponse>(
        app, "ListCatalogGames", {F("name_query", q)}, {F("name_query", q)},
        [&](auto& c, auto* cc, auto* r) { return c.ListCatalogGames(cc, req, r); },
        [](const v2::ListCatalogGamesResponse& r, std::vector<Field>& f) {
          f.push_back(F("game_count", r.games_size()));
          return PlainResult(r);
        },
        LogLevel::kInfo, /*startup_fail_fields=*/false);
  }};
  // The expansion overrides do not come from the arguments. They are derived from the template,
  // the game directory and the stored Steam user id preference.
  t["MonitorGame"] = {10, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0);
    std::string loc_kind = a.Str(1);
    int64_t loc_id = a.I64(2);
    std::string loc_uuid = a.Str(3), layout_kind = a.Str(4);
    int64_t layout_id = a.I64(5);
    int32_t layout_version = a.I32(6);
    std::string resolved = a.Str(7), tmpl = a.Str(8), game_dir = a.Str(9);
    if (a.err()) return Fail(a.err());
    // Overrides are built before the request, so their count can go into the entry record below.
    auto overrides = deriveExpansionOverrides(tmpl, game_dir, app.steamUserIDPref());
    v2::MonitorGameRequest req;
    req.set_game_id(game);
    auto* loc = req.mutable_spec()->mutable_location();
    loc->mutable_use()->set_kind(loc_kind);
    loc->mutable_use()->set_id(loc_id);
    loc->mutable_use()->set_uuid(loc_uuid);
    // An empty resolved path leaves the field unset.
    if (!resolved.empty()) loc->set_resolved_path(resolved);
    // Each derived override is copied into the location spec in the order deriveExpansionOverrides
    // produced them.
    for (auto& o : overrides) *loc->add_expansion_overrides() = o;
    auto* lay = req.mutable_spec()->mutable_layout()->mutable_use();
    lay->set_kind(layout_kind);
    lay->set_id(layout_id);
    lay->set_version(layout_version);
    // Logs how many overrides were derived, not their values.
    std::vector<Field> entry = {F("game_id", game),        F("location_kind", loc_kind),
                                F("location_id", loc_id),  F("location_uuid", loc_uuid),
                                F("layout_kind", layout_kind), F("layout_id", layout_id),
                                F("layout_version", layout_version), F("resolved_path", resolved),
                                F("game_dir", game_dir),  F("expansion_overrides", overrides.size())};
    // A failure logs only the game id, while the entry record above carries the full spec.
    return Wrap<v2::MonitorGameResponse>(
        app, "MonitorGame", entry, {F("game_id", game)},
        [&](auto& c, auto* cc, auto* r) { return c.MonitorGame(cc, req, r); },
        [](const v2::MonitorGameResponse&, std::vector<Field>&) { return std::string("null"); });
  }};
  t["Shutdown"] = {0, [](App& app, Args&) {
    v2::ShutdownRequest req;
    // force is set to false explicitly.
    req.set_force(false);
    return Wrap<v2::ShutdownResponse>(
        app, "Shutdown", {}, {}, [&](auto& c, auto* cc, auto* r) { return c.Shutdown(cc, req, r); },
        [](const v2::ShutdownResponse&, std::vector<Field>&) { return std::string("null"); });
  }};

  // Preferences: no start-up wait, no service.
  t["GetSkipStopConfirm"] = {0, [](App& app, Args&) -> Result<std::string> {
    // Reads memory only; no start-up wait and no RPC.
    return JsonBool(app.prefs().skipStopConfirm);
  }};
  t["SetSkipStopConfirm"] = {1, [](App& app, Args& a) -> Result<std::string> {
    bool skip = a.Bool(0);
    if (a.err()) return Fail(a.err());
    // setPrefs runs before the flush, so the in-memory value changes even when writing it out
    // fails.
    app.setPrefs([&](App::Prefs& p) { p.skipStopConfirm = skip; });
    // A failed write is silent here; memory keeps the new value.
    IgnoreError(app.flushState());
    // The setters return the JSON text "null" on success.
    return std::string("null");
  }};
  // In this file lastLoginEmail is set only by a successful Login; the value is returned as a JSON
  // string.
  t["GetLastLoginEmail"] = {0, [](App& app, Args&) -> Result<std::string> {
    return JsonText(app.prefs().lastLoginEmail);
  }};
  t["GetSteamUserID"] = {0, [](App& app, Args&) -> Result<std::string> { return JsonText(app.prefs().steamUserID); }};
  // Unlike SetSkipStopConfirm, a failed flush is returned as the error. The new id already sits in
  // memory by then.
  t["SetSteamUserID"] = {1, [](App& app, Args& a) -> Result<std::string> {
    std::string id = a.Str(0);
    if (a.err()) return Fail(a.err());
    app.setPrefs([&](App::Prefs& p) { p.steamUserID = id; });
    // An error here means the value was not written out, although prefs().steamUserID already
    // returns the new id.
    if (Error err = app.flushState()) return Fail(err);
    return std::string("null");
  }};
  // An empty stored value reads back as "when_anonymized".
  t["GetAutoContribute"] = {0, [](App& app, Args&) -> Result<std::string> {
    std::string v = app.prefs().autoContribute;
    return JsonText(v.empty() ? "when_anonymized" : v);
  }};
  // Stores the text as given; setting an empty string makes the getter report the default again.
  t["SetAutoContribute"] = {1, [](App& app, Args& a) -> Result<std::string> {
    std::string v = a.Str(0);
    if (a.err()) return Fail(a.err());
    app.setPrefs([&](App::Prefs& p) { p.autoContribute = v; });
    if (Error err = app.flushState()) return Fail(err);
    return std::string("null");
  }};
  // Always returns the JSON string "linux", with no start-up wait.
  t["GetPlatform"] = {0, [](App&, Args&) -> Result<std::string> { return std::string("\"linux\""); }};
}

}  // namespace vn::gui
