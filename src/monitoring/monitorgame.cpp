// MonitorGame: a MonitorSpec's two sides resolved against the caches and the backend, then the
// first-time commit of a new game or the rebuild and restart of a monitored one.
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "monitoring/catalogcache.h"
#include "monitoring/layoutcompile/compile.h"
#include "monitoring/layoutvalidate/validate.h"
#include "monitoring/monitoring.h"

namespace vn::monitoring {

// Turns a monitor request into a committed, running game record. MonitorGame checks the spec,
// reads the game's current refs under a shared lock, and fills in any catalog or proposal entries
// missing from the layout and location caches by reading the backend. It then resolves each side
// into a SideResults, which holds both the refs to record and the writes to apply at commit (a
// local location to append, cache entries to put), and passes it to monitorGameFirstTime for an
// unmonitored game or to monitorGameSubsequent otherwise. Both build the new path states with no
// table lock held, then take the persist lock and the table lock, recheck for a racing change,
// apply, snapshot and save, and undo the table edit if the save fails. Saving the caches for a
// newly created ref and (re)starting the game's watching come only after the state save succeeds;
// restartGame serialises on the game's restartMu and swaps in the new path states, carrying over
// last-check times and snapshot IDs.
struct Monitoring::SideResults {
  // location side
  store::LocationRef locRef;
  // Location template the root is expanded from; stays empty when there is no location ref.
  std::string tmpl;
  // Set only by create_local; appended to the table's local locations at commit.
  std::optional<store::LocalLocation> localToAppend;
  // Set only by publish_local; written to the location cache under the new proposal ref at commit.
  std::optional<store::LocationCacheEntry> cacheEntryPut;
  // Non-empty only for publish_local, so the subsequent path can recheck that the game still
  // points at this local.
  std::string publishLocalUUID;
  // Root the caller resolved on this machine; when non-empty it is used instead of expanding tmpl.
  std::string resolvedPath;
  // Copied from the spec's location side; nullopt when that side carried none.
  std::optional<std::map<std::string, std::vector<std::string>>> overrides;
  // layout side
  store::LayoutRef layRef;
  // Layout JSON; left empty when the layout ref is unchanged or the spec has no layout side, in
  // which case the subsequent path reads it from the cache.
  std::string body;
  // True only after a proposal upload: the body must then be put into the layout cache under the
  // new proposal ref.
  bool needsCachePut = false;
};

namespace {

std::string FormatRef(const store::LayoutRef& r) {
  // Used only in error text; Version is cast so it matches the 64-bit integer argument.
  return Sprintf("{Kind:%s ID:%d Version:%d}", r.Kind, r.ID, static_cast<int64_t>(r.Version));
}
std::string FormatRef(const store::LocationRef& r) {
  return Sprintf("{Kind:%s ID:%d UUID:%s}", r.Kind, r.ID, r.UUID);
}

// Any kind other than proposal or canonical yields an empty status.
store::LayoutStatus StatusFor(const store::LayoutRef& r) {
  if (r.Kind == "proposal") return "local_custom";
  if (r.Kind == "canonical") return "tracking";
  return "";
}

// A backend failure of a read during MonitorGame.
Error MapReadError(const Error& err, const char* fallback, int64_t gameID) {
  if (Is(err, restapi::ErrAuthRequired)) return err;
  if (Is(err, restapi::ErrNotFound)) return ErrNotFound;
  if (Is(err, restapi::ErrOffline)) return ErrOffline;
  return Errorf(fallback, gameID, err);
}

// A backend failure of a proposal upload.
Error MapUploadError(const Error& err, const char* fallback) {
  if (Is(err, restapi::ErrOffline)) return ErrOffline;
  if (Is(err, restapi::ErrAuthRequired) || Is(err, restapi::ErrInvalidArgument)) return err;
  if (Is(err, restapi::ErrNotFound)) return ErrNotFound;
  return Errorf(fallback, err);
}

// Rejects empty text before parsing; a parser exception is wrapped in ErrInvalidLayoutBody, and
// valid JSON that is not an object, such as "[]", is rejected too.
Result<nlohmann::json> ParseLayoutBody(const std::string& body) {
  if (body.empty()) return Fail(Errorf("%w: body is empty", ErrInvalidLayoutBody));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(Errorf("%w: body: %w", ErrInvalidLayoutBody, Error::New(e.what())));
  }
  if (!doc.is_object()) return Fail(Errorf("%w: body must be a JSON object", ErrInvalidLayoutBody));
  return doc;
}

std::optional<std::map<std::string, std::vector<std::string>>> OverridesOf(const LocationSpec& l) {
  return l.ExpansionOverrides;
}

}  // namespace

// Returns a copy of the game's metadata taken under the shared lock, or ErrNotFound when the game
// is not in the table.
Result<store::MonitoredGame> Monitoring::GetLayoutState(const Context&, int64_t gameID) {
  std::shared_lock lock(table_.mu);
  auto g = table_.FindGameLocked(gameID);
  if (!g) return Fail(ErrNotFound);
  return g->gameMeta;
}

// Validates the spec, hydrates the caches when a requested ref is neither current nor cached,
// resolves both sides into SideResults, then commits as first-time or subsequent. The detail
// pointer is optional; when it is null the catalog is read only if hydration or the first-time
// commit needs it.
Result<store::MonitoredGame> Monitoring::MonitorGame(const Context& ctx, int64_t gameID, const MonitorSpec& spec,
                                                     const openapi::GameDetail* detail) {
  // A zero ID is rejected before the spec itself is validated.
  if (gameID == 0) return Fail(Errorf("%w: game_id must be non-zero", ErrMonitorSpecInvalid));
  if (Error err = validateMonitorSpec(spec)) return Fail(err);

  bool monitored = false;
  store::LocationRef curLoc;
  store::LayoutRef curLay;
  {
    std::shared_lock lock(table_.mu);
    if (auto g = table_.FindGameLocked(gameID)) {
      monitored = true;
      curLoc = g->gameMeta.MonitoredLocationID;
      curLay = g->gameMeta.LayoutRef;
    }
  }
  // A new game has no current refs to fall back on, so both sides must be given; missing either
  // reports ErrNotFound.
  if (!monitored && (!spec.Location || !spec.Layout)) return Fail(ErrNotFound);

  auto* layoutCache = st_ ? st_->LayoutCache() : nullptr;
  auto* locationCache = st_ ? st_->LocationCache() : nullptr;
  // Always false when there is no store, since there is then no layout cache to read.
  auto layoutCached = [&](const store::LayoutRef& r) { return layoutCache && layoutCache->Get(r).has_value(); };
  // layUse and locUse are set only for the "use" variant; the other variants leave them nullopt.
  const std::optional<store::LayoutRef> layUse =
      spec.Layout && spec.Layout->Variant == "use" ? spec.Layout->Use : std::nullopt;
  const std::optional<store::LocationRef> locUse =
      spec.Location && spec.Location->Variant == "use" ? spec.Location->Use : std::nullopt;

  // Catalog hydration.
  std::optional<openapi::GameDetail> fetched;
  // A canonical layout is looked up under its ID with version 0, so a cached body for that ID
  // counts regardless of version. A ref equal to the current one skips hydration, since its body
  // is already in place.
  bool needCatalog = layUse && layUse->Kind == "canonical" && !(*layUse == curLay) &&
                     !layoutCached({"canonical", layUse->ID, 0});
  // The location side is checked only if the layout side did not already call for it; one catalog
  // read serves both.
  if (!needCatalog) {
    needCatalog = locUse && locUse->Kind == "canonical" && !(*locUse == curLoc) && !lookupLocationTemplate(*locUse).second;
  }
  if (needCatalog) {
    // A caller-supplied detail avoids the backend read; fetched owns a read result so det stays
    // valid, and detail is reassigned below so the first-time path does not read it again.
    const openapi::GameDetail* det = detail;
    if (det == nullptr) {
      if (!client_) return Fail(Error::New("monitoring: no backend client"));
      auto d = client_->GetGame(ctx, gameID);
      if (!d) {
        return Fail(MapReadError(d.error(), "monitoring: MonitorGame: lazy hydrate catalog detail for game_id=%d: %w",
                                 gameID));
      }
      fetched = std::move(*d);
      det = &*fetched;
    }
    bool hydrated = HydrateFromDetail(st_.get(), *det, "monitoring: catalog refresh: layout cache marshal failed; skip hydrate");
    if (fetched) {
      Log().Info("monitoring: MonitorGame: lazy hydrate from catalog", {F("game_id", gameID), F("hydrated", hydrated)});
    }
    // The caches are saved only when hydration changed something.
    if (hydrated) saveLayoutAndLocationCaches();
    detail = det;
  }
  // Proposal hydration from the user's own proposals.
  if (layUse && layUse->Kind == "proposal" && !(*layUse == curLay) && !layoutCached(*layUse)) {
    if (!client_) return Fail(Error::New("monitoring: no backend client"));
    auto list = client_->ListLayoutProposals(ctx, gameID);
    if (!list) {
      return Fail(MapReadError(list.error(), "monitoring: MonitorGame: lazy hydrate proposal for game_id=%d: %w", gameID));
    }
    bool found = false;
    for (const auto& p : *list) {
      if (p.ID != layUse->ID) continue;
      layoutCache->Put(*layUse, p.Body);
      saveLayoutAndLocationCaches();
      Log().Info("monitoring: MonitorGame: lazy hydrate proposal from owner-scoped read",
                 {F("game_id", gameID), F("proposal_id", p.ID)});
      found = true;
      break;
    }
    if (!found) Log().Info("monitoring: MonitorGame: proposal not owned/absent; no hydrate", {F("game_id", gameID)});
  }
  if (locUse && locUse->Kind == "proposal" && !(*locUse == curLoc) && !lookupLocationTemplate(*locUse).second) {
    if (!client_) return Fail(Error::New("monitoring: no backend client"));
    auto list = client_->ListLocationProposals(ctx, gameID);
    if (!list) {
      return Fail(MapReadError(list.error(), "monitoring: MonitorGame: lazy hydrate location proposal for game_id=%d: %w",
                               gameID));
    }
    bool found = false;
    for (const auto& p : *list) {
      if (p.ID != locUse->ID) continue;
      store::LocationCacheEntry e;
      // An empty path is decoded as "{}"; a failed decode leaves the entry's Path at its default.
      if (auto path = openapi::DecodeGameSaveLocationPath(p.Path.empty() ? "{}" : p.Path.text())) e.Path = *path;
      e.Platform = p.Platform;
      // A missing debounce is stored as 0.
      e.DebounceSeconds = static_cast<int>(p.DebounceSeconds.value_or(0));
      e.CompatibleLayoutIDs = p.CompatibleLayoutIDs;
      if (locationCache) locationCache->Put(*locUse, e);
      saveLayoutAndLocationCaches();
      Log().Info("monitoring: MonitorGame: lazy hydrate location proposal from owner-scoped read",
                 {F("game_id", gameID), F("proposal_id", p.ID)});
      found = true;
      break;
    }
    if (!found) {
      Log().Info("monitoring: MonitorGame: location proposal not owned/absent; no hydrate", {F("game_id", gameID)});
    }
  }

  // Filled by the branches below; createProposal writes into it by reference.
  SideResults r;
  // The layout side.
  auto createProposal = [&](const CreateProposalReq& req) -> Error {
    auto doc = ParseLayoutBody(req.Body);
    if (!doc) return doc.error();
    if (Error verr = layoutvalidate::Validate(*doc)) return verr;
    if (auto plan = layoutcompile::Compile(*doc); !plan) return Errorf("%w: compile: %w", ErrInvalidLayoutBody, plan.error());
    if (!client_) return Error::New("monitoring: no backend client");
    auto raw = RawJson::Parse(req.Body);
    if (!raw) return Errorf("%w: body: %w", ErrInvalidLayoutBody, raw.error());
    auto created = client_->CreateLayoutProposal(ctx, gameID, {req.Name, *raw, req.ForkedFromLayoutID,
                                                               req.ForkedFromLayoutVersion});
    if (!created) return MapUploadError(created.error(), "monitoring: MonitorGame: layout create_proposal upload: %w");
    r.layRef = {"proposal", created->ID, 0};
    r.body = req.Body;
    r.needsCachePut = true;
    return kOk;
  };
  if (!spec.Layout) {
    // With no layout side the current ref is kept and body stays empty.
    r.layRef = curLay;
  } else if (spec.Layout->Variant == "use") {
    r.layRef = *layUse;
    // A body is needed only when the ref changes; an unchanged ref keeps the body already in use.
    if (!(*layUse == curLay)) {
      auto body = layoutCache ? layoutCache->Get(*layUse) : std::nullopt;
      if (!body) return Fail(Errorf("%w: %s", ErrLayoutCacheMiss, FormatRef(*layUse)));
      r.body = *body;
    }
  } else if (spec.Layout->Variant == "create_proposal") {
    if (Error e = createProposal(*spec.Layout->CreateProposal)) return Fail(e);
  } else {  // fork
    // Forking needs a canonical current layout with a positive version; the body is read under the
    // ID's version-0 key, and the current ID and version are sent as the fork origin.
    if (curLay.Kind != "canonical" || curLay.Version <= 0) {
      return Fail(Errorf("%w: fork requires current LayoutRef.Kind == canonical with version > 0", ErrInvalidLayoutKind));
    }
    auto body = layoutCache ? layoutCache->Get({"canonical", curLay.ID, 0}) : std::nullopt;
    if (!body) return Fail(ErrNotFound);
    if (Error e = createProposal({spec.Layout->Fork->Name, *body, curLay.ID, curLay.Version})) return Fail(e);
  }

  // The location side.
  if (!spec.Location) {
    // Only a monitored game reaches this branch, and it keeps its current location ref and
    // template if it has one.
    if (!curLoc.Kind.empty()) {
      r.locRef = curLoc;
      r.tmpl = lookupLocationTemplate(curLoc).first;
    }
  } else if (spec.Location->Variant == "use") {
    auto [tmpl, found] = lookupLocationTemplate(*locUse);
    if (!found) return Fail(Errorf("%w: %s", ErrLocationCacheMiss, FormatRef(*locUse)));
    r.locRef = *locUse;
    r.tmpl = tmpl;
    r.resolvedPath = spec.Location->ResolvedPath;
    r.overrides = OverridesOf(*spec.Location);
  } else if (spec.Location->Variant == "create_local") {
    const auto& c = *spec.Location->CreateLocal;
    // The table stores the location as "local:" plus the UUID, while the ref carries the bare UUID
    // with ID 0.
    std::string uuid = NewUUIDv4();
    store::LocalLocation l;
    l.ID = "local:" + uuid;
    l.GameID = gameID;
    l.Path = c.Path;
    l.Platform = c.Platform;
    l.DebounceSeconds = static_cast<int>(c.DebounceSeconds);
    l.CompatibleLayoutIDs = c.CompatibleLayoutIDs;
    r.locRef = {"local", 0, uuid};
    r.tmpl = TemplateOf(c.Path);
    r.localToAppend = l;
    r.resolvedPath = spec.Location->ResolvedPath;
    r.overrides = OverridesOf(*spec.Location);
  } else {  // publish_local
    // Only the game's current local location can be published: its path, platform, debounce and
    // compatible IDs are uploaded, with a zero debounce and an empty ID list left unset.
    const std::string& uuid = spec.Location->PublishLocal->LocalUUID;
    if (curLoc.Kind != "local" || curLoc.UUID != uuid) return Fail(ErrLocationRefMismatch);
    std::optional<store::LocalLocation> local = table_.FindLocalLocation("local:" + uuid, gameID);
    if (!local) return Fail(ErrNotFound);
    auto encoded = openapi::Marshal(local->Path);
    // A marshal failure is carried into pathMap so both failures take the one error branch below.
    Result<RawJson> pathMap = encoded ? RawJson::Parse(*encoded) : Result<RawJson>(Fail(encoded.error()));
    if (!pathMap) return Fail(Errorf("monitoring: MonitorGame: publish_local encode path: %w", pathMap.error()));
    if (!client_) return Fail(Error::New("monitoring: no backend client"));
    restapi::CreateLocationProposalRequest req;
    req.Path = *pathMap;
    req.Platform = local->Platform.value_or(std::vector<std::string>{});
    if (local->DebounceSeconds != 0) req.DebounceSeconds = local->DebounceSeconds;
    if (local->CompatibleLayoutIDs && !local->CompatibleLayoutIDs->empty()) req.CompatibleLayoutIDs = local->CompatibleLayoutIDs;
    auto created = client_->CreateLocationProposal(ctx, gameID, req);
    if (!created) return Fail(MapUploadError(created.error(), "monitoring: MonitorGame: publish_local upload: %w"));
    // The ref switches to the new proposal; its cache entry is deferred to commit via
    // cacheEntryPut.
    r.locRef = {"proposal", created->ID, ""};
    r.tmpl = TemplateOf(local->Path);
    store::LocationCacheEntry e;
    e.Path = local->Path;
    e.Platform = local->Platform;
    e.DebounceSeconds = local->DebounceSeconds;
    e.CompatibleLayoutIDs = local->CompatibleLayoutIDs;
    r.cacheEntryPut = e;
    r.publishLocalUUID = uuid;
  }

  // Chosen from the earlier snapshot; the first-time path rechecks under the exclusive lock and
  // fails with a conflict if another call added the game meanwhile.
  if (!monitored) return monitorGameFirstTime(ctx, gameID, r, detail, spec.ForceRescan);
  return monitorGameSubsequent(ctx, gameID, r, spec, detail);
}

// Needs a layout body; reads the catalog detail when none was passed. Here an offline error is
// wrapped rather than mapped to ErrOffline.
Result<store::MonitoredGame> Monitoring::monitorGameFirstTime(const Context& ctx, int64_t gameID, SideResults& r,
                                                              const openapi::GameDetail* detail, bool forceRescan) {
  if (r.body.empty()) {
    return Fail(Errorf("%w: layout body empty for first-time monitor of game_id=%d", ErrLayoutCacheMiss, gameID));
  }
  std::optional<openapi::GameDetail> fetched;
  if (detail == nullptr) {
    if (!client_) return Fail(Error::New("monitoring: no backend client"));
    auto d = client_->GetGame(ctx, gameID);
    if (!d) {
      const Error& e = d.error();
      if (Is(e, restapi::ErrAuthRequired)) return Fail(e);
      if (Is(e, restapi::ErrNotFound)) return Fail(ErrNotFound);
      return Fail(Errorf("monitoring: MonitorGame: catalog detail for game_id=%d: %w", gameID, e));
    }
    fetched = std::move(*d);
    detail = &*fetched;
  }
  // A catalog debounce below 1 or absent falls back to 15; for example a detail value of 0 gives
  // 15.
  const int debounce = detail->DebounceSeconds && *detail->DebounceSeconds >= 1 ? static_cast<int>(*detail->DebounceSeconds) : 15;
  // Provisional record used only to expand the location template.
  store::MonitoredGame prov;
  prov.GameID = gameID;
  prov.GameName = detail->Name;
  prov.DebounceSeconds = debounce;
  prov.MonitoredLocationID = r.locRef;
  prov.LayoutRef = r.layRef;
  prov.ExpansionOverrides = r.overrides;
  std::string root = r.resolvedPath;
  // A caller-resolved root wins; only when it is empty is the template expanded, and an empty
  // result fails with ErrPathUnresolved.
  if (root.empty()) root = computeMonitoredPath(r.tmpl, detail, prov).Path;
  if (root.empty()) {
    Log().Warn("monitoring: MonitorGame: first-time monitor with unresolved path (path_unresolved)",
               {F("game_id", gameID), F("location_kind", r.locRef.Kind), F("location_id", r.locRef.ID),
                F("location_uuid", r.locRef.UUID)});
    return Fail(ErrPathUnresolved);
  }
  MonitoredGameInput in;
  in.GameID = gameID;
  in.GameName = detail->Name;
  in.DebounceSeconds = debounce;
  in.MonitoredLocationID = r.locRef;
  in.LayoutRef = r.layRef;
  in.Body = r.body;
  in.MonitoredPath = root;
  in.Status = StatusFor(r.layRef);
  in.ExpansionOverrides = r.overrides;
  in.RebuildTrigger = "first_time";
  in.ForceRescan = forceRescan;
  // Walks under the monitoring context when one exists, else under the caller's context.
  in.Walk = walkControl(monitoringContext().value_or(ctx));
  // Lists the root and builds the path states before any table lock is taken.
  auto parts = buildMonitoredGameParts(in);
  if (!parts) return Fail(Errorf("monitoring: MonitorGame: %w", parts.error()));

  auto g = std::make_shared<MonitoredGame>();
  g->gameMeta = parts->GameMeta;
  g->pathStates = parts->PathStates;
  size_t saves = 0;
  for (const auto& ps : g->pathStates) saves += ps->saves.size();
  {
    // The persist lock is held from the snapshot through the save and the skipped-entry cleanup.
    auto persisting = table_.LockPersist();
    std::vector<store::LocalLocation> localsBefore;
    store::ClientStateDocument snap;
    {
      std::unique_lock lock(table_.mu);
      // If another call added the game meanwhile, this one fails and leaves that record in place.
      if (table_.ContainsLocked(gameID)) {
        return Fail(Errorf("%w: concurrent first-time monitor for game_id=%d", ErrConflict, gameID));
      }
      // Kept so a failed save can restore the local locations exactly.
      localsBefore = table_.LocalLocationsLocked();
      if (r.localToAppend) {
        auto locals = localsBefore;
        locals.push_back(*r.localToAppend);
        table_.SetLocalLocationsLocked(std::move(locals));
      }
      table_.PutGameLocked(gameID, g);
      snap = table_.SnapshotDocLocked();
    }
    // Without a store nothing is saved and the commit counts as successful.
    if (Error err = st_ ? table_.SaveDoc(std::move(snap)) : kOk) {
      std::unique_lock lock(table_.mu);
      // Removes the record only if it is still the one inserted here.
      if (table_.FindGameLocked(gameID) == g) table_.EraseGameLocked(gameID);
      table_.SetLocalLocationsLocked(localsBefore);
      return Fail(Errorf("monitoring: MonitorGame: persist: %w", err));
    }
    // The new record is saved: a stored one that waited for its retry is replaced, and the retry
    // stops reading it.
    std::unique_lock lock(table_.mu);
    table_.EraseSkippedLocked(gameID);
    retry_.SkippedGameGone(table_.SkippedCountLocked());
  }
  // The cache entry for a newly created proposal is written only once the record is saved.
  if (r.needsCachePut && !r.body.empty() && st_ && st_->LayoutCache()) {
    st_->LayoutCache()->Put(r.layRef, r.body);
    saveLayoutAndLocationCaches();
  }
  startMonitoringForGame(gameID);
  cache_->addEmpty(gameID);
  const size_t total = table_.GameCount();
  const auto& plan = g->pathStates.front()->layoutPlan;
  Log().Info("monitoring: MonitorGame ok",
             {F("game_id", gameID), F("game_name", detail->Name), F("path", g->gameMeta.MonitoredPath),
              F("saves", saves), F("entries_seen", parts->EntriesSeen), F("total_games", total),
              F("root_is_dir", parts->RootIsDir), F("discover_kind", plan ? plan->Discovery.Kind : ""),
              F("location_kind", r.locRef.Kind), F("layout_kind", r.layRef.Kind), F("first_time", true),
              F("restart_triggered", true)});
  emit({std::string(EventMonitoredGameUpdated), gameID, ""});
  reportWatchGauges();
  return g->gameMeta;
}

// Rebuilds a monitored game only when a ref, path or status changes or a deferred write is
// pending, then restarts its watching. Conflicts with any change made to the record while its root
// was listed.
Result<store::MonitoredGame> Monitoring::monitorGameSubsequent(const Context& ctx, int64_t gameID, SideResults& r,
                                                               const MonitorSpec& spec,
                                                               const openapi::GameDetail* detail) {
  // The game's record as it stands; the rebuild is applied only over this one.
  std::shared_ptr<MonitoredGame> g;
  store::MonitoredGame cur;
  {
    std::shared_lock lock(table_.mu);
    g = table_.FindGameLocked(gameID);
    if (!g) return Fail(ErrNotFound);
    cur = g->gameMeta;
  }
  // Rechecks that the game still points at the local being published, since the earlier check used
  // an older snapshot.
  if (!r.publishLocalUUID.empty() &&
      (cur.MonitoredLocationID.Kind != "local" || cur.MonitoredLocationID.UUID != r.publishLocalUUID)) {
    return Fail(ErrLocationRefMismatch);
  }
  store::MonitoredGame prov = cur;
  prov.MonitoredLocationID = r.locRef;
  prov.LayoutRef = r.layRef;
  // Overrides are replaced only when the spec gave a location side; otherwise the current ones
  // carry over.
  if (spec.Location) prov.ExpansionOverrides = r.overrides;
  // A root the caller resolved on this machine wins over the template's expansion.
  std::string newPath = !r.resolvedPath.empty() ? path::Clean(r.resolvedPath)
                                                : computeMonitoredPath(r.tmpl, detail, prov).Path;
  // An empty expansion keeps the current root.
  if (newPath.empty()) newPath = cur.MonitoredPath;
  const store::LayoutStatus status = StatusFor(r.layRef);
  // Nothing changes and nothing is pending, so the current record is returned with no rebuild or
  // restart.
  if (r.locRef == cur.MonitoredLocationID && r.layRef == cur.LayoutRef && newPath == cur.MonitoredPath &&
      status == cur.Status && !r.localToAppend && !r.cacheEntryPut && !r.needsCachePut) {
    Log().Debug("monitoring: MonitorGame: same-ref no-op", {F("game_id", gameID), F("same_ref_no_op", true)});
    return cur;
  }
  std::string body = r.body;
  // Falls back to the cache entry for the final ref, which is the case when the layout side was
  // omitted or unchanged.
  if (body.empty() && st_ && st_->LayoutCache()) body = st_->LayoutCache()->Get(r.layRef).value_or("");
  if (body.empty()) {
    return Fail(Errorf("%w: cannot recompile plan for layout %s", ErrLayoutCacheMiss, FormatRef(r.layRef)));
  }
  MonitoredGameInput in;
  in.ID = cur.ID;
  in.GameID = gameID;
  in.GameName = cur.GameName;
  in.DebounceSeconds = cur.DebounceSeconds;
  in.MonitoredLocationID = r.locRef;
  in.LayoutRef = r.layRef;
  in.Body = body;
  in.MonitoredPath = newPath;
  in.Status = status;
  in.ExpansionOverrides = prov.ExpansionOverrides;
  // An unchanged layout ref means the rebuild was caused by the location side.
  in.RebuildTrigger = r.layRef == cur.LayoutRef ? "location_change" : "layout_change";
  in.ForceRescan = spec.ForceRescan;
  in.Walk = walkControl(monitoringContext().value_or(ctx));
  // The new root is listed with no lock held: a slow disk holds up neither the table's readers nor
  // the other games' turns.
  auto parts = buildMonitoredGameParts(in);
  if (!parts) return Fail(Errorf("monitoring: MonitorGame: %w", parts.error()));

  // What the user did to the game while its root was listed wins: a stop drops the rebuild, another
  // rebuild that landed first makes this one a conflict.
  std::vector<store::LocalLocation> localsBefore;
  store::MonitoredGame result;
  store::ClientStateDocument snap;
  bool cachePut = false;
  auto persisting = table_.LockPersist();
  {
    std::unique_lock lock(table_.mu);
    auto now = table_.FindGameLocked(gameID);
    if (!now) return Fail(ErrNotFound);
    // A replaced record or any edit to its metadata since the snapshot makes this a conflict.
    if (now != g || g->gameMeta != cur) {
      return Fail(Errorf("%w: concurrent monitor for game_id=%d", ErrConflict, gameID));
    }
    localsBefore = table_.LocalLocationsLocked();
    auto locals = localsBefore;
    // create_local replaces every local location of this game with the new one.
    if (r.localToAppend) {
      std::erase_if(locals, [&](const store::LocalLocation& l) { return l.GameID == gameID; });
      locals.push_back(*r.localToAppend);
    }
    g->gameMeta = parts->GameMeta;
    // Moving off a local location drops that local's entry.
    if (cur.MonitoredLocationID.Kind == "local" && r.locRef.Kind != "local") {
      std::erase_if(locals, [&](const store::LocalLocation& l) {
        return l.ID == "local:" + cur.MonitoredLocationID.UUID && l.GameID == gameID;
      });
    }
    table_.SetLocalLocationsLocked(std::move(locals));
    // The caches are updated in memory under the lock; their save waits until the state save
    // succeeds.
    if (r.needsCachePut && st_ && st_->LayoutCache()) {
      st_->LayoutCache()->Put(r.layRef, r.body);
      cachePut = true;
    }
    if (r.cacheEntryPut && st_ && st_->LocationCache()) {
      st_->LocationCache()->Put(r.locRef, *r.cacheEntryPut);
      cachePut = true;
    }
    result = g->gameMeta;
    snap = table_.SnapshotDocLocked();
  }
  if (Error err = st_ ? table_.SaveDoc(std::move(snap)) : kOk) {
    std::unique_lock lock(table_.mu);
    auto now = table_.FindGameLocked(gameID);
    // Restores only if the record still shows this call's refs and path, so a later change is not
    // overwritten.
    if (now && now->gameMeta.MonitoredLocationID == result.MonitoredLocationID &&
        now->gameMeta.LayoutRef == result.LayoutRef && now->gameMeta.MonitoredPath == result.MonitoredPath) {
      now->gameMeta = cur;
      table_.SetLocalLocationsLocked(localsBefore);
    }
    return Fail(Errorf("monitoring: MonitorGame: persist: %w", err));
  }
  // Released before the cache save and the restart, which do not need it.
  persisting.unlock();
  if (cachePut) saveLayoutAndLocationCaches();
  // Last-check times are kept unless a rescan was forced.
  restartGame(gameID, std::move(parts->PathStates), !spec.ForceRescan);
  // The restart may change state after the save above; a failed catch-up is only logged.
  if (Error err = table_.PersistQuiet()) {
    Log().Warn("monitoring: MonitorGame: post-swap state.json catch-up persist failed; next persist will catch up",
               {Err(err), F("game_id", gameID)});
  }
  emit({std::string(EventMonitoredGameUpdated), gameID, ""});
  Log().Info("monitoring: MonitorGame ok",
             {F("game_id", gameID), F("location_variant", spec.Location ? spec.Location->Variant : ""),
              F("layout_variant", spec.Layout ? spec.Layout->Variant : ""), F("location_kind", result.MonitoredLocationID.Kind),
              F("location_id", result.MonitoredLocationID.ID), F("location_uuid", result.MonitoredLocationID.UUID),
              F("layout_kind", result.LayoutRef.Kind), F("layout_id", result.LayoutRef.ID),
              F("layout_version", result.LayoutRef.Version), F("monitored_path", result.MonitoredPath),
              F("first_time", false), F("restart_triggered", true)});
  return result;
}

// Serialised per game by restartMu. Cancels the old tasks and watches, swaps in newStates carrying
// saved check times and snapshot IDs, then starts monitoring again.
void Monitoring::restartGame(int64_t gameID, std::vector<std::shared_ptr<PathState>> newStates, bool preserve) {
  const std::shared_ptr<MonitoredGame> g = table_.Game(gameID);
  if (!g) {
    Log().Debug("monitoring: restart skipped: game not monitored", {F("game_id", gameID)});
    return;
  }
  std::lock_guard restart(g->restartMu);
  // The game may have been removed or replaced while waiting for restartMu.
  if (table_.Game(gameID) != g) {
    Log().Debug("monitoring: restart skipped: game removed before serialised acquisition", {F("game_id", gameID)});
    return;
  }
  Log().Info("monitoring: restart start", {F("game_id", gameID), F("preserve_last_check_times", preserve)});
  const auto started = std::chrono::steady_clock::now();
  std::map<std::string, Time> times;
  std::map<std::string, std::string> snapshots;
  // Without preserve the new saves start with no last-check time or snapshot ID.
  if (preserve) {
    times = collectLastCheckTimes(gameID);
    snapshots = collectLastSnapshotIDs(gameID);
  }
  {
    // The tasks end first, then the watches go: a watch walk still under way stops with the tasks'
    // context and registers nothing after it ended, so none outlives this removal.
    std::unique_lock lock(table_.mu);
    // Cleared after the call so a later restart does not cancel again.
    if (g->cancel) g->cancel();
    g->cancel = {};
    for (const auto& ps : g->pathStates) {
      if (ps->parentDirCancel) ps->parentDirCancel();
      ps->parentDirCancel = {};
      // The old saves are replaced below; their drivers may still be winding down, so their
      // state machines are left to them.
      for (const auto& [id, se] : ps->saves) se->cancel = {};
    }
    if (watcher_) {
      for (const auto& ps : g->pathStates) {
        // A failed removal is only logged at debug level.
        if (Error err = watcher_->RemoveRoot(gameID, ps->path.ID)) {
          Log().Debug("monitoring: restart: RemoveRoot (idempotent)", {Err(err), F("game_id", gameID), F("path_id", ps->path.ID)});
        }
      }
    }
  }
  // Empty newStates keeps the old path states and just starts them again.
  if (!newStates.empty()) {
    std::unique_lock lock(table_.mu);
    if (table_.FindGameLocked(gameID) == g) {
      for (const auto& ps : newStates) {
        for (const auto& [id, se] : ps->saves) {
          // Carried over by save ID; an empty snapshot ID is not copied.
          if (auto t = times.find(id); t != times.end()) se->lastCheckTime = t->second;
          if (auto s = snapshots.find(id); s != snapshots.end() && !s->second.empty()) se->lastSnapshotID = s->second;
        }
      }
      g->pathStates = std::move(newStates);
    } else {
      Log().Warn("monitoring: restart: game removed during swap window; newPathStates dropped", {F("game_id", gameID)});
    }
  }
  // Runs even when the swap was dropped or skipped.
  startMonitoringForGame(gameID);
  Log().Info("monitoring: restart end", {F("game_id", gameID), F("elapsed", std::chrono::steady_clock::now() - started)});
}

}  // namespace vn::monitoring
