// The location editor: where a template lands here, what placeholders stand for, turning a
// literal path into a template, and the three location writers.
#include <sys/stat.h>

#include "base/json.h"
#include "base/text.h"
#include "methods.h"
#include "savefinder/savefinder.h"

namespace vn::gui {

namespace v2 = client::v2;

// Turns the catalog detail, which may be null, together with the game directory and Steam user id
// into an optional expansion context for the resolver.
std::optional<savefinder::ExpansionContext> buildExpansionContext(const v2::CatalogGameDetail* detail,
                                                                   const std::string& game_dir,
                                                                   const std::string& steam_user_id);

namespace {

// A string holding only whitespace counts as blank, the same as an empty one.
bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

// The default values (empty path, not existing, not resolvable) are the exact reply given for a
// blank template.
struct TemplateResult {
  std::string resolved_path;
  bool exists = false;
  bool resolvable = false;
};

// Writes one object with the keys resolved_path, exists and resolvable.
void WriteTemplateResult(JsonWriter& w, const TemplateResult& r) {
  w.BeginObject().Member("resolved_path", r.resolved_path).Member("exists", r.exists);
  w.Member("resolvable", r.resolvable).EndObject();
}

// Resolves the template as a linux path. If any candidate exists, the first existing one is
// returned with exists true; otherwise the first candidate is returned with exists false. Example:
// candidates [A, B] where only B exists gives resolved_path B and exists true. No candidates at
// all means the template is not resolvable.
TemplateResult resolveTemplateWith(const std::string& tmpl, const std::optional<savefinder::ExpansionContext>& ctx) {
  TemplateResult r;
  if (Blank(tmpl)) return r;
  savefinder::ResolveOptions opts;
  opts.ExpansionContext = ctx;
  // Existence filtering is turned off so that a template whose folder does not exist yet still
  // counts as resolvable. The stat loop below decides existence instead.
  opts.FilterExisting = false;
  auto candidates = savefinder::Resolve({{"linux", tmpl}}, opts);
  if (candidates.empty()) return r;
  r.resolvable = true;
  for (const auto& c : candidates) {
    struct stat st;
    // Any stat failure, not just a missing file, counts as not existing.
    if (::stat(c.c_str(), &st) == 0) {
      r.resolved_path = c;
      r.exists = true;
      return r;
    }
  }
  // Reached only when candidates is non-empty and none of them exists.
  r.resolved_path = candidates.front();
  return r;
}

// An empty flag list is written as null rather than an empty array, and the page receives it that
// way.
void WriteFlags(JsonWriter& w, const std::vector<savefinder::ResidualFlag>& flags) {
  if (flags.empty()) {
    w.Null();
    return;
  }
  w.Array(flags, [](JsonWriter& w, const savefinder::ResidualFlag& f) {
    w.BeginObject().Member("kind", f.Kind).Member("value", f.Value).EndObject();
  });
}

// Writes `state` of a MonitorGame reply, or null.
std::string StateOf(const v2::MonitorGameResponse& r) {
  // A reply with no state is written as the JSON literal null.
  return r.has_state() ? PlainResult(r.state()) : std::string("null");
}

}  // namespace

// The detail of the game last asked about is kept, so the editor's queries for one game cost
// one catalog call.
Result<std::optional<savefinder::ExpansionContext>> App::cachedExpansionContext(cli::VarnelClient& client,
                                                                                 int64_t game_id,
                                                                                 const std::string& game_dir) {
  // Caches a single game's detail. The mutex is held only while reading or writing the cache,
  // never during the RPC, so two concurrent misses both call the catalog and the later write wins.
  // The game directory is not part of the cache key: the context is rebuilt on every call, so a
  // changed directory takes effect at once.
  std::shared_ptr<const v2::CatalogGameDetail> detail;
  bool hit = false;
  {
    std::lock_guard lock(locResolveMu_);
    // A cached null detail never counts as a hit, so a game the catalog did not return is fetched
    // again on each query.
    hit = locResolveGame_ && locResolveGameID_ == game_id;
    if (hit) detail = locResolveGame_;
  }
  if (!hit) {
    v2::GetCatalogGameRequest req;
    req.set_game_id(game_id);
    auto resp = Rpc<v2::GetCatalogGameResponse>(
        ctx_, [&](grpc::ClientContext* cc, auto* r) { return client.GetCatalogGame(cc, req, r); });
    // A failed RPC returns before the cache is touched, so the previous entry stays in place.
    if (!resp) return Fail(resp.error());
    // If the response has no game, detail stays null and buildExpansionContext receives a null
    // pointer.
    if (resp->has_game()) detail = std::make_shared<const v2::CatalogGameDetail>(resp->game());
    std::lock_guard lock(locResolveMu_);
    locResolveGameID_ = game_id;
    locResolveGame_ = detail;
  }
  // Built outside the lock from the shared_ptr copy, so a concurrent replacement of the cache
  // cannot free the detail still in use here.
  return buildExpansionContext(detail.get(), game_dir, steamUserIDPref());
}

namespace {

// Any kind other than dir or file yields an empty path message.
v2::GameSaveLocationPath PathOfKind(const std::string& kind, const std::string& tmpl) {
  v2::GameSaveLocationPath p;
  if (kind == "dir") p.set_dir(tmpl);
  if (kind == "file") p.set_file(tmpl);
  return p;
}

// Shared by every MonitorGame writer. The same fail_fields are logged whether startup or the RPC
// fails. On success, ok builds the log fields from the returned state, or from protobuf's default
// state if none was returned. The reply is the state's JSON, or null.
Result<std::string> MonitorCall(App& app, Frame& f, std::vector<Field> fail_fields, const v2::MonitorGameRequest& req,
                                const std::function<std::vector<Field>(const v2::MonitoredGameState&)>& ok) {
  auto [client, err] = app.awaitStartup();
  if (err) return Fail(f.Failed(err, fail_fields));
  auto resp = Rpc<v2::MonitorGameResponse>(app.ctx(), [&](grpc::ClientContext* cc, auto* r) {
    return client->MonitorGame(cc, req, r);
  });
  if (!resp) return Fail(f.Failed(resp.error(), fail_fields));
  f.Ok(ok(resp->state()));
  return StateOf(*resp);
}

}  // namespace

// Used by the layout editor's writers too.
v2::NewLocalLocation NewLocalLocationOf(const std::string& kind, const std::string& tmpl,
                                        const std::vector<std::string>& platforms, int32_t debounce,
                                        const std::vector<int64_t>& layout_ids) {
  // The path is set only for dir and file kinds, so any other kind leaves it unset. Platforms and
  // layout ids are copied in order, with duplicates kept.
  v2::NewLocalLocation loc;
  if (kind == "dir" || kind == "file") *loc.mutable_path() = PathOfKind(kind, tmpl);
  for (const auto& p : platforms) loc.add_platform(p);
  loc.set_debounce_seconds(debounce);
  for (int64_t id : layout_ids) loc.add_compatible_layout_ids(id);
  return loc;
}

// Exposes MonitorCall, which sits in an unnamed namespace, so the layout writers can use it too.
Result<std::string> MonitorWith(App& app, Frame& f, std::vector<Field> fail_fields, const v2::MonitorGameRequest& req,
                                const std::function<std::vector<Field>(const v2::MonitoredGameState&)>& ok) {
  return MonitorCall(app, f, std::move(fail_fields), req, ok);
}

void AddLocationMethods(MethodTable& t) {
  // Creates a local location from eleven positional arguments. If layout_kind is empty, no layout
  // choice is sent and layout_id and layout_version are ignored.
  t["CreateLocalLocation"] = {11, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0);
    std::string kind = a.Str(1), tmpl = a.Str(2);
    auto platforms = a.Strs(3);
    int32_t debounce = a.I32(4);
    auto layout_ids = a.I64s(5);
    std::string layout_kind = a.Str(6);
    int64_t layout_id = a.I64(7);
    int32_t layout_version = a.I32(8);
    std::string resolved = a.Str(9), game_dir = a.Str(10);
    if (a.err()) return Fail(a.err());
    auto overrides = deriveExpansionOverrides(tmpl, game_dir, app.steamUserIDPref());
    // Logs the template's byte length rather than its text, while resolved_path and game_dir are
    // logged in full.
    Frame f("CreateLocalLocation",
            {F("game_id", game), F("path_kind", kind), F("path_value_bytes", tmpl.size()), F("platform", platforms),
             F("debounce_seconds", debounce), F("compatible_layout_id_count", layout_ids.size()),
             F("layout_kind", layout_kind), F("layout_id", layout_id), F("layout_version", layout_version),
             F("resolved_path", resolved), F("game_dir", game_dir), F("expansion_overrides", overrides.size())});
    v2::MonitorGameRequest req;
    req.set_game_id(game);
    auto* loc = req.mutable_spec()->mutable_location();
    *loc->mutable_create_local() = NewLocalLocationOf(kind, tmpl, platforms, debounce, layout_ids);
    if (!resolved.empty()) loc->set_resolved_path(resolved);
    for (auto& o : overrides) *loc->add_expansion_overrides() = o;
    // A non-empty layout kind adds a layout choice to the same request, naming the layout by kind,
    // id and version.
    if (!layout_kind.empty()) {
      auto* use = req.mutable_spec()->mutable_layout()->mutable_use();
      use->set_kind(layout_kind);
      use->set_id(layout_id);
      use->set_version(layout_version);
    }
    return MonitorCall(app, f, {F("game_id", game)}, req, [game](const v2::MonitoredGameState& s) {
      return std::vector<Field>{F("game_id", game), F("location_kind", s.location_kind()),
                                F("location_uuid", s.location_uuid())};
    });
  }};
  // Asks the service to publish the local location with this uuid. The success log records the
  // location kind and id the service reports back.
  t["RecommendLocation"] = {2, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0);
    std::string uuid = a.Str(1);
    if (a.err()) return Fail(a.err());
    Frame f("RecommendLocation", {F("game_id", game), F("local_uuid", uuid)});
    v2::MonitorGameRequest req;
    req.set_game_id(game);
    req.mutable_spec()->mutable_location()->mutable_publish_local()->set_local_uuid(uuid);
    return MonitorCall(app, f, {F("game_id", game)}, req, [](const v2::MonitoredGameState& s) {
      return std::vector<Field>{F("location_kind", s.location_kind()), F("location_id", s.location_id())};
    });
  }};
  // Switches the game back to the canonical location with the given id by sending a use choice of
  // kind canonical.
  t["ResetLocation"] = {2, [](App& app, Args& a) -> Result<std::string> {
    int64_t game = a.I64(0), loc_id = a.I64(1);
    if (a.err()) return Fail(a.err());
    Frame f("ResetLocation", {F("game_id", game), F("canonical_location_id", loc_id)});
    v2::MonitorGameRequest req;
    req.set_game_id(game);
    auto* use = req.mutable_spec()->mutable_location()->mutable_use();
    use->set_kind("canonical");
    use->set_id(loc_id);
    return MonitorCall(app, f, {F("game_id", game)}, req, [](const v2::MonitoredGameState& s) {
      return std::vector<Field>{F("location_kind", s.location_kind()), F("location_id", s.location_id())};
    });
  }};
  // A blank template is answered before awaiting startup, so it works even while the service is
  // down. The reply is the default result {resolved_path "", exists false, resolvable false}.
  t["ResolveLocationTemplate"] = {3, [](App& app, Args& a) -> Result<std::string> {
    std::string tmpl = a.Str(0);
    int64_t game = a.I64(1);
    std::string dir = a.Str(2);
    if (a.err()) return Fail(a.err());
    Frame f("ResolveLocationTemplate", {F("game_id", game), F("template_bytes", tmpl.size())});
    JsonWriter w;
    if (Blank(tmpl)) {
      Log().Info("gui: ok (empty template)", {F("method", "ResolveLocationTemplate"), F("game_id", game),
                                              F("resolvable", false)});
      WriteTemplateResult(w, {});
      return w.Take();
    }
    auto [client, err] = app.awaitStartup();
    if (err) return Fail(f.Failed(err, {F("game_id", game)}));
    // The outer Result fails only if the catalog call failed. The inner optional may be empty, and
    // that empty context is passed on to the resolver.
    auto ctx = app.cachedExpansionContext(*client, game, dir);
    if (!ctx) return Fail(f.Failed(ctx.error(), {F("game_id", game)}));
    TemplateResult r = resolveTemplateWith(tmpl, *ctx);
    f.Ok({F("game_id", game), F("resolvable", r.resolvable), F("exists", r.exists)});
    WriteTemplateResult(w, r);
    return w.Take();
  }};
  // Returns one result object per template, in input order. Blank templates are not skipped:
  // resolveTemplateWith turns them into default results.
  t["ResolveLocationTemplates"] = {3, [](App& app, Args& a) -> Result<std::string> {
    auto templates = a.Strs(0);
    int64_t game = a.I64(1);
    std::string dir = a.Str(2);
    if (a.err()) return Fail(a.err());
    Frame f("ResolveLocationTemplates", {F("game_id", game), F("template_count", templates.size())});
    auto [client, err] = app.awaitStartup();
    if (err) return Fail(f.Failed(err, {F("game_id", game)}));
    auto ctx = app.cachedExpansionContext(*client, game, dir);
    if (!ctx) return Fail(f.Failed(ctx.error(), {F("game_id", game)}));
    JsonWriter w;
    w.BeginArray();
    int resolvable = 0;
    for (const auto& tmpl : templates) {
      TemplateResult r = resolveTemplateWith(tmpl, *ctx);
      if (r.resolvable) resolvable++;
      WriteTemplateResult(w, r);
    }
    w.EndArray();
    f.Ok({F("game_id", game), F("template_count", templates.size()), F("resolvable", resolvable)});
    return w.Take();
  }};
  // For each token, the value comes first from the game's context and then from the built-in
  // expander, and only the first value is kept. Example: if the context gives ["a", "b"], the
  // value is "a". An empty value means the token is not resolvable.
  t["ResolveLocationTokens"] = {3, [](App& app, Args& a) -> Result<std::string> {
    auto tokens = a.Strs(0);
    int64_t game = a.I64(1);
    std::string dir = a.Str(2);
    if (a.err()) return Fail(a.err());
    Frame f("ResolveLocationTokens", {F("game_id", game), F("token_count", tokens.size())});
    auto [client, err] = app.awaitStartup();
    if (err) return Fail(f.Failed(err, {F("game_id", game)}));
    auto ctx = app.cachedExpansionContext(*client, game, dir);
    if (!ctx) return Fail(f.Failed(ctx.error(), {F("game_id", game)}));
    auto builtin = savefinder::DefaultExpander();
    JsonWriter w;
    w.BeginArray();
    int resolvable = 0;
    for (const auto& token : tokens) {
      std::vector<std::string> values;
      // With no context at all, the lookup is skipped and only the built-in expander is tried.
      if (*ctx) {
        // Both an empty optional and an empty vector leave values empty, so the built-in expander
        // is tried next.
        if (auto v = (*ctx)->resolveParametric(token)) values = *v;
      }
      if (values.empty()) values = builtin(token);
      std::string value = values.empty() ? std::string() : values.front();
      if (!value.empty()) resolvable++;
      w.BeginObject().Member("token", token).Member("value", value).Member("resolvable", !value.empty()).EndObject();
    }
    w.EndArray();
    f.Ok({F("game_id", game), F("token_count", tokens.size()), F("resolvable", resolvable)});
    return w.Take();
  }};
  // Turns a literal path into a template. A blank path gets a fixed reply without contacting the
  // service: an empty template, contributable false, and both residual lists null.
  t["Parametrize"] = {3, [](App& app, Args& a) -> Result<std::string> {
    std::string literal = a.Str(0);
    int64_t game = a.I64(1);
    std::string dir = a.Str(2);
    if (a.err()) return Fail(a.err());
    Frame f("Parametrize", {F("game_id", game), F("literal_path_bytes", literal.size())});
    JsonWriter w;
    if (Blank(literal)) {
      Log().Info("gui: ok (empty path)", {F("method", "Parametrize"), F("game_id", game)});
      w.BeginObject().Member("template", "").Member("contributable", false);
      w.Key("residual").Null().Key("suggestionResidual").Null().EndObject();
      return w.Take();
    }
    auto [client, err] = app.awaitStartup();
    if (err) return Fail(f.Failed(err, {F("game_id", game)}));
    auto ctx = app.cachedExpansionContext(*client, game, dir);
    if (!ctx) return Fail(f.Failed(ctx.error(), {F("game_id", game)}));
    // The result's template, contributable flag and the two residual flag lists are written under
    // the keys template, contributable, residual and suggestionResidual.
    savefinder::Parametrization p = savefinder::Parametrize(literal, *ctx);
    w.BeginObject().Member("template", p.tmpl).Member("contributable", p.contributable).Key("residual");
    // Each residual list is written as null when it is empty.
    WriteFlags(w, p.residual);
    w.Key("suggestionResidual");
    WriteFlags(w, p.suggestion_residual);
    w.EndObject();
    f.Ok({F("game_id", game), F("contributable", p.contributable), F("residual_count", p.residual.size()),
          F("suggestion_residual_count", p.suggestion_residual.size())});
    return w.Take();
  }};
}

}  // namespace vn::gui
