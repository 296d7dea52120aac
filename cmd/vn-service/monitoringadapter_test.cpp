/*
 * Tests the monitoring adapter in two layers. The free conversion and error-mapping functions are
 * checked directly against protocol messages built by hand. The adapter's RPC methods are driven
 * over a real engine wired to a fake backend, a fresh store in a temporary directory, a shared
 * history cache and a refresh channel that no worker drains. Tests seed the cache and read the
 * queued refresh requests themselves, so they see exactly what the adapter enriches or enqueues. A
 * separate engine fixture checks the restore hooks' per-save root health.
 */
#include "monitoringadapter.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/testutil.h"
#include "fakebackend/fake_backend.h"
#include "monitoring/engine_fixture.h"
#include "monitoring/layoutvalidate/validation_error.h"
#include "monitoring/spec.h"
#include "rpc/errors.h"
#include "store/location_cache.h"
#include "store/layout_cache.h"

namespace vn::service {
namespace {

using monitoring::testing::NullWatcher;
using monitoring::testing::StartOneGameBackend;

// Tests use kGame + 1 as a game the engine does not monitor.
constexpr int64_t kGame = 30;  // in the fake catalog

// rpc::FindCoded searches the whole chain, so a wrapped coded error still yields its code. An
// uncoded error or success gives ERROR_CODE_UNSPECIFIED, which tests use to mean "not coded at
// all".
pb::ErrorCode CodeOf(const Error& err) {
  auto coded = rpc::FindCoded(err);
  return coded ? coded->code : pb::ERROR_CODE_UNSPECIFIED;
}

// Keeps list order and duplicate keys, so a single EXPECT_EQ checks both which pairs survived and
// their order.
std::vector<std::pair<std::string, std::string>> Pairs(
    const google::protobuf::RepeatedPtrField<pb::ExpansionOverride>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& o : list) out.emplace_back(o.key(), o.value());
  return out;
}

void AddOverride(pb::MonitorLocationSpec* loc, const std::string& key, const std::string& value) {
  auto* o = loc->add_expansion_overrides();
  o->set_key(key);
  o->set_value(value);
}

// (a, x), (b, ), (a, y), ( , z): only (a, x) and (a, y) are complete.
void AddSampleOverrides(pb::MonitorLocationSpec* loc) {
  AddOverride(loc, "a", "x");
  AddOverride(loc, "b", "");
  AddOverride(loc, "a", "y");
  AddOverride(loc, "", "z");
}

// Builds a history entry of kGame. With no completed time, completed_at stays unset; the
// enrichment test below shows such an entry is neither counted nor enough on its own to list a
// save.
monitoring::HistoryEntryPtr Entry(int64_t id, const std::string& save, const std::string& name,
                                  std::optional<int64_t> completed) {
  auto e = std::make_shared<pb::SaveHistoryEntry>();
  e->set_history_id(id);
  e->set_game_id(kGame);
  e->set_save_id(save);
  e->set_save_name(name);
  if (completed) e->mutable_completed_at()->set_seconds(*completed);
  return e;
}

// ---- conversions ----

TEST(MonitorSpecFromProto, RefusesMissingPartsWithCodedTexts) {
  // Each case carries its conversion as a closure, so the whole-spec converter and both sub-spec
  // converters, including their null inputs, share one loop.
  struct Case {
    const char* name;
    std::function<Error()> convert;
    const char* want;
  };
  // Each message is present but lacks what the converter needs: a location with only resolved_path
  // and no variant, an empty layout, a create_local with a platform but no path, and a path
  // message with no member set.
  pb::MonitorSpec noLocationVariant;
  noLocationVariant.mutable_location()->set_resolved_path("/x");
  pb::MonitorSpec noLayoutVariant;
  noLayoutVariant.mutable_layout();
  pb::MonitorSpec noPath;
  noPath.mutable_location()->mutable_create_local()->add_platform("linux");
  pb::MonitorSpec emptyPath;
  emptyPath.mutable_location()->mutable_create_local()->mutable_path();
  // The inner lambda captures the spec by reference. The specs above live until the test ends, so
  // they outlive the cases vector.
  auto spec = [](const pb::MonitorSpec& s) { return [&s] { return monitorSpecFromProto(&s).error(); }; };
  std::vector<Case> cases = {
      {"location without variant", spec(noLocationVariant), "location.variant must be set"},
      {"layout without variant", spec(noLayoutVariant), "layout.variant must be set"},
      {"create_local without path", spec(noPath), "path: SLOC001 path is required"},
      {"create_local with empty path", spec(emptyPath),
       "path: SLOC001 path must set exactly one of file, dir, files, dirs"},
      {"no location message", [] { return monitorLocationSpecFromProto(nullptr).error(); }, "location spec is nil"},
      {"no layout message", [] { return monitorLayoutSpecFromProto(nullptr).error(); }, "layout spec is nil"},
  };
  // Texts are compared whole, so a changed prefix or field name fails here. Every refusal must
  // also carry INVALID_ARGUMENT.
  for (const auto& c : cases) {
    Error err = c.convert();
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(CodeOf(err), pb::ERROR_CODE_INVALID_ARGUMENT) << c.name;
  }
}

TEST(MonitorSpecFromProto, SidesFollowThePresentMessages) {
  // A null spec is not an error: it gives a spec with neither side that still forces a rescan.
  auto absent = monitorSpecFromProto(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->Location);
  EXPECT_FALSE(absent->Layout);
  EXPECT_TRUE(absent->ForceRescan);

  // The proposal sets a fork layout id but no version, so ForkedFromLayoutVersion must stay unset
  // rather than default to zero.
  pb::MonitorSpec layoutOnly;
  auto* proposal = layoutOnly.mutable_layout()->mutable_create_proposal();
  proposal->set_name("mine");
  proposal->set_body(R"({"discover":"singleton"})");
  proposal->set_forked_from_layout_id(400);
  auto got = monitorSpecFromProto(&layoutOnly);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->Location);
  EXPECT_TRUE(got->ForceRescan);
  ASSERT_TRUE(got->Layout);
  EXPECT_EQ(got->Layout->Variant, "create_proposal");
  ASSERT_TRUE(got->Layout->CreateProposal);
  EXPECT_EQ(got->Layout->CreateProposal->Body, R"({"discover":"singleton"})");
  EXPECT_EQ(got->Layout->CreateProposal->ForkedFromLayoutID, 400);
  EXPECT_FALSE(got->Layout->CreateProposal->ForkedFromLayoutVersion);

  // A create_local with a files pattern and the sample overrides. resolved_path is not set, so it
  // converts to an empty string.
  pb::MonitorSpec local;
  auto* loc = local.mutable_location();
  loc->mutable_create_local()->mutable_path()->set_files("*.sav");
  AddSampleOverrides(loc);
  got = monitorSpecFromProto(&local);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->Location && got->Location->CreateLocal);
  EXPECT_EQ(got->Location->ResolvedPath, "");
  EXPECT_EQ(got->Location->ExpansionOverrides, (std::map<std::string, std::vector<std::string>>{{"a", {"x", "y"}}}));
  // A pattern travels as a JSON text and comes back as the pattern.
  const auto& path = got->Location->CreateLocal->Path;
  ASSERT_TRUE(path.Files);
  // Raw keeps the JSON quotes around the pattern; pathToProto must decode them to give back the
  // bare "*.sav".
  EXPECT_EQ(path.Files->Raw(), "\"*.sav\"");
  auto back = pathToProto(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files(), "*.sav");
}

TEST(PathToProto, FirstNonEmptyMemberWins) {
  // File is present but empty, so it is skipped and Dir, next in order, is answered.
  openapi::GameSaveLocationPath emptyFile;
  emptyFile.File = "";
  emptyFile.Dir = "/saves";
  EXPECT_EQ(pathToProto(emptyFile)->dir(), "/saves");

  openapi::GameSaveLocationPath matcher;  // a pattern object has no protocol form
  matcher.Dirs.emplace();
  matcher.Dirs->UnmarshalJSON(R"({"include":"Slot*"})");
  // Neither a pattern object nor an all-empty path has a protocol form, so callers of pathToProto
  // must handle an absent result.
  EXPECT_FALSE(pathToProto(matcher));
  EXPECT_FALSE(pathToProto(openapi::GameSaveLocationPath{}));
}

// Worked case: "B" comes before "b" because the uppercase byte is lower. The empty key with "lost"
// is dropped, and "a" with no values adds nothing. The empty value between "2" and "1" is skipped
// while those two keep their stored order.
TEST(ExpansionOverridesToProto, KeysInByteOrderEmptiesSkipped) {
  google::protobuf::RepeatedPtrField<pb::ExpansionOverride> out;
  expansionOverridesToProto(std::map<std::string, std::vector<std::string>>{
                                {"b", {"2", "", "1"}}, {"B", {"up"}}, {"", {"lost"}}, {"a", {}}},
                            &out);
  EXPECT_EQ(Pairs(out), (std::vector<std::pair<std::string, std::string>>{{"B", "up"}, {"b", "2"}, {"b", "1"}}));
}

TEST(MapMonitoringError, CodesFollowTheTableWithTheWholeText) {
  struct Case {
    Error err;
    pb::ErrorCode code;
  };
  // Sentinels are found through %w wrapping, so a prefix such as "create proposal: " never changes
  // the code.
  std::vector<Case> cases = {
      {Errorf("monitoring: PauseGame 9: %w", monitoring::ErrNotFound), pb::ERROR_CODE_NOT_FOUND},
      {monitoring::ErrNotMonitored, pb::ERROR_CODE_INVALID_ARGUMENT},
      {monitoring::ErrCatalogGameNotMonitored, pb::ERROR_CODE_NOT_FOUND},
      {Errorf("%w: location.use is nil", monitoring::ErrMonitorSpecInvalid), pb::ERROR_CODE_INVALID_ARGUMENT},
      {monitoring::ErrSaveLayoutUnlocatable, pb::ERROR_CODE_FAILED_PRECONDITION},
      {Errorf("create proposal: %w", restapi::ErrInvalidArgument), pb::ERROR_CODE_INVALID_ARGUMENT},
      {monitoring::ErrBusy, pb::ERROR_CODE_BUSY},
      {Errorf("x: %w", monitoring::ErrOffline), pb::ERROR_CODE_OFFLINE},
      {Errorf("fetch: %w", restapi::ErrAuthRequired), pb::ERROR_CODE_AUTH_REQUIRED},
      // Not in the table: the backend client's own offline kind and anything else.
      {Errorf("%w: connection refused", restapi::ErrOffline), pb::ERROR_CODE_INTERNAL},
      {Error::New("disk full"), pb::ERROR_CODE_INTERNAL},
  };
  // The mapped error must keep the original's whole text. The gRPC status built from it must carry
  // the status that matches the code and that same text.
  for (const auto& c : cases) {
    Error mapped = mapMonitoringError(c.err);
    EXPECT_EQ(CodeOf(mapped), c.code) << c.err.Text();
    EXPECT_EQ(mapped.Text(), c.err.Text());
    // A coded error hides its cause: the server answers by its code alone.
    grpc::Status st = rpc::MapError(mapped);
    EXPECT_EQ(st.error_code(), rpc::GrpcCodeFor(c.code)) << c.err.Text();
    EXPECT_EQ(st.error_message(), c.err.Text());
  }
  EXPECT_FALSE(mapMonitoringError(kOk));
}

TEST(MapMonitoringError, LayoutValidationFaultPassesUnchanged) {
  // The validation fault is wrapped once more before mapping, to show that it is found anywhere in
  // the chain.
  Error fault = layoutvalidate::NewError(layoutvalidate::kCodeUnknownKey, "$.discover", "unknown key");
  Error wrapped = Errorf("monitoring: create proposal: %w", fault);
  Error mapped = mapMonitoringError(wrapped);
  // SameAs means the very error comes back, not a recoded copy.
  EXPECT_TRUE(mapped.SameAs(wrapped));
  // The wrapper's prefix is gone from the status message: the server answers with the fault's own
  // text and INVALID_ARGUMENT.
  grpc::Status st = rpc::MapError(mapped);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), fault.Text());
}

// ---- the adapter over a real engine and the fake backend ----

class MonitoringAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "saves";
    std::shared_ptr<restapi::ClientIface> client;
    // A fatal assertion inside a helper only returns from that helper. ASSERT_NO_FATAL_FAILURE
    // stops SetUp from going on without a backend or client.
    ASSERT_NO_FATAL_FAILURE(StartOneGameBackend(kGame, root_, &backend_, &client));
    auto st = store::Open(dir_ / "state");
    ASSERT_TRUE(st);
    store_ = *st;

    monitoring::Monitoring::Deps deps;
    deps.st = store_;
    deps.client = client;
    deps.cache = cache_;
    deps.refreshReqs = refreshes_;  // no refresh worker runs: the tests read what is queued
    // Every watcher the engine asks for is a NullWatcher.
    deps.watcherFactory = [](const Context&) -> Result<std::shared_ptr<monitor::WatcherIface>> {
      return std::make_shared<NullWatcher>();
    };
    deps.clock = &clock_;
    deps.uploads = &uploads_;
    m_ = std::make_unique<monitoring::Monitoring>(std::move(deps));
    // startRuntime returns an Error that is false on success. The adapter is built only after the
    // runtime is up, with no state directory.
    ASSERT_FALSE(m_->startRuntime(Background()));
    adapter_ = std::make_unique<MonitoringAdapter>(*m_);
  }

  void TearDown() override {
    // m_ is null when SetUp stopped before building the engine, hence the check.
    if (m_) m_->Stop();
    backend_->Stop();
  }

  // A request that uses catalog entries: location 300 and layout 400 at version 3, both canonical.
  // The first fixture test expects layout 400 to give the body {"discover":"singleton"}.
  static pb::MonitorGameRequest UseCatalog() {
    pb::MonitorGameRequest req;
    req.set_game_id(kGame);
    auto* loc = req.mutable_spec()->mutable_location()->mutable_use();
    loc->set_kind("canonical");
    loc->set_id(300);
    auto* layout = req.mutable_spec()->mutable_layout()->mutable_use();
    layout->set_kind("canonical");
    layout->set_id(400);
    layout->set_version(3);
    return req;
  }

  // The triggers of the history refreshes queued for `game` so far.
  std::vector<std::string> QueuedHistoryRefreshes(int64_t game) {
    while (auto r = refreshes_.TryRecv()) queued_.push_back(*r);
    std::vector<std::string> out;
    for (const auto& r : queued_) {
      if (r.kind == monitoring::kRefreshSaveHistory && r.gameID == game) out.push_back(r.trigger);
    }
    return out;
  }

  testutil::TempDir dir_{"vn-monitoring-adapter"};
  std::string root_;
  std::unique_ptr<fakebackend::FakeBackend> backend_;
  std::shared_ptr<store::StoreIface> store_;
  // The engine and the test share this cache, so tests can replace a game's entries directly.
  std::shared_ptr<monitoring::HistoryCache> cache_ = std::make_shared<monitoring::HistoryCache>();
  // Buffered for 64 requests. Nothing reads it but QueuedHistoryRefreshes.
  Chan<monitoring::RefreshReq> refreshes_{64};
  std::vector<monitoring::RefreshReq> queued_;
  FakeClock clock_;
  snapshot::UploadLedger uploads_;
  // Members are destroyed in reverse order. adapter_ goes before m_, and the engine goes before
  // the store, cache, channel, clock and ledger it was given, so these two stay last.
  std::unique_ptr<monitoring::Monitoring> m_;
  std::unique_ptr<MonitoringAdapter> adapter_;
};

TEST_F(MonitoringAdapterTest, MonitorGameAnswersTheStoredState) {
  auto canonical = adapter_->MonitorGame(Background(), UseCatalog());
  ASSERT_TRUE(canonical) << canonical.error().Text();
  const auto& s = canonical->state();
  EXPECT_EQ(s.game_id(), kGame);
  EXPECT_EQ(s.layout_source(), "canonical");
  EXPECT_EQ(s.layout_id(), 400);
  EXPECT_EQ(s.layout_version(), 3);
  EXPECT_EQ(s.location_kind(), "canonical");
  EXPECT_EQ(s.location_id(), 300);
  // The catalog's location resolves to the fake backend's save root.
  EXPECT_EQ(s.monitored_path(), root_);
  EXPECT_EQ(s.status(), pb::LAYOUT_STATUS_TRACKING);
  EXPECT_EQ(s.body(), R"({"discover":"singleton"})");
  // A canonical location shows none of the location's own details, though the catalog's entry
  // for it is cached.
  ASSERT_TRUE(store_->LocationCache()->Get({"canonical", 300, ""}));
  EXPECT_FALSE(s.has_path());
  EXPECT_EQ(s.platform_size(), 0);
  EXPECT_EQ(s.debounce_seconds(), 0);
  EXPECT_EQ(s.compatible_layout_ids_size(), 0);

  // A new local location with overrides, some of them incomplete.
  pb::MonitorGameRequest req;
  req.set_game_id(kGame);
  auto* loc = req.mutable_spec()->mutable_location();
  auto* local = loc->mutable_create_local();
  local->mutable_path()->set_dir(root_);
  local->add_platform("linux");
  local->set_debounce_seconds(5);
  local->add_compatible_layout_ids(400);
  AddSampleOverrides(loc);
  auto got = adapter_->MonitorGame(Background(), req);
  ASSERT_TRUE(got) << got.error().Text();

  // Read back through GetLayoutState so the loop checks both the MonitorGame answer and the stored
  // state.
  auto state = adapter_->GetLayoutState(Background(), [] {
    pb::GetLayoutStateRequest r;
    r.set_game_id(kGame);
    return r;
  }());
  ASSERT_TRUE(state) << state.error().Text();
  for (const auto* st : {&got->state(), &state->state()}) {
    EXPECT_EQ(st->location_kind(), "local");
    // A local location is referred to by a generated uuid rather than an id.
    EXPECT_FALSE(st->location_uuid().empty());
    EXPECT_EQ(st->path().dir(), root_);
    EXPECT_EQ(std::vector<std::string>(st->platform().begin(), st->platform().end()),
              std::vector<std::string>{"linux"});
    EXPECT_EQ(st->debounce_seconds(), 5);
    EXPECT_EQ(std::vector<int64_t>(st->compatible_layout_ids().begin(), st->compatible_layout_ids().end()),
              std::vector<int64_t>{400});
    // Of the four sample overrides, only the two complete pairs of key "a" remain, in the order
    // sent.
    EXPECT_EQ(Pairs(st->expansion_overrides()),
              (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"a", "y"}}));
  }
}

TEST_F(MonitoringAdapterTest, RefusedSpecsNeverReachTheEngine) {
  pb::MonitorGameRequest req;
  req.set_game_id(kGame);
  req.mutable_spec()->mutable_location()->set_resolved_path(root_);
  auto got = adapter_->MonitorGame(Background(), req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "location.variant must be set");
  EXPECT_EQ(CodeOf(got.error()), pb::ERROR_CODE_INVALID_ARGUMENT);
  // No request reached the fake backend, so the refusal happened in the conversion, before the
  // engine ran.
  EXPECT_TRUE(backend_->Requests().empty());

  // The engine's own refusal comes back coded.
  auto state = adapter_->GetLayoutState(Background(), pb::GetLayoutStateRequest{});
  ASSERT_FALSE(state);
  EXPECT_EQ(CodeOf(state.error()), pb::ERROR_CODE_NOT_FOUND);
  EXPECT_EQ(state.error().Text(), "monitoring: game or save not found");
}

TEST(MonitoredGameToStateProto, LocationDetailsByKind) {
  // An engine with only a store and no runtime is enough, because the state conversion reads the
  // store's caches and the engine's local locations.
  testutil::TempDir dir{"vn-monitoring-adapter-state"};
  auto st = store::Open(dir / "state");
  ASSERT_TRUE(st);
  monitoring::Monitoring::Deps deps;
  deps.st = *st;
  monitoring::Monitoring m(std::move(deps));
  store::LocationCacheEntry entry;
  entry.Path.File = "/saves/one.sav";
  entry.Platform = std::vector<std::string>{"linux", "windows"};
  entry.DebounceSeconds = 9;
  entry.CompatibleLayoutIDs = std::vector<int64_t>{4, 5};
  (*st)->LocationCache()->Put({"proposal", 55, ""}, entry);
  (*st)->LayoutCache()->Put({"proposal", 77, 1}, R"({"discover":"singleton"})");

  // A null record gives a message with no field set, so its encoded size is zero.
  EXPECT_EQ(monitoredGameToStateProto(m, nullptr).ByteSizeLong(), 0u);

  store::MonitoredGame rec;
  rec.GameID = 8;
  rec.MonitoredLocationID = {"proposal", 55, ""};
  rec.LayoutRef = {"proposal", 77, 4};  // the cache keeps one body whatever the version
  rec.Status = "local_custom";
  auto s = monitoredGameToStateProto(m, &rec);
  EXPECT_EQ(s.status(), pb::LAYOUT_STATUS_LOCAL_CUSTOM);
  EXPECT_EQ(s.body(), R"({"discover":"singleton"})");
  EXPECT_EQ(s.path().file(), "/saves/one.sav");
  EXPECT_EQ(s.platform_size(), 2);
  EXPECT_EQ(s.debounce_seconds(), 9);
  EXPECT_EQ(s.compatible_layout_ids_size(), 2);

  // Nothing cached for the references, and an unknown local location: no details, no body.
  for (store::LocationRef loc : {store::LocationRef{"proposal", 56, ""}, store::LocationRef{"local", 0, "u-1"}}) {
    rec.MonitoredLocationID = loc;
    rec.LayoutRef = {"proposal", 78, 1};
    auto none = monitoredGameToStateProto(m, &rec);
    EXPECT_FALSE(none.has_path()) << loc.Kind;
    EXPECT_EQ(none.platform_size(), 0) << loc.Kind;
    EXPECT_EQ(none.body(), "") << loc.Kind;
    // The record's uuid is copied whether or not the location is found.
    EXPECT_EQ(none.location_uuid(), loc.UUID);
  }
}

TEST_F(MonitoringAdapterTest, GamesListCloudOnlySavesFromTheCachedHistory) {
  ASSERT_TRUE(adapter_->MonitorGame(Background(), UseCatalog()));
  auto view = m_->GameView(kGame);
  ASSERT_TRUE(view && view->Saves.size() == 1);
  const std::string local = view->Saves[0].SaveID;
  // Worked case. The local save has completed entries 1 and 3, so it counts 2. "gone" has 2 and 4
  // completed, the latter at 400, and 5 unfinished, so it counts 2 and is named from entry 4.
  // "early" has one entry at 50. "pending" has only an unfinished entry, so it is not listed.
  cache_->replace(kGame, {
                             Entry(1, local, "Here", 100),
                             Entry(2, "gone", "Old name", 150),
                             Entry(3, local, "Here", 200),
                             Entry(4, "gone", "Latest name", 400),
                             Entry(5, "gone", "Unfinished", std::nullopt),
                             Entry(6, "early", "Alpha", 50),
                             Entry(7, "pending", "Never done", std::nullopt),
                         });

  auto listed = adapter_->ListMonitoredGames(Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  auto one = adapter_->GetMonitoredGame(Background(), kGame);
  ASSERT_TRUE(one) << one.error().Text();
  // The list and the single lookup must agree, as both go through the same enrichment.
  for (const pb::MonitoredGame* g : {&(*listed)[0], &*one}) {
    EXPECT_EQ(g->game_name(), "Farm");
    EXPECT_EQ(g->monitoring_state(), pb::MONITORING_STATE_ACTIVE);
    EXPECT_EQ(g->root_health(), pb::ROOT_HEALTH_OK);
    EXPECT_EQ(g->monitored_location(), root_);
    ASSERT_EQ(g->saves_size(), 3);
    EXPECT_EQ(g->saves(0).save_id(), local);
    EXPECT_TRUE(g->saves(0).is_monitored());
    EXPECT_EQ(g->saves(0).monitored_location(), view->Saves[0].Path);
    EXPECT_FALSE(view->Saves[0].Path.empty());
    EXPECT_EQ(g->saves(0).snapshot_count(), 2);
    // Cloud-only saves follow, by name; the unfinished-only save is not listed.
    EXPECT_EQ(g->saves(1).save_id(), "early");
    EXPECT_EQ(g->saves(2).save_id(), "gone");
    EXPECT_EQ(g->saves(2).save_name(), "Latest name");
    EXPECT_FALSE(g->saves(2).is_monitored());
    EXPECT_EQ(g->saves(2).monitored_location(), "");
    EXPECT_EQ(g->saves(2).snapshot_count(), 2);
    EXPECT_EQ(g->saves(2).last_snapshot_at().seconds(), 400);
    // Totals: 3 saves, 2 + 2 + 1 = 5 snapshots, and last activity is the latest completed time,
    // 400.
    EXPECT_EQ(g->save_count(), 3);
    EXPECT_EQ(g->snapshot_count(), 5);
    EXPECT_EQ(g->last_activity_at().seconds(), 400);
    EXPECT_EQ(g->debounce_seconds(), 0);
  }

  pb::ListSaveHistoryRequest req;
  req.set_game_id(kGame);
  req.set_save_id("gone");
  // Answered from the cache alone. Entries are in id order and include the unfinished entry 5,
  // which the counts above left out.
  auto history = adapter_->ListSaveHistory(Background(), req);
  ASSERT_TRUE(history);
  std::vector<int64_t> ids;
  for (const auto& e : history->entries()) ids.push_back(e.history_id());
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 4, 5}));
}

TEST_F(MonitoringAdapterTest, PauseAndResumeAnswerTheGame) {
  ASSERT_TRUE(adapter_->MonitorGame(Background(), UseCatalog()));
  pb::PauseGameRequest pause;
  pause.set_game_id(kGame);
  auto paused = adapter_->PauseGame(Background(), pause);
  ASSERT_TRUE(paused) << paused.error().Text();
  EXPECT_EQ(paused->monitoring_state(), pb::MONITORING_STATE_PAUSED);
  pb::ResumeGameRequest resume;
  resume.set_game_id(kGame);
  auto resumed = adapter_->ResumeGame(Background(), resume);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->monitoring_state(), pb::MONITORING_STATE_ACTIVE);

  // An unmonitored game must fail with some coded error; which code it gets is not checked here.
  pause.set_game_id(kGame + 1);
  auto missing = adapter_->PauseGame(Background(), pause);
  ASSERT_FALSE(missing);
  EXPECT_NE(CodeOf(missing.error()), pb::ERROR_CODE_UNSPECIFIED);
}

TEST_F(MonitoringAdapterTest, RefreshesCarryTheirTriggers) {
  ASSERT_TRUE(adapter_->MonitorGame(Background(), UseCatalog()));
  // Drains and discards what MonitorGame queued, so later checks see only the refreshes caused
  // below.
  QueuedHistoryRefreshes(kGame);
  queued_.clear();
  cache_->resetInflight(kGame);  // no worker takes the first-time refresh
  cache_->replace(kGame, {Entry(7, "s", "S", 100)});

  // The bridge's refresh carries the trigger "snapshot_complete".
  adapter_->EnqueueSaveHistoryRefresh(Background(), kGame);
  EXPECT_EQ(QueuedHistoryRefreshes(kGame), std::vector<std::string>{"snapshot_complete"});
  // Cleared again because nothing takes the refresh just queued, so the deletes below can queue
  // their own.
  cache_->resetInflight(kGame);
  queued_.clear();

  // A deleted item of a cached game refreshes that game; an unknown item refreshes nothing.
  backend_->AddFaults("DELETE", "/api/v1/save-history/7", {fakebackend::Fault::Status(204, "")});
  backend_->AddFaults("DELETE", "/api/v1/save-history/8", {fakebackend::Fault::Status(204, "")});
  pb::DeleteSaveHistoryItemRequest del;
  del.set_history_id(8);
  // History id 8 is not in the cache, so no game is known to refresh.
  ASSERT_TRUE(adapter_->DeleteSaveHistoryItem(Background(), del));
  EXPECT_TRUE(QueuedHistoryRefreshes(kGame).empty());
  del.set_history_id(7);
  ASSERT_TRUE(adapter_->DeleteSaveHistoryItem(Background(), del));
  EXPECT_EQ(QueuedHistoryRefreshes(kGame), std::vector<std::string>{"delete"});

  pb::RefreshSaveHistoryRequest refresh;
  // The same unknown game is coded differently by the two calls. The history refresh fails as not
  // monitored (INVALID_ARGUMENT), while the catalog refresh fails as a catalog game not monitored
  // (NOT_FOUND).
  refresh.set_game_id(kGame + 1);
  auto refused = adapter_->RefreshSaveHistory(Background(), refresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), pb::ERROR_CODE_INVALID_ARGUMENT);
  Error catalog = adapter_->RefreshCatalog(Background(), kGame + 1);
  EXPECT_EQ(CodeOf(catalog), pb::ERROR_CODE_NOT_FOUND);
  EXPECT_EQ(catalog.Text(), "monitoring: catalog refresh: game not monitored");
}

// Once the entry that stored a save's last snapshot is deleted, that snapshot no longer counts as
// stored (for the engine nor for the uploads it knows of), so a capture of the same content is
// uploaded again; another completed entry of the save with that snapshot still counts.
TEST_F(MonitoringAdapterTest, ADeletedEntrysSnapshotNoLongerCountsAsStored) {
  ASSERT_TRUE(adapter_->MonitorGame(Background(), UseCatalog()));
  ASSERT_TRUE(m_->findSave(kGame, "main"));
  // Builds a "main" save entry with the given snapshot and status, on top of Entry's fields.
  auto entry = [](int64_t id, const std::string& snapshot, pb::HistoryEntryStatus status) {
    auto e = std::make_shared<pb::SaveHistoryEntry>(*Entry(id, "main", "Main", 100));
    e->set_snapshot_id(snapshot);
    e->set_status(status);
    return monitoring::HistoryEntryPtr(e);
  };
  constexpr auto kDone = pb::HISTORY_ENTRY_STATUS_COMPLETED;
  constexpr auto kPending = pb::HISTORY_ENTRY_STATUS_PENDING;
  struct Case {
    const char* name;
    std::vector<monitoring::HistoryEntryPtr> cached;
    int64_t deleted;
    bool forgotten;
  };
  // Only the first two cases lose "a": a pending entry of the same snapshot does not keep it
  // stored, while a second completed entry does. Deleting an entry of other content or an id the
  // cache lacks leaves "a" stored.
  const std::vector<Case> cases = {
      {"the only entry", {entry(7, "a", kDone)}, 7, true},
      {"beside a pending try of it", {entry(7, "a", kDone), entry(8, "a", kPending)}, 7, true},
      {"stored under another entry too", {entry(7, "a", kDone), entry(9, "a", kDone)}, 7, false},
      {"an entry of older content", {entry(6, "old", kDone), entry(7, "a", kDone)}, 6, false},
      {"an entry the cache does not know", {entry(7, "a", kDone)}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with "a" as the save's last snapshot and as stored in the upload ledger,
    // so one case's deletion cannot leak into the next.
    ASSERT_FALSE(m_->BumpLastCheckTime(Background(), kGame, "main", Time{1700000000, 0, 0}, "a"));
    uploads_.Handed(kGame, "main", "a");
    uploads_.Ended(kGame, "main", "a", snapshot::UploadEnd::kStored);
    cache_->replace(kGame, c.cached);
    backend_->AddFaults("DELETE", "/api/v1/save-history/" + std::to_string(c.deleted),
                        {fakebackend::Fault::Status(204, "")});
    pb::DeleteSaveHistoryItemRequest del;
    del.set_history_id(c.deleted);
    ASSERT_TRUE(adapter_->DeleteSaveHistoryItem(Background(), del));
    // A forgotten snapshot reads as the empty id in both the engine and the ledger.
    const std::string want = c.forgotten ? "" : "a";
    EXPECT_EQ(m_->findSave(kGame, "main")->lastSnapshotID, want);
    EXPECT_EQ(uploads_.Of(kGame, "main").stored, want);
  }
}

TEST_F(MonitoringAdapterTest, DeletionsKeepTheBackendsKind) {
  pb::DeleteSaveHistoryItemRequest del;
  // The backend answers not found, and the adapter keeps that as NOT_FOUND.
  del.set_history_id(424242);  // an entry the backend does not know
  auto got = adapter_->DeleteSaveHistoryItem(Background(), del);
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), pb::ERROR_CODE_NOT_FOUND) << got.error().Text();
  EXPECT_EQ(rpc::MapError(got.error()).error_code(), grpc::StatusCode::NOT_FOUND);

  // With the backend stopped, the client fails offline. Unlike mapMonitoringError, which codes the
  // backend client's offline kind INTERNAL, this path answers OFFLINE and keeps the client's text,
  // so gRPC gets UNAVAILABLE.
  backend_->Stop();
  del.set_history_id(7);
  got = adapter_->DeleteSaveHistoryItem(Background(), del);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("restapi: offline")) << got.error().Text();
  EXPECT_EQ(CodeOf(got.error()), pb::ERROR_CODE_OFFLINE);
  grpc::Status st = rpc::MapError(got.error());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), got.error().Text());
}

// The restore worker asks about the one save it restores: a sibling whose payload is gone does not
// make a healthy save's restore fail as "save root is missing".
class RestoreHooksTest : public monitoring::testing::EngineFixture {};

TEST_F(RestoreHooksTest, RootHealthIsTheSavesOwn) {
  // Only Slot1 gets its payload file, while the layout discovers every Slot* directory.
  monitoring::testing::Touch(root_ + "/Slot1/profile.dat");
  StartGame([](const Context&) -> Result<std::shared_ptr<monitor::WatcherIface>> { return std::make_shared<NullWatcher>(); },
            R"({"discover":{"dirs":"Slot*"},"payload":[{"named":"profile.dat"}]})");
  ASSERT_TRUE(WaitState("Slot2", monitoring::SaveState::StateRootMissing));
  // The game as a whole reports missing because of Slot2.
  ASSERT_EQ(m_->GameView(kGame)->RootHealth, "missing");
  restore::EngineHooks hooks = restoreEngineHooks(*m_);
  EXPECT_EQ(hooks.RootHealth(kGame, "Slot1"), "ok");
  EXPECT_EQ(hooks.RootHealth(kGame, "Slot2"), "missing");
  // A game the engine does not know answers "ok" rather than "missing".
  EXPECT_EQ(hooks.RootHealth(kGame + 1, "Slot1"), "ok");
}

}  // namespace
}  // namespace vn::service
