/*
 * Drives the event bridge by calling its handlers directly through a Harness. Each check compares
 * the events left on the bus, rendered one line each by describe, along with the active automatic
 * operation ids and the games whose history refresh was queued. A table of cases covers each input
 * kind. Further tests check that manual updates reach the registry, that a full bus loses events
 * but not outcomes, that a game removal fails its captures first, that failed lookups are logged,
 * and that Run serves all four channels and stops on cancel or on a closed channel.
 */
#include "eventbridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "restapi/restapi.h"
#include "rpc/operations.h"

namespace vn::service {
namespace {

namespace v2 = client::v2;

// The real registry behind the server's two methods.
class FakeSrv : public BridgeSrvIface {
 public:
  // Backed by a real OperationRegistry, so the bridge meets the registry's own refusal of updates
  // that would reopen a finished operation.
  std::optional<v2::Operation> LookupOperation(const std::string& op_id) override { return reg.Get(op_id); }
  bool ApplyOperationUpdate(const v2::Operation& op) override { return reg.Update(op); }
  rpc::OperationRegistry reg;
};

// Knows only game 7, with saves s1 and s2; any other game id fails as not found.
class FakeMon : public BridgeMonIface {
 public:
  // Guarded by a mutex because under Run the bridge calls this from its own task while the test
  // reads Refreshed.
  void EnqueueSaveHistoryRefresh(const Context&, int64_t game_id) override {
    std::lock_guard lock(mu);
    refreshed.push_back(game_id);
  }
  Result<v2::MonitoredGame> GetMonitoredGame(const Context&, int64_t game_id) override {
    if (game_id == 7) {
      v2::MonitoredGame g;
      g.set_game_id(7);
      g.add_saves()->set_save_id("s1");
      g.add_saves()->set_save_id("s2");
      return g;
    }
    return Fail(Error::New("monitoring: game or save not found"));
  }
  // Returns a copy taken under the lock.
  std::vector<int64_t> Refreshed() {
    std::lock_guard lock(mu);
    return refreshed;
  }
  std::mutex mu;
  std::vector<int64_t> refreshed;
};

// Drops an enum prefix so lines read "SNAPSHOT" rather than "OPERATION_KIND_SNAPSHOT"; names
// without the prefix pass through unchanged.
std::string strip(const std::string& name, std::string_view prefix) {
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// One line per client event, with every field the bridge fills.
std::string describe(const v2::Event& ev) {
  // Every line starts "<type> <game>/<save>:", for example "OPERATION_UPDATED 7/s1:", and the
  // payload follows.
  std::string s = strip(v2::EventType_Name(ev.event_type()), "EVENT_TYPE_") + " " + std::to_string(ev.game_id()) +
                  "/" + ev.save_id() + ":";
  switch (ev.payload_case()) {
    case v2::Event::kOperation: {
      const auto& op = ev.operation();
      s += " " + op.op_id() + " " + strip(v2::OperationKind_Name(op.kind()), "OPERATION_KIND_") + " " +
           strip(v2::OperationState_Name(op.state()), "OPERATION_STATE_");
      // A finished operation has no stage, so its line shows none.
      if (op.stage() != v2::OPERATION_STAGE_UNSPECIFIED) {
        s += " " + strip(v2::OperationStage_Name(op.stage()), "OPERATION_STAGE_");
      }
      // Progress appears only when set, as "progress 10/100" for the values the upload helper
      // uses.
      if (op.has_progress()) {
        s += " progress " + std::to_string(op.progress().bytes_completed()) + "/" +
             std::to_string(op.progress().bytes_total());
      }
      if (op.has_snapshot_result()) {
        const auto& r = op.snapshot_result();
        // has_history_id separates a history id of 0 that was set from one never set, so a
        // completed upload with id 0 shows "history 0".
        s += " snapshot{" + r.snapshot_id() + (r.already_up_to_date() ? " up-to-date" : "") +
             (r.has_history_id() ? " history " + std::to_string(r.history_id()) : "") + "}";
      }
      if (op.has_restore_result()) {
        s += " restore{" + std::to_string(op.restore_result().history_id()) + " " +
             op.restore_result().restored_path() + "}";
      }
      if (op.has_error()) {
        s += " error{" + strip(v2::ErrorCode_Name(op.error().code()), "ERROR_CODE_") + " " + op.error().message() + "}";
      }
      break;
    }
    case v2::Event::kRemoved:
      s += " removed " + std::to_string(ev.removed().game_id()) + "/" + ev.removed().save_id() + "/" +
           std::to_string(ev.removed().history_id());
      break;
    case v2::Event::kSave:
      s += " save " + ev.save().save_id();
      break;
    case v2::Event::kMonitoredGame:
      s += " game " + std::to_string(ev.monitored_game().game_id()) + " with " +
           std::to_string(ev.monitored_game().saves_size()) + " saves";
      break;
    case v2::Event::kHistoryEntry:
      s += " entry " + std::to_string(ev.history_entry().history_id());
      break;
    // An event whose payload is unset or not rendered here shows as "?".
    default:
      s += " ?";
  }
  return s;
}

using Input = std::variant<monitoring::Event, snapshot::Event, upload::Event, restore::Event>;

// Builds a monitoring event from its kind text; the history id defaults to 0.
monitoring::Event mon(std::string_view kind, int64_t game, std::string save, int64_t history = 0) {
  monitoring::Event ev;
  ev.Kind = std::string(kind);
  ev.GameID = game;
  ev.SaveID = std::move(save);
  ev.HistoryID = history;
  return ev;
}

snapshot::Event snap(snapshot::EventKind kind, std::string op, int64_t game, std::string save, Error err = {},
                     std::string snapshotID = "") {
  // The final field is left at 0 in every test event.
  return snapshot::Event{kind, std::move(op), game, std::move(save), std::move(err), std::move(snapshotID), 0};
}

// Every upload event carries the same snapshot id and 10 of 100 bytes uploaded, which the expected
// lines repeat.
upload::Event upl(std::string kind, std::string op, int64_t game, std::string save, int64_t history = 0,
                  Error err = {}) {
  upload::Event ev;
  ev.Kind = std::move(kind);
  ev.OpID = std::move(op);
  ev.GameID = game;
  ev.SaveID = std::move(save);
  ev.HistoryID = history;
  ev.SnapshotID = "c0ffee";
  ev.BytesUploaded = 10;
  ev.BytesTotal = 100;
  ev.Err = std::move(err);
  return ev;
}

// Game 7 and save s1 are fixed to match the registered restore REST1.
restore::Event rst(std::string kind, std::string op, int64_t history = 0, std::string path = "", Error err = {}) {
  return restore::Event{std::move(kind), std::move(op), 7, "s1", history, std::move(path), std::move(err)};
}

// Builds a registry record for game 7 and save s1 with the given state and stage.
v2::Operation registered(std::string id, v2::OperationKind kind, v2::OperationState state, v2::OperationStage stage) {
  v2::Operation op;
  op.set_op_id(std::move(id));
  op.set_kind(kind);
  op.set_game_id(7);
  op.set_save_id("s1");
  op.set_state(state);
  op.set_stage(stage);
  return op;
}

struct Harness {
  // The bus holds 64 events by default; FullBusDropsTheEventButNotTheOutcome passes 1.
  Harness(size_t busCap = 64) : events(busCap) {
    // SNAP1 and REST1 start out queued, as the server registers them; DONE1 is already completed,
    // so late running updates to it can be checked.
    srv->reg.Register(registered("SNAP1", v2::OPERATION_KIND_SNAPSHOT, v2::OPERATION_STATE_QUEUED,
                                 v2::OPERATION_STAGE_BUILDING));
    srv->reg.Register(registered("REST1", v2::OPERATION_KIND_RESTORE, v2::OPERATION_STATE_QUEUED,
                                 v2::OPERATION_STAGE_DOWNLOADING));
    auto done = registered("DONE1", v2::OPERATION_KIND_SNAPSHOT, v2::OPERATION_STATE_COMPLETED,
                           v2::OPERATION_STAGE_UNSPECIFIED);
    done.mutable_snapshot_result()->set_snapshot_id("c0ffee");
    srv->reg.Register(done);
  }

  // Calls the handler for the event's type on this thread, bypassing Run and the input channels,
  // so its effects are visible as soon as Feed returns.
  void Feed(const Input& in) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          // Background never ends, so the handlers that take a context act normally.
          if constexpr (std::is_same_v<T, monitoring::Event>) bridge.HandleMonitoringEvent(Background(), ev);
          if constexpr (std::is_same_v<T, snapshot::Event>) bridge.HandleSnapshotEvent(ev);
          if constexpr (std::is_same_v<T, upload::Event>) bridge.HandleUploadEvent(Background(), ev);
          if constexpr (std::is_same_v<T, restore::Event>) bridge.HandleRestoreEvent(ev);
        },
        in);
  }

  // Empties the bus without waiting, in the order the events were sent.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto ev = events.TryRecv()) out.push_back(describe(*ev));
    return out;
  }

  std::vector<std::string> AutoIDs() const {
    std::vector<std::string> ids;
    for (const auto& op : bridge.ActiveAutoOps()) ids.push_back(op.op_id());
    // Sorted because ActiveAutoOps has no defined order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  Chan<monitoring::Event> monEvents{64};
  Chan<snapshot::Event> snapEvents{64};
  Chan<upload::Event> uplEvents{64};
  Chan<restore::Event> rstEvents{64};
  // The bridge is given copies of these channels; the Run tests send on the originals and receive
  // its events, which shows that a copy shares its queue.
  Chan<v2::Event> events;
  std::shared_ptr<FakeSrv> srv = std::make_shared<FakeSrv>();
  std::shared_ptr<FakeMon> monitor = std::make_shared<FakeMon>();
  // Declared last so that the channels and fakes it receives are initialised before it.
  EventBridge bridge{monEvents, snapEvents, uplEvents, rstEvents, events, srv, monitor};
};

// Repeats the bridge's own messages, which are private to its source file.
const std::string kCancelled =
    "capture cancelled before build (monitoring paused, save root unavailable, or restore started)";
const std::string kGone = "capture cancelled: save no longer monitored";

// Each case feeds its inputs in order and then checks the bus, the table and the refreshes.
TEST(EventBridge, TurnsInputsIntoClientEvents) {
  struct Case {
    const char* name;
    std::vector<Input> in;
    // The expected bus events, in order, as describe renders them.
    std::vector<std::string> want;
    // The automatic operation ids still active after the inputs, sorted.
    std::vector<std::string> autoOps;
    // The games whose history refresh was queued; empty unless an upload finished without error
    // for a nonzero game.
    std::vector<int64_t> refreshed = {};
  } cases[] = {
      {"pending then nothing to upload",
       {mon("CAPTURE_PENDING", 7, "s1"), snap(snapshot::EventUpToDate, "", 7, "s1", {}, "c0ffee")},
       {"OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING PENDING",
        "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT COMPLETED snapshot{c0ffee up-to-date}"},
       {}},
      {"pending then cleared",
       {mon("CAPTURE_PENDING", 7, "s1"), mon("PENDING_CLEARED", 7, "s1")},
       {"OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING PENDING",
        "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT FAILED error{FAILED_PRECONDITION " + kCancelled + "}"},
       {}},
      {"automatic capture through upload, history id 0 still present",
       {mon("CAPTURE_PENDING", 7, "s1"), snap(snapshot::EventStarted, "", 7, "s1"),
        upl("UPLOAD_PROGRESS", "", 7, "s1"), upl("STATS_CHANGED", "", 7, "s1"),
        upl("HISTORY_ENTRY_UPDATED", "", 7, "s1", 0)},
       {"OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING PENDING",
        "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING BUILDING",
        "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING UPLOADING progress 10/100",
        "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT COMPLETED snapshot{c0ffee history 0}"},
       {},
       {7}},
      {"running captures stay listed",
       {mon("CAPTURE_PENDING", 7, "s1"), upl("UPLOAD_PROGRESS", "", 7, "s2")},
       {"OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING PENDING",
        "OPERATION_UPDATED 7/s2: auto:7:s2 SNAPSHOT RUNNING UPLOADING progress 10/100"},
       {"auto:7:s1", "auto:7:s2"}},
      {"failed upload queues no refresh",
       {upl("HISTORY_ENTRY_UPDATED", "", 7, "s1", 5, Error::New("upload: HTTP 500"))},
       {"OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT FAILED error{INTERNAL upload: HTTP 500}"},
       {}},
      {"upload for game 0 queues no refresh",
       {upl("HISTORY_ENTRY_UPDATED", "", 0, "s1", 5)},
       {"OPERATION_UPDATED 0/s1: auto:0:s1 SNAPSHOT COMPLETED snapshot{c0ffee history 5}"},
       {}},
      {"build failures keep the building stage",
       {snap(snapshot::EventFailed, "", 7, "s1", Error::New("walk: permission denied")),
        snap(snapshot::EventFailed, "", 7, "s2"), snap(snapshot::EventAborted, "", 7, "s3"),
        snap(snapshot::EventPending, "", 7, "s4")},
       {"OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT FAILED BUILDING error{INTERNAL walk: permission denied}",
        "OPERATION_UPDATED 7/s2: auto:7:s2 SNAPSHOT FAILED BUILDING error{INTERNAL snapshot build failed}",
        "OPERATION_UPDATED 7/s3: auto:7:s3 SNAPSHOT FAILED BUILDING error{FAILED_PRECONDITION snapshot aborted: "
        "payload files changed during build}"},
       {}},
      {"removed save fails only its own capture, then the removal",
       {mon("CAPTURE_PENDING", 7, "s1"), mon("CAPTURE_PENDING", 7, "s2"), mon("CAPTURE_PENDING", 8, "s1"),
        mon("SAVE_REMOVED", 7, "s1")},
       {"OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING PENDING",
        "OPERATION_UPDATED 7/s2: auto:7:s2 SNAPSHOT RUNNING PENDING",
        "OPERATION_UPDATED 8/s1: auto:8:s1 SNAPSHOT RUNNING PENDING",
        "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT FAILED error{FAILED_PRECONDITION " + kGone + "}",
        "SAVE_REMOVED 7/s1: removed 7/s1/0"},
       {"auto:7:s2", "auto:8:s1"}},
      {"evicted capture carries no stage or progress",
       {upl("UPLOAD_PROGRESS", "", 7, "s1"), mon("MONITORED_GAME_REMOVED", 7, "")},
       {"OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING UPLOADING progress 10/100",
        "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT FAILED error{FAILED_PRECONDITION " + kGone + "}",
        "MONITORED_GAME_REMOVED 7/: removed 7//0"},
       {}},
      {"save and game re-fetched",
       {mon("SAVE_UPDATED", 7, "s2"), mon("SAVE_UPDATED", 7, "gone"), mon("SAVE_UPDATED", 9, "s1"),
        mon("MONITORED_GAME_UPDATED", 7, ""), mon("MONITORED_GAME_UPDATED", 9, "")},
       {"SAVE_UPDATED 7/s2: save s2", "MONITORED_GAME_UPDATED 7/: game 7 with 2 saves"},
       {}},
      {"history entries and unknown kinds",
       {mon("HISTORY_ENTRY_REMOVED", 7, "s1", 42), mon("SOMETHING_ELSE", 7, "s1")},
       {"HISTORY_ENTRY_REMOVED 7/s1: removed 7/s1/42"},
       {}},
      {"manual snapshot through upload",
       {snap(snapshot::EventStarted, "SNAP1", 7, "s1"), upl("UPLOAD_PROGRESS", "SNAP1", 7, "s1"),
        upl("HISTORY_ENTRY_UPDATED", "SNAP1", 7, "s1", 12)},
       {"OPERATION_UPDATED 7/s1: SNAP1 SNAPSHOT RUNNING BUILDING",
        "OPERATION_UPDATED 7/s1: SNAP1 SNAPSHOT RUNNING UPLOADING progress 10/100",
        "OPERATION_UPDATED 7/s1: SNAP1 SNAPSHOT COMPLETED snapshot{c0ffee history 12}"},
       {},
       {7}},
      {"manual snapshot up to date drops its queued stage",
       {snap(snapshot::EventUpToDate, "SNAP1", 7, "s1", {}, "")},
       {"OPERATION_UPDATED 7/s1: SNAP1 SNAPSHOT COMPLETED snapshot{ up-to-date}"},
       {}},
      {"manual snapshot failed upload",
       {upl("UPLOAD_PROGRESS", "SNAP1", 7, "s1"),
        upl("HISTORY_ENTRY_UPDATED", "SNAP1", 7, "s1", 0, Error::New("upload: HTTP 403"))},
       {"OPERATION_UPDATED 7/s1: SNAP1 SNAPSHOT RUNNING UPLOADING progress 10/100",
        "OPERATION_UPDATED 7/s1: SNAP1 SNAPSHOT FAILED error{INTERNAL upload: HTTP 403}"},
       {}},
      {"unregistered op ids produce nothing (the refresh still runs)",
       {snap(snapshot::EventStarted, "NOPE", 7, "s1"), upl("HISTORY_ENTRY_UPDATED", "NOPE", 7, "s1", 3),
        rst("SAVE_UPDATED", "NOPE", 3, "/x")},
       {},
       {},
       {7}},
      {"late running update of a finished operation is not shown",
       {snap(snapshot::EventStarted, "DONE1", 7, "s1"), upl("UPLOAD_PROGRESS", "DONE1", 7, "s1")},
       {},
       {}},
      {"restore without op id produces nothing",
       {rst("SAVE_UPDATED", "", 3, "/x"), rst("OPERATION_UPDATED", "")},
       {},
       {}},
      {"restore succeeded",
       {rst("SAVE_UPDATED", "REST1", 3, "/home/u/saves/s1")},
       {"OPERATION_UPDATED 7/s1: REST1 RESTORE COMPLETED restore{3 /home/u/saves/s1}"},
       {}},
      {"failures keep the kind of their cause",
       {upl("HISTORY_ENTRY_UPDATED", "SNAP1", 7, "s1", 0,
            Errorf("createUpload: %w", Errorf("%w: %w", restapi::ErrOffline, Error::New("connection refused")))),
        rst("OPERATION_UPDATED", "REST1", 0, "", Errorf("get download URL: %w", restapi::ErrNotFound)),
        snap(snapshot::EventFailed, "", 7, "s2", Errorf("history: %w", restapi::ErrAuthRequired))},
       {"OPERATION_UPDATED 7/s1: SNAP1 SNAPSHOT FAILED error{OFFLINE createUpload: restapi: offline: connection "
        "refused}",
        "OPERATION_UPDATED 7/s1: REST1 RESTORE FAILED error{NOT_FOUND get download URL: restapi: not found}",
        "OPERATION_UPDATED 7/s2: auto:7:s2 SNAPSHOT FAILED BUILDING error{AUTH_REQUIRED history: restapi: auth "
        "required}"},
       {}},
      {"restore failed, with and without a text",
       {rst("OPERATION_UPDATED", "REST1", 0, "", Error::New("restore: save root is missing")),
        rst("OPERATION_UPDATED", "REST1"), rst("SOMETHING_ELSE", "REST1")},
       {"OPERATION_UPDATED 7/s1: REST1 RESTORE FAILED error{INTERNAL restore: save root is missing}",
        "OPERATION_UPDATED 7/s1: REST1 RESTORE FAILED error{INTERNAL restore failed}"},
       {}},
      {"restore refused by its destination",
       {rst("OPERATION_UPDATED", "REST1", 0, "", Errorf("%w: why", restore::ErrUnfitDestination))},
       {"OPERATION_UPDATED 7/s1: REST1 RESTORE FAILED error{INVALID_ARGUMENT restore: destination does not fit this "
        "snapshot: why}"},
       {}},
  };
  // A new Harness for each case, so the registry, table and bus start clean.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& in : c.in) h.Feed(in);
    // An exact match also shows that nothing extra was sent, such as for the ignored
    // STATS_CHANGED, EventPending and unknown kinds.
    EXPECT_EQ(h.Drain(), c.want);
    EXPECT_EQ(h.AutoIDs(), c.autoOps);
    EXPECT_EQ(h.monitor->Refreshed(), c.refreshed);
  }
}

TEST(EventBridge, ManualUpdatesReachTheRegistry) {
  Harness h;
  // A manual progress update moves the registered record to UPLOADING.
  h.Feed(upl("UPLOAD_PROGRESS", "SNAP1", 7, "s1"));
  EXPECT_EQ(h.srv->reg.Get("SNAP1")->stage(), v2::OPERATION_STAGE_UPLOADING);
  h.Feed(upl("HISTORY_ENTRY_UPDATED", "SNAP1", 7, "s1", 12));
  // The finished record has lost the stage and progress it had while running.
  auto done = *h.srv->reg.Get("SNAP1");
  EXPECT_EQ(done.state(), v2::OPERATION_STATE_COMPLETED);
  EXPECT_EQ(done.stage(), v2::OPERATION_STAGE_UNSPECIFIED);
  EXPECT_FALSE(done.has_progress());
  EXPECT_EQ(done.snapshot_result().history_id(), 12);

  // A late progress record leaves the finished record alone.
  h.Feed(upl("UPLOAD_PROGRESS", "SNAP1", 7, "s1"));
  // The registry refused the late progress update, so the record stays completed.
  EXPECT_EQ(h.srv->reg.Get("SNAP1")->state(), v2::OPERATION_STATE_COMPLETED);
  // Two events, the progress and the completion; the refused update sent none.
  EXPECT_EQ(h.Drain().size(), 2u);
}

TEST(EventBridge, FullBusDropsTheEventButNotTheOutcome) {
  ScopedLogCapture logs(LogLevel::kDebug);
  // A bus that holds a single event.
  Harness h(1);
  // Fills the bus, so every event the bridge sends afterwards is dropped.
  ASSERT_TRUE(h.events.TrySend(v2::Event{}));

  h.Feed(upl("HISTORY_ENTRY_UPDATED", "SNAP1", 7, "s1", 12));
  // The registry is updated before the send, so the outcome survives the drop.
  EXPECT_EQ(h.srv->reg.Get("SNAP1")->state(), v2::OPERATION_STATE_COMPLETED);
  auto rec = logs->Find("event_bridge: event dropped (bus channel full)");
  ASSERT_TRUE(rec);
  // The log names the dropped event's type and ids.
  EXPECT_EQ(rec->Text("event_type"), "EVENT_TYPE_OPERATION_UPDATED");
  EXPECT_EQ(rec->Text("game_id"), "7");
  EXPECT_EQ(rec->Text("save_id"), "s1");

  // A dropped update of an automatic capture still changes the table.
  h.Feed(mon("CAPTURE_PENDING", 7, "s2"));
  // The table changed although its event was dropped.
  EXPECT_EQ(h.AutoIDs(), std::vector<std::string>{"auto:7:s2"});
  h.Feed(snap(snapshot::EventUpToDate, "", 7, "s2"));
  EXPECT_TRUE(h.AutoIDs().empty());
  // Three drops: SNAP1's completion and the two updates of auto:7:s2.
  EXPECT_EQ(logs->FindAll("event_bridge: event dropped (bus channel full)").size(), 3u);
  EXPECT_EQ(h.Drain().size(), 1u);  // only the event that filled the queue
}

TEST(EventBridge, GameRemovalFailsEveryCaptureOfTheGameFirst) {
  Harness h;
  for (const char* save : {"s1", "s2", "s3"}) h.Feed(mon("CAPTURE_PENDING", 7, save));
  // s2 is already building; eviction fails it all the same.
  h.Feed(snap(snapshot::EventStarted, "", 7, "s2"));
  // A capture of another game, which must survive the removal.
  h.Feed(mon("CAPTURE_PENDING", 8, "s1"));
  // The setup events are discarded so that only the removal's events remain.
  h.Drain();

  h.Feed(mon("MONITORED_GAME_REMOVED", 7, ""));
  auto got = h.Drain();
  // Three failures, then the removal itself, last.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back(), "MONITORED_GAME_REMOVED 7/: removed 7//0");
  got.pop_back();
  // Sorted so that the check does not depend on the order in which the table is walked.
  std::sort(got.begin(), got.end());
  const std::string failed = " SNAPSHOT FAILED error{FAILED_PRECONDITION " + kGone + "}";
  EXPECT_EQ(got, (std::vector<std::string>{"OPERATION_UPDATED 7/s1: auto:7:s1" + failed,
                                           "OPERATION_UPDATED 7/s2: auto:7:s2" + failed,
                                           "OPERATION_UPDATED 7/s3: auto:7:s3" + failed}));
  // Only game 8's capture is left in the table.
  EXPECT_EQ(h.AutoIDs(), std::vector<std::string>{"auto:8:s1"});
}

TEST(EventBridge, LookupFailuresAreRecorded) {
  ScopedLogCapture logs(LogLevel::kDebug);
  Harness h;
  // FakeMon does not know game 9, so the fetch fails.
  h.Feed(mon("SAVE_UPDATED", 9, "s1"));
  // Game 7 is found but has no save named "gone".
  h.Feed(mon("SAVE_UPDATED", 7, "gone"));
  h.Feed(mon("MONITORED_GAME_UPDATED", 9, ""));
  // None of the three produces an event; each is only logged.
  EXPECT_TRUE(h.Drain().empty());

  auto failed = logs->Find("event_bridge: GetMonitoredGame failed; skipping SAVE_UPDATED");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text("game_id"), "9");
  EXPECT_EQ(failed->Text("save_id"), "s1");
  EXPECT_EQ(failed->Text("error"), "monitoring: game or save not found");
  auto missing = logs->Find("event_bridge: SAVE_UPDATED: save missing from re-fetch; skipping");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Text("save_id"), "gone");
  auto game = logs->Find("event_bridge: GetMonitoredGame failed; skipping MONITORED_GAME_UPDATED");
  ASSERT_TRUE(game);
  EXPECT_EQ(game->Text("game_id"), "9");
  EXPECT_EQ(game->Text("error"), "monitoring: game or save not found");
}

TEST(EventBridge, HistoryEntryIsCarried) {
  Harness h;
  auto ev = mon("HISTORY_ENTRY_UPDATED", 7, "s1");
  auto entry = std::make_shared<v2::SaveHistoryEntry>();
  entry->set_history_id(42);
  entry->set_save_id("s1");
  // The event carries the entry; the bridge copies it into the client event.
  ev.Entry = entry;
  h.Feed(ev);
  // The entry's history id reaches the client event.
  EXPECT_EQ(h.Drain(), std::vector<std::string>{"HISTORY_ENTRY_UPDATED 7/s1: entry 42"});
}

TEST(EventBridge, RunHandlesEveryQueueUntilTheContextEnds) {
  Harness h;
  auto [ctx, cancel] = WithCancel(Background());
  // Run takes the channels' events on its own task while the test sends and receives.
  Task run = Go("event-bridge", [&, ctx = ctx] { h.bridge.Run(ctx); });

  // Queues carry no order between them, so each step waits for the previous one's event.
  auto next = [&]() -> std::string {
    // A missing event reads as "timeout" after 10 s, so the check fails instead of hanging.
    auto ev = h.events.RecvFor(Background(), std::chrono::seconds(10));
    return ev ? describe(*ev) : "timeout";
  };
  ASSERT_TRUE(h.monEvents.TrySend(mon("CAPTURE_PENDING", 7, "s1")));
  EXPECT_EQ(next(), "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING PENDING");
  EXPECT_EQ(h.AutoIDs(), std::vector<std::string>{"auto:7:s1"});
  ASSERT_TRUE(h.snapEvents.TrySend(snap(snapshot::EventStarted, "", 7, "s1")));
  EXPECT_EQ(next(), "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT RUNNING BUILDING");
  ASSERT_TRUE(h.uplEvents.TrySend(upl("HISTORY_ENTRY_UPDATED", "", 7, "s1", 4)));
  EXPECT_EQ(next(), "OPERATION_UPDATED 7/s1: auto:7:s1 SNAPSHOT COMPLETED snapshot{c0ffee history 4}");
  // The completed capture has left the table.
  EXPECT_TRUE(h.AutoIDs().empty());
  ASSERT_TRUE(h.rstEvents.TrySend(rst("SAVE_UPDATED", "REST1", 3, "/p")));
  EXPECT_EQ(next(), "OPERATION_UPDATED 7/s1: REST1 RESTORE COMPLETED restore{3 /p}");
  // Only the error-free upload completion for game 7 queued a refresh.
  EXPECT_EQ(h.monitor->Refreshed(), std::vector<int64_t>{7});

  // Cancelling ends Run's loop, so the join returns.
  cancel();
  run.Join();
}

TEST(EventBridge, RunEndsWhenAnInputQueueCloses) {
  Harness h;
  // Background never ends, so only a closed channel can stop Run here.
  Task run = Go("event-bridge", [&] { h.bridge.Run(Background()); });
  // Closing any one input channel triggers the closed callback and ends Run.
  h.rstEvents.Close();
  run.Join();
}

}  // namespace
}  // namespace vn::service
