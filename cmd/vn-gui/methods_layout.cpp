// The layout editor: validation in words for the page, the writers that send a layout to the
// service, and adding a discovered game to the catalog.
#include "base/json.h"
#include "preview.h"
#include "methods.h"
#include "monitoring/layoutvalidate/validate.h"
#include "monitoring/layoutvalidate/validation_error.h"

namespace vn::gui {

namespace v2 = client::v2;

v2::NewLocalLocation NewLocalLocationOf(const std::string& kind, const std::string& tmpl,
                                        const std::vector<std::string>& platforms, int32_t debounce,
                                        const std::vector<int64_t>& layout_ids);
Result<std::string> MonitorWith(App& app, Frame& f, std::vector<Field> fail_fields, const v2::MonitorGameRequest& req,
                                const std::function<std::vector<Field>(const v2::MonitoredGameState&)>& ok);


namespace {

// Parses the page's text and checks it as a save layout. A valid layout returns the JSON literal
// null as its success value. Bad JSON and layout errors both come back as INVALID_ARGUMENT
// failures that carry the message the page shows.
Result<std::string> ValidateSaveLayout(const std::string& text) {
  Frame f("ValidateSaveLayout", {F("body_bytes", text.size())});
  auto doc = ParseJson(text);
  // A JSON array or number parses without error but is not a layout. Turning it into a failure
  // here sends it through the same invalid-JSON reply below, with the parsed value's type name in
  // the text.
  if (doc && !doc->is_object()) doc = Fail(Error::New("json: cannot unmarshal " + std::string(doc->type_name()) +
                                                      " into a layout object"));
  if (!doc) {
    Log().Error("gui: failed", {Err(doc.error()), F("method", "ValidateSaveLayout")});
    return Fail(AppError{"INVALID_ARGUMENT", "invalid JSON: " + doc.error().Text()}.ToError());
  }
  Error err = layoutvalidate::Validate(*doc);
  // No error from the validator means the layout passed.
  if (!err) {
    f.Ok({});
    return std::string("null");
  }
  // Logged at info rather than error because the call itself worked. The invalid layout goes back
  // to the page as a message, not as a fault.
  Log().Info("gui: ok (invalid)", {F("method", "ValidateSaveLayout"), F("validation_err", err.Text())});
  std::string message = err.Text();
  // Only a ValidationError carries a path. Any other error keeps its plain text as the message.
  if (const auto* v = As<layoutvalidate::ValidationError>(err)) {
    std::string path = v->Path;
    // rfind with position 0 matches the prefix only at the start. Example: path "save_layout.x"
    // with message "required" becomes "x — required". If the path is empty, only the message is
    // shown.
    if (path.rfind("save_layout.", 0) == 0) path.erase(0, std::string("save_layout.").size());
    message = path.empty() ? v->Message : path + " \u2014 " + v->Message;
  }
  return Fail(AppError{"INVALID_ARGUMENT", message}.ToError());
}

// Success log fields shared by every layout writer: the game asked about plus the layout id and
// source the service reports back.
std::vector<Field> LayoutOk(int64_t game, const v2::MonitoredGameState& s) {
  return {F("game_id", game), F("layout_id", s.layout_id()), F("layout_source", s.layout_source())};
}

// The fork fields are set only when given, so a proposal that is not a fork leaves both unset in
// the request.
void SetProposal(v2::NewLayoutProposal* p, const std::string& name, const std::string& body,
                 std::optional<int64_t> fork_id, std::optional<int32_t> fork_version) {
  p->set_name(name);
  p->set_body(body);
  if (fork_id) p->set_forked_from_layout_id(*fork_id);
  if (fork_version) p->set_forked_from_layout_version(*fork_version);
}

// AuthorLayoutForNewMonitoring and RelocateAndProposeLayout: a new local location and a new
// layout proposal in one request.
Result<std::string> LocationAndProposal(App& app, const char* method, int64_t game, const std::string& name,
                                        const std::string& body, std::optional<int64_t> fork_id,
                                        std::optional<int32_t> fork_version, const std::string& kind,
                                        const std::string& tmpl, const std::vector<std::string>& platforms,
                                        int32_t debounce, const std::vector<int64_t>& layout_ids,
                                        const std::string& resolved, const std::string& game_dir) {
  // The overrides are derived before the frame is opened so that their count appears in the start
  // log. They come from the template, the game directory and the Steam user id preference.
  auto overrides = deriveExpansionOverrides(tmpl, game_dir, app.steamUserIDPref());
  Frame f(method, {F("game_id", game), F("name", name), F("body_bytes", body.size()), F("path_kind", kind),
                   F("path", tmpl), F("platform", platforms), F("debounce_seconds", debounce),
                   F("compatible_layout_id_count", layout_ids.size()), F("resolved_path", resolved),
                   F("game_dir", game_dir), F("expansion_overrides", overrides.size())});
  v2::MonitorGameRequest req;
  req.set_game_id(game);
  // mutable_ accessors create the spec and location submessages on first use.
  auto* loc = req.mutable_spec()->mutable_location();
  *loc->mutable_create_local() = NewLocalLocationOf(kind, tmpl, platforms, debounce, layout_ids);
  // An empty resolved path is left unset rather than sent as an empty string.
  if (!resolved.empty()) loc->set_resolved_path(resolved);
  for (auto& o : overrides) *loc->add_expansion_overrides() = o;
  // The location and the proposal go into one spec, so the service receives both in a single
  // MonitorGame request.
  SetProposal(req.mutable_spec()->mutable_layout()->mutable_create_proposal(), name, body, fork_id, fork_version);
  // The success log adds the new location's kind and uuid to the usual layout fields.
  return MonitorWith(app, f, {F("game_id", game)}, req, [game](const v2::MonitoredGameState& s) {
    auto fields = LayoutOk(game, s);
    fields.push_back(F("location_kind", s.location_kind()));
    fields.push_back(F("location_uuid", s.location_uuid()));
    return fields;
  });
}

}  // namespace

// Registers each layout method with its argument count and handler. Every handler reads its
// arguments by position first, then checks a.err() once before using any of them.
void AddLayoutMethods(MethodTable& t) {
  t["ValidateSaveLayout"] = {1, [](App&, Args& a) -> Result<std::string> {
    std::string text = a.Str(0);
    // The argument error is checked after all reads, so a bad argument fails the call before any
    // work is done.
    if (a.err()) return Fail(a.err());
    return ValidateSaveLayout(text);
  }};
  t["PreviewLayoutDiscover"] = {2, [](App&, Args& a) -> Result<std::string> {
    std::string root = a.Str(0), body = a.Str(1);
    if (a.err()) return Fail(a.err());
    return PreviewLayoutDiscover(root, body);
  }};
  // Sends only a layout part in the spec. The game's location is not part of this request.
  t["CreateLayoutProposal"] = {5, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0);
    std::string name = a.Str(1), body = a.Str(2);
    // Arguments 3 and 4 are optional. When present, they mark the proposal as forked from that
    // layout id and version.
    auto fork_id = a.OptI64(3);
    auto fork_version = a.OptI32(4);
    if (a.err()) return Fail(a.err());
    Frame f("CreateLayoutProposal", {F("game_id", game), F("name", name), F("body_bytes", body.size()),
                                     F("has_fork_id", fork_id.has_value()),
                                     F("has_fork_version", fork_version.has_value())});
    v2::MonitorGameRequest req;
    req.set_game_id(game);
    SetProposal(req.mutable_spec()->mutable_layout()->mutable_create_proposal(), name, body, fork_id, fork_version);
    return MonitorWith(app, f, {F("game_id", game)}, req,
                       [game](const v2::MonitoredGameState& s) { return LayoutOk(game, s); });
  }};
  // Only the new name is sent. The service decides which layout is forked.
  t["ForkLayout"] = {2, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0);
    std::string name = a.Str(1);
    if (a.err()) return Fail(a.err());
    Frame f("ForkLayout", {F("game_id", game), F("name", name)});
    v2::MonitorGameRequest req;
    req.set_game_id(game);
    req.mutable_spec()->mutable_layout()->mutable_fork()->set_name(name);
    return MonitorWith(app, f, {F("game_id", game)}, req,
                       [game](const v2::MonitoredGameState& s) { return LayoutOk(game, s); });
  }};
  // Ten arguments and no fork fields: the new location and the proposal are both created from
  // scratch.
  t["AuthorLayoutForNewMonitoring"] = {10, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0);
    std::string name = a.Str(1), body = a.Str(2), kind = a.Str(3), tmpl = a.Str(4);
    auto platforms = a.Strs(5);
    int32_t debounce = a.I32(6);
    auto layout_ids = a.I64s(7);
    std::string resolved = a.Str(8), game_dir = a.Str(9);
    if (a.err()) return Fail(a.err());
    // An empty platform list defaults to linux here. RelocateAndProposeLayout applies no such
    // default and passes its list through as given.
    if (platforms.empty()) platforms = {"linux"};
    return LocationAndProposal(app, "AuthorLayoutForNewMonitoring", game, name, body, std::nullopt, std::nullopt,
                               kind, tmpl, platforms, debounce, layout_ids, resolved, game_dir);
  }};
  // Same shape as AuthorLayoutForNewMonitoring, but the fork id and version sit at positions 3 and
  // 4. Every location argument therefore shifts by two, so kind is at 5 and game_dir is at 11.
  t["RelocateAndProposeLayout"] = {12, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0);
    std::string name = a.Str(1), body = a.Str(2);
    auto fork_id = a.OptI64(3);
    auto fork_version = a.OptI32(4);
    std::string kind = a.Str(5), tmpl = a.Str(6);
    auto platforms = a.Strs(7);
    int32_t debounce = a.I32(8);
    auto layout_ids = a.I64s(9);
    std::string resolved = a.Str(10), game_dir = a.Str(11);
    if (a.err()) return Fail(a.err());
    return LocationAndProposal(app, "RelocateAndProposeLayout", game, name, body, fork_id, fork_version, kind, tmpl,
                               platforms, debounce, layout_ids, resolved, game_dir);
  }};
  // Uses its own catalog RPC rather than MonitorGame, so it does its own startup wait, logging and
  // reply writing.
  t["MintCatalogGameFromDiscovery"] = {5, [](App& app, Args& a) -> Result<std::string> {
    std::string kind = a.Str(0), id = a.Str(1), dir = a.Str(2), name = a.Str(3), desc = a.Str(4);
    if (a.err()) return Fail(a.err());
    // Only the name's length is logged, not the name itself.
    Frame f("MintCatalogGameFromDiscovery", {F("platform_kind", kind), F("platform_id", id), F("name_len", name.size())});
    auto [client, err] = app.awaitStartup();
    // Both the startup failure and the RPC failure below log the platform kind as their failure
    // field.
    if (err) return Fail(f.Failed(err, {F("platform_kind", kind)}));
    v2::MintCatalogGameFromDiscoveryRequest req;
    req.set_platform_kind(kind);
    req.set_platform_id(id);
    req.set_install_dir(dir);
    req.set_name(name);
    req.set_description(desc);
    // The lambda captures req and client by reference and makes the catalog call with the context
    // and reply slot that Rpc supplies.
    auto resp = Rpc<v2::MintCatalogGameFromDiscoveryResponse>(app.ctx(), [&](grpc::ClientContext* cc, auto* r) {
      return client->MintCatalogGameFromDiscovery(cc, req, r);
    });
    if (!resp) return Fail(f.Failed(resp.error(), {F("platform_kind", kind)}));
    // The success log records the game id and the response's created flag.
    f.Ok({F("game_id", resp->game_id()), F("created", resp->created())});
    // The whole response is written as the reply, including game_id and created.
    return PlainResult(*resp);
  }};
}

}  // namespace vn::gui
