// The engine's start (state, restore recovery, watcher, re-prime from the catalog, tasks and
// workers) and the re-prime of one stored game.
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "monitoring/catalogcache.h"
#include "monitoring/layoutvalidate/validate.h"
#include "monitoring/layoutvalidate/validation_error.h"
#include "monitoring/monitoring.h"
#include "restore/swap.h"

namespace vn::monitoring {
namespace {

const char* kHydrateSkip = "monitoring: catalog refresh: layout cache marshal failed; skip hydrate";

// The user stopped the game, or monitored it anew, while its stored record was being read.
const Error errReprimeSuperseded = Error::New("monitoring: re-prime: game no longer waits for its retry");

struct BuildFailure {
  Error err;
  std::string rootPath;
};

// The save root of a stored game, from its location's template; empty when it has none.
std::string ResolveReprimePath(Monitoring& m, const openapi::GameDetail& detail, const store::MonitoredGame& rec,
                               const std::function<std::pair<std::string, bool>(const store::LocationRef&)>& lookup) {
  (void)m;
  const bool hasLoc = !rec.MonitoredLocationID.Kind.empty();
  const bool hasLayout = !rec.LayoutRef.Kind.empty();
  if (!hasLoc && !hasLayout) return "";
  if (hasLoc != hasLayout) {
    Log().Warn("monitoring: re-prime: asymmetric refs (location vs layout); treating as no-layout-selected",
               {F("game_id", rec.GameID), F("location_kind", rec.MonitoredLocationID.Kind),
                F("layout_kind", rec.LayoutRef.Kind)});
    return "";
  }
  auto [tmpl, found] = lookup(rec.MonitoredLocationID);
  if (!found) {
    Log().Warn("monitoring: re-prime: location template not in cache; skip path resolution",
               {F("game_id", rec.GameID), F("location_kind", rec.MonitoredLocationID.Kind),
                F("location_id", rec.MonitoredLocationID.ID), F("location_uuid", rec.MonitoredLocationID.UUID)});
    return "";
  }
  return computeMonitoredPath(tmpl, &detail, rec).Path;
}

Result<MonitoredGameParts> BuildFromDetail(const MonitoredGameInput& base, const openapi::GameDetail& detail,
                                           size_t index) {
  const openapi::GameSaveLocation* loc = nullptr;
  if (detail.SaveLocations && index < detail.SaveLocations->size()) loc = &(*detail.SaveLocations)[index];
  if (loc == nullptr) {
    return Fail(Errorf("save_layout required for path (no save_location at index %d)", static_cast<int64_t>(index)));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(loc->SaveLayout.empty() ? std::string("null") : loc->SaveLayout.text());
  } catch (const std::exception& e) {
    return Fail(Errorf("monitoring: unmarshal save_layout: %w", Error::New(e.what())));
  }
  if (!doc.is_object()) {
    return Fail(Errorf("monitoring: unmarshal save_layout: %w", Error::New("save layout is not a JSON object")));
  }
  if (Error verr = layoutvalidate::Validate(doc)) return Fail(verr);
  MonitoredGameInput in = base;
  in.Body = doc.dump();
  return buildMonitoredGameParts(in);
}

}  // namespace

// A stored game read from the catalog: what the listing of its root takes.
struct Monitoring::StoredGameRead {
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<MonitoredGame> g;     // the stored record with its root resolved
  std::optional<MonitoredGameInput> in;  // absent: no root to list
  openapi::GameDetail detail;
  bool hydrated = false;  // the caches got entries
};

std::optional<Context> Monitoring::monitoringContext() {
  std::shared_lock lock(table_.mu);
  return monCtx_;
}

Error Monitoring::Start(const Context& ctx) {
  // 1-2. The state document. A document that comes with an error (recovered from its backup, or
  // a cache file that could not be read) is still usable: the start goes on with it.
  store::LoadResult loaded = st_->Load();
  if (!loaded.Doc) return Errorf("monitoring: load state: %w", loaded.Err);
  if (loaded.Err) Log().Warn("monitoring: state loaded with errors; going on", {Err(loaded.Err)});
  const store::ClientStateDocument& doc = *loaded.Doc;

  // 3. Interrupted restores: only what the journal names.
  if (Error err = restore::RecoverAll(restore::JournalPath(st_->StateDir()))) {
    Log().Warn("monitoring: interrupted restore recovery had errors", {Err(err)});
  }

  // 4. The monitoring context and the watcher.
  if (Error err = startRuntime(ctx)) return err;
  auto closeWatcher = [&] {
    std::shared_ptr<monitor::WatcherIface> w;
    CancelFunc cancel;
    {
      std::unique_lock lock(table_.mu);
      w = std::move(watcher_);
      watcher_ = nullptr;
      cancel = std::move(monCancel_);
      monCancel_ = {};
    }
    if (cancel) cancel();
    if (w) IgnoreError(w->Close());  // the watcher is gone either way; nothing is left to undo
  };

  // 5. The re-prime.
  if (Error err = reprimeFromDoc(ctx, doc)) {
    closeWatcher();
    return Errorf("monitoring: re-prime: %w", err);
  }

  // 6. The walker.
  st_->RegisterLastCheckTimesWalker([this] { return walkLastCheckTimes(); });

  // 7. Every game's tasks.
  size_t count;
  Context monCtx;
  {
    std::unique_lock lock(table_.mu);
    monCtx = *monCtx_;
    // A game whose root is listed after this starts its own tasks.
    gameTasksStarted_ = true;
    for (const auto& [id, g] : table_.GamesLocked()) {
      if (g->paused) continue;
      auto [gameCtx, cancel] = WithCancel(monCtx);
      g->cancel = cancel;
      if (Error err = startGameTasksLocked(gameCtx, g)) {
        cancel();
        lock.unlock();
        closeWatcher();
        return Errorf("monitoring: start engine tasks: %w", err);
      }
    }
    count = table_.GamesLocked().size();
  }
  Log().Info("monitoring: started", {F("game_count", count)});

  // 9-10. The workers, then the history of every game.
  runSafe("monitoring-refresh-worker", [this, monCtx] { refresher_.Run(monCtx); });
  runSafe("monitoring-problem-report-worker", [this, monCtx] { problemReporter_.Run(monCtx); });
  enqueueAllMonitoredGamesAsync("cold_start");
  if (table_.SkippedCount() > 0) retry_.Start();
  return kOk;
}

Error Monitoring::reprimeFromDoc(const Context& ctx, const store::ClientStateDocument& doc) {
  const auto started = std::chrono::steady_clock::now();
  std::map<int64_t, std::map<std::string, Time>> lastChecks;
  if (doc.Cache.LastCheckedTimes) {
    for (const auto& t : *doc.Cache.LastCheckedTimes) lastChecks[t.GameID][t.SaveID] = t.LastCheckTime;
  }
  std::vector<store::MonitoredGame> records = doc.MonitoredGames.value_or(std::vector<store::MonitoredGame>{});
  {
    // Every stored game counts as not built until its re-prime succeeds: until then its record and
    // last-check times stay in what the engine persists.
    std::unique_lock lock(table_.mu);
    table_.ClearGamesLocked();
    table_.SetLocalLocationsLocked(doc.LocalLocations.value_or(std::vector<store::LocalLocation>{}));
    table_.ResetSkippedLocked(records, lastChecks);
    gameTasksStarted_ = false;
  }
  retry_.Reset();
  bool hydrated = false;
  Error err;
  // The reads share one budget. Once one finds the backend out of reach (or the budget is spent),
  // the games left are not read now: they stay stored and the retry of skipped games reads them.
  auto [reads, endReads] = WithTimeout(ctx, startReadBudget_, clock_);
  bool reading = true;
  size_t unread = 0;
  // Each game's root is listed on the walker while the next game is read: the roots of the games
  // on a slow disk are listed side by side, and the walks stop once the engine stops.
  Chan<bool> listed(std::max<size_t>(records.size(), 1));
  size_t listing = 0;
  for (const auto& rec : records) {
    if (ctx.Err()) {
      err = ctx.Err();
      break;
    }
    if (!reading || reads.Err()) {
      reading = false;
      unread++;
      continue;
    }
    auto r = readStoredGame(reads, rec, lastChecks[rec.GameID]);
    if (!r) {
      if (Is(r.error(), restapi::ErrOffline)) reading = false;
      continue;
    }
    hydrated |= (*r)->hydrated;
    // The retry of skipped games leaves the game to its listing meanwhile.
    const int64_t id = rec.GameID;
    const bool marked = cache_->markCatalogInflight(id);
    listing++;
    runWalk(id, "monitoring-reprime-list", [this, read = *r, listed, marked, id] {
      bool late = false;
      const bool built = !buildStoredGame(*read, &late);
      if (marked) cache_->resetCatalogInflight(id);
      (void)listed.TrySend(true);  // room for every game
      if (built && late) {
        startBuiltGame(id);
        reportWatchGauges();
      }
    });
  }
  // The start waits for the listings within the reads' budget; one that outlasts it puts its game
  // into the table later and starts it then, as the retry of a skipped game does.
  for (bool waiting = true; waiting && listing > 0;) {
    Select sel;
    sel.Recv(listed, [&](bool) { listing--; });
    sel.Done(reads, [&] { waiting = false; });
    sel.Wait();
  }
  endReads();
  if (unread > 0) {
    Log().Warn("monitoring: re-prime: backend out of reach or too slow; games kept and retried later",
               {F("games", unread)});
  }
  if (listing > 0) {
    Log().Warn("monitoring: re-prime: save roots still being listed; their games start once listed",
               {F("games", listing)});
  }
  if (!err) {
    Log().Info("monitoring: re-prime complete",
               {F("games", records.size()), F("elapsed", std::chrono::steady_clock::now() - started)});
    reportWatchGauges();
  }
  if (hydrated) saveLayoutAndLocationCaches();
  return err;
}

// Reads one stored game from the catalog and resolves its root. Logs a failure; the game then
// stays among the skipped ones.
Result<std::shared_ptr<Monitoring::StoredGameRead>> Monitoring::readStoredGame(
    const Context& ctx, const store::MonitoredGame& stored, const std::map<std::string, Time>& lastChecks) {
  auto read = std::make_shared<StoredGameRead>();
  read->started = std::chrono::steady_clock::now();
  store::MonitoredGame rec = stored;
  const int64_t gameID = rec.GameID;
  if (!client_) return Fail(Errorf("monitoring: get game %d: %w", gameID, Error::New("no backend client")));
  auto detail = client_->GetGame(ctx, gameID);
  retry_.SetBackendOffline(!detail && Is(detail.error(), restapi::ErrOffline));
  if (!detail) {
    Error err = Errorf("monitoring: get game %d: %w", gameID, detail.error());
    Log().Warn("monitoring: re-prime: catalog read failed; game kept and retried later",
               {Err(err), F("game_id", gameID)});
    return Fail(err);
  }
  read->hydrated = HydrateFromDetail(st_.get(), *detail, kHydrateSkip);
  std::string root =
      ResolveReprimePath(*this, *detail, rec, [this](const store::LocationRef& r) { return lookupLocationTemplate(r); });
  if (!root.empty()) {
    root = path::Clean(root);
    rec.MonitoredPath = root;
  }
  Log().Info("monitoring: re-prime start",
             {F("game_id", gameID), F("root_count", root.empty() ? 0 : 1), F("hydrated", read->hydrated)});
  read->g = std::make_shared<MonitoredGame>();
  read->g->gameMeta = rec;
  if (!root.empty()) {
    MonitoredGameInput in;
    in.ID = rec.ID;
    in.GameID = gameID;
    in.GameName = rec.GameName;
    in.DebounceSeconds = rec.DebounceSeconds;
    in.MonitoredLocationID = rec.MonitoredLocationID;
    in.LayoutRef = rec.LayoutRef;
    in.MonitoredPath = root;
    in.Status = rec.Status;
    in.ExpansionOverrides = rec.ExpansionOverrides;
    in.InitialLastCheckTimes = lastChecks;
    in.Walk = walkControl(monitoringContext().value_or(ctx));  // not the reads' budget
    read->in = std::move(in);
  }
  read->detail = std::move(*detail);
  return read;
}

// Lists the root of a game read from the catalog, builds its saves and puts it into the table.
// Logs every failure; an error leaves the game among the skipped ones, or says that it no longer
// is one (stopped or monitored anew meanwhile). `*late` tells whether the engine's start had
// already started the tasks of the games in the table, so that this game's are its caller's.
Error Monitoring::buildStoredGame(StoredGameRead& read, bool* late) {
  const auto& g = read.g;
  const int64_t gameID = g->gameMeta.GameID;
  std::optional<BuildFailure> failed;
  if (read.in) {
    MonitoredGameInput& in = *read.in;
    std::optional<MonitoredGameParts> parts;
    const auto buildStart = std::chrono::steady_clock::now();
    if (auto body = st_->LayoutCache() ? st_->LayoutCache()->Get(in.LayoutRef) : std::nullopt) {
      in.Body = *body;
      auto p = buildMonitoredGameParts(in);
      if (p) {
        parts = std::move(*p);
      } else {
        Log().Warn("monitoring: re-prime: cached layout body failed validate/compile; falling back to API body",
                   {Err(p.error()), F("game_id", gameID), F("layout_kind", in.LayoutRef.Kind),
                    F("layout_id", in.LayoutRef.ID)});
      }
    }
    if (!parts) {
      auto p = BuildFromDetail(in, read.detail, 0);
      if (p) {
        parts = std::move(*p);
      } else {
        failed = BuildFailure{p.error(), in.MonitoredPath};
      }
    }
    metrics_.RecordCompileInitDuration(std::chrono::steady_clock::now() - buildStart);
    if (parts) {
      g->gameMeta = parts->GameMeta;
      g->pathStates = parts->PathStates;
    }
  }
  if (failed) {
    std::string code, vpath;
    if (const auto* v = As<layoutvalidate::ValidationError>(failed->err)) {
      code = v->Code;
      vpath = v->Path;
    }
    Log().Warn("monitoring: definition-load validation failure; skip game",
               {Err(failed->err), F("code", code), F("path", vpath), F("game_id", gameID),
                F("root_path", failed->rootPath)});
    return failed->err;
  }
  {
    // The read takes a while: what the user did to the game meanwhile wins over the stored record.
    std::unique_lock lock(table_.mu);
    if (!table_.IsSkippedLocked(gameID) || table_.ContainsLocked(gameID)) {
      lock.unlock();
      Log().Info("monitoring: re-prime: game stopped or monitored anew meanwhile; read dropped",
                 {F("game_id", gameID)});
      return errReprimeSuperseded;
    }
    table_.PutGameLocked(gameID, g);
    table_.EraseSkippedLocked(gameID);
    if (late != nullptr) *late = gameTasksStarted_;
  }
  cache_->addEmpty(gameID);
  Log().Info("monitoring: re-prime end", {F("game_id", gameID), F("root_count", g->pathStates.size()),
                                          F("elapsed", std::chrono::steady_clock::now() - read.started)});
  return kOk;
}

// Reads and builds one stored game and puts it into the table. The value says whether the caches
// got entries.
Result<bool> Monitoring::reprimeGame(const Context& ctx, const store::MonitoredGame& stored,
                                     const std::map<std::string, Time>& lastChecks) {
  auto read = readStoredGame(ctx, stored, lastChecks);
  if (!read) return Fail(read.error());
  if (Error err = buildStoredGame(**read, nullptr)) return Fail(err);
  return (*read)->hydrated;
}

void Monitoring::startBuiltGame(int64_t gameID) {
  startMonitoringForGame(gameID);
  IgnoreError(table_.Persist());  // logged there; the next change writes the state again
  emit({std::string(EventMonitoredGameUpdated), gameID, ""});
  EnqueueRefresh(gameID, "cold_start");
}

Error Monitoring::retrySkippedGames(const Context& ctx, bool* answered) {
  const auto skipped = table_.SkippedGames();
  bool hydrated = false;
  for (const auto& [id, stored] : skipped) {
    if (ctx.Err()) return ctx.Err();
    // One catalog read of a game at a time: a batch and the retry may both come here.
    if (!cache_->markCatalogInflight(id)) continue;
    auto r = reprimeGame(ctx, stored.record, stored.last_checks);
    cache_->resetCatalogInflight(id);
    const bool offline = !r && Is(r.error(), restapi::ErrOffline);
    if (answered != nullptr && !offline) *answered = true;
    if (offline) break;  // the others wait for the backend too
    if (!r) {
      if (Is(r.error(), restapi::ErrAuthRequired)) return r.error();
      continue;
    }
    hydrated |= *r;
    startBuiltGame(id);
  }
  if (hydrated) saveLayoutAndLocationCaches();
  reportWatchGauges();
  return kOk;
}

void Monitoring::saveLayoutAndLocationCaches() {
  if (!st_) return;
  if (auto* c = st_->LayoutCache()) {
    if (Error err = c->Save()) Log().Warn("monitoring: catalog refresh: layout cache save failed", {Err(err)});
  }
  if (auto* c = st_->LocationCache()) {
    if (Error err = c->Save()) Log().Warn("monitoring: catalog refresh: location cache save failed", {Err(err)});
  }
}

std::pair<std::string, bool> Monitoring::lookupLocationTemplate(const store::LocationRef& ref) {
  if (ref.Kind == "local") {
    if (auto l = table_.FindLocalLocation("local:" + ref.UUID)) return {TemplateOf(l->Path), true};
    return {"", false};
  }
  if (ref.Kind == "canonical" || ref.Kind == "proposal") {
    if (!st_ || !st_->LocationCache()) return {"", false};
    if (auto e = st_->LocationCache()->Get(ref)) return {TemplateOf(e->Path), true};
  }
  return {"", false};
}

}  // namespace vn::monitoring
