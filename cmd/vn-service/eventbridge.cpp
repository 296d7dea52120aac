/*
 * Run waits on the four input channels and hands each event to its handler. Handlers that track a
 * capture or restore start from base: a manual id yields its registered record, and an empty id
 * yields a fresh "auto:" record. They set state, stage, progress and result through finish and
 * fail, then pass the record to emitOperation. It keeps automatic operations in autoOps under
 * autoMu, dropping each once it is terminal, and writes manual ones to the server's registry,
 * which may refuse them. A kept or accepted update then goes to the bus through emit, which drops
 * it when the bus is full. Removal events fail the matching automatic captures before the removal
 * is announced.
 */
#include "eventbridge.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.h"
#include "rpc/errors.h"
#include "rpc/operations.h"

namespace vn::service {

namespace v2 = client::v2;

namespace {

constexpr const char* kPendingClearedMessage =
    "capture cancelled before build (monitoring paused, save root unavailable, or restore started)";
constexpr const char* kNoLongerMonitoredMessage = "capture cancelled: save no longer monitored";
constexpr const char* kAbortedMessage = "snapshot aborted: payload files changed during build";

// A finished operation shows no progress and no stage, except BUILDING for a build that failed. A
// registered operation would otherwise keep the stage and progress of its last running update.
void finish(v2::Operation& op, v2::OperationState state, v2::OperationStage stage = v2::OPERATION_STAGE_UNSPECIFIED) {
  op.set_state(state);
  op.set_stage(stage);
  op.clear_progress();
}

// Sets the failed state first, then attaches the error, replacing any earlier one.
void fail(v2::Operation& op, v2::ErrorCode code, const std::string& message,
          v2::OperationStage stage = v2::OPERATION_STAGE_UNSPECIFIED) {
  finish(op, v2::OPERATION_STATE_FAILED, stage);
  v2::OperationError e;
  e.set_code(code);
  e.set_message(message);
  *op.mutable_error() = std::move(e);
}

// Falls back when there is no error or its text is empty; a build failure with no error reads
// "snapshot build failed".
std::string errorText(const Error& err, const char* fallback) {
  return err && !err.Text().empty() ? err.Text() : std::string(fallback);
}

// The ids are set both on the event and in its removed payload; save and game removals pass
// history id 0.
v2::Event removedEvent(v2::EventType type, int64_t gameID, const std::string& saveID, int64_t historyID) {
  v2::Event ev;
  ev.set_event_type(type);
  ev.set_game_id(gameID);
  ev.set_save_id(saveID);
  auto* r = ev.mutable_removed();
  r->set_game_id(gameID);
  r->set_save_id(saveID);
  r->set_history_id(historyID);
  return ev;
}

}  // namespace

// For game 7 and save "s1" this gives "auto:7:s1"; each save has one such id, so a new capture of
// a save replaces its previous table entry.
std::string AutoOpID(int64_t gameID, const std::string& saveID) {
  return "auto:" + std::to_string(gameID) + ":" + saveID;
}

EventBridge::EventBridge(Chan<monitoring::Event> monEvents, Chan<snapshot::Event> snapshotEvents,
                         Chan<upload::Event> uploadEvents, Chan<restore::Event> restoreEvents,
                         Chan<v2::Event> events, std::shared_ptr<BridgeSrvIface> srv,
                         std::shared_ptr<BridgeMonIface> mon)
    : monEvents(std::move(monEvents)),
      snapshotEvents(std::move(snapshotEvents)),
      uploadEvents(std::move(uploadEvents)),
      restoreEvents(std::move(restoreEvents)),
      events(std::move(events)),
      srv(std::move(srv)),
      mon(std::move(mon)) {}

void EventBridge::Run(const Context& ctx) {
  // Set by the context ending or by any input channel closing; the loop below then ends.
  bool done = false;
  auto closed = [&] { done = true; };
  // What arrives once the context has ended (a worker's cancelled transfer among it) is left:
  // the event bus fails what is still running as the service shuts down.
  Select sel;
  sel.Done(ctx, closed);
  // An event that has already been received is still skipped once the context has ended.
  sel.Recv(monEvents, [&](monitoring::Event ev) { if (!ctx.IsDone()) HandleMonitoringEvent(ctx, ev); }, closed);
  sel.Recv(snapshotEvents, [&](snapshot::Event ev) { if (!ctx.IsDone()) HandleSnapshotEvent(ev); }, closed);
  sel.Recv(uploadEvents, [&](upload::Event ev) { if (!ctx.IsDone()) HandleUploadEvent(ctx, ev); }, closed);
  sel.Recv(restoreEvents, [&](restore::Event ev) { if (!ctx.IsDone()) HandleRestoreEvent(ev); }, closed);
  while (!done) {
    // An ended context wins over queued events, so a busy queue cannot hold off the stop.
    if (ctx.IsDone()) return;
    sel.Wait();
  }
}

// Copies under a shared lock, so callers get a snapshot that later updates do not change.
std::vector<v2::Operation> EventBridge::ActiveAutoOps() const {
  std::shared_lock lock(autoMu);
  std::vector<v2::Operation> out;
  out.reserve(autoOps.size());
  for (const auto& [id, op] : autoOps) out.push_back(op);
  return out;
}

void EventBridge::emit(const v2::Event& ev) {
  // TrySend never blocks the bridge; a full bus loses this event, while the registry or table has
  // already been updated.
  if (events.TrySend(ev)) return;
  Log().Debug("event_bridge: event dropped (bus channel full)",
              {F("event_type", v2::EventType_Name(ev.event_type())), F("game_id", ev.game_id()),
               F("save_id", ev.save_id())});
}

std::optional<v2::Operation> EventBridge::base(const std::string& opID, int64_t gameID, const std::string& saveID,
                                               v2::OperationKind kind) {
  // Returns nullopt for an id the server never registered, so the caller emits nothing.
  if (!opID.empty()) return srv->LookupOperation(opID);
  // A fresh record carries no earlier stage, progress or result, so each automatic update
  // describes the capture in full.
  v2::Operation op;
  op.set_op_id(AutoOpID(gameID, saveID));
  op.set_kind(kind);
  op.set_game_id(gameID);
  op.set_save_id(saveID);
  return op;
}

void EventBridge::emitOperation(const v2::Operation& op, bool automatic) {
  if (automatic) {
    std::unique_lock lock(autoMu);
    // Completed or failed captures leave the table, so ActiveAutoOps lists only the ones still
    // running.
    if (rpc::IsTerminal(op.state())) {
      autoOps.erase(op.op_id());
    } else {
      // Inserts on the first update and overwrites on later ones, because a save's id stays the
      // same.
      autoOps[op.op_id()] = op;
    }
  } else if (!srv->ApplyOperationUpdate(op)) {
    // The bus is lossy, so the registry is brought up to date here rather than only through it. A
    // refused update would take a finished operation back to running: it is stale, and not shown.
    return;
  }
  emit(rpc::OperationUpdatedEvent(op));
}

void EventBridge::evict(int64_t gameID, const std::optional<std::string>& saveID) {
  std::vector<v2::Operation> gone;
  {
    // Matches are collected under the shared lock and failed only after it is released, because
    // emitOperation takes autoMu exclusively.
    std::shared_lock lock(autoMu);
    for (const auto& [id, op] : autoOps) {
      // With no save id, every capture of the game matches.
      if (op.game_id() == gameID && (!saveID || op.save_id() == *saveID)) gone.push_back(op);
    }
  }
  for (const auto& old : gone) {
    // Built anew from the ids alone, so the failure carries none of the old stage or progress.
    v2::Operation op;
    op.set_op_id(old.op_id());
    op.set_kind(old.kind());
    op.set_game_id(old.game_id());
    op.set_save_id(old.save_id());
    fail(op, v2::ERROR_CODE_FAILED_PRECONDITION, kNoLongerMonitoredMessage);
    emitOperation(op, true);
  }
}

void EventBridge::HandleMonitoringEvent(const Context& ctx, const monitoring::Event& ev) {
  const std::string& kind = ev.Kind;
  if (kind == monitoring::EventCapturePending || kind == monitoring::EventPendingCleared) {
    // Dereferencing is sound here: an empty id always yields a record.
    auto op = *base("", ev.GameID, ev.SaveID, v2::OPERATION_KIND_SNAPSHOT);
    if (kind == monitoring::EventCapturePending) {
      op.set_state(v2::OPERATION_STATE_RUNNING);
      op.set_stage(v2::OPERATION_STAGE_PENDING);
    } else {
      fail(op, v2::ERROR_CODE_FAILED_PRECONDITION, kPendingClearedMessage);
    }
    emitOperation(op, true);
  } else if (kind == monitoring::EventSaveRemoved) {
    // The captures of the save are failed before the removal is sent, so clients see them end
    // first.
    evict(ev.GameID, ev.SaveID);
    emit(removedEvent(v2::EVENT_TYPE_SAVE_REMOVED, ev.GameID, ev.SaveID, 0));
  } else if (kind == monitoring::EventMonitoredGameRemoved) {
    evict(ev.GameID, std::nullopt);
    emit(removedEvent(v2::EVENT_TYPE_MONITORED_GAME_REMOVED, ev.GameID, "", 0));
  } else if (kind == monitoring::EventSaveUpdated) {
    // The event carries only ids, so the game is fetched again for the payload; a failed fetch is
    // logged and the event is dropped.
    auto game = mon->GetMonitoredGame(ctx, ev.GameID);
    if (!game) {
      Log().Debug("event_bridge: GetMonitoredGame failed; skipping SAVE_UPDATED",
                  {F("game_id", ev.GameID), F("save_id", ev.SaveID), Err(game.error())});
      return;
    }
    // Only the save named by the event is sent; if the fetched game lacks it, nothing is sent.
    for (const auto& save : game->saves()) {
      if (save.save_id() != ev.SaveID) continue;
      v2::Event out;
      out.set_event_type(v2::EVENT_TYPE_SAVE_UPDATED);
      out.set_game_id(ev.GameID);
      out.set_save_id(ev.SaveID);
      *out.mutable_save() = save;
      emit(out);
      return;
    }
    Log().Debug("event_bridge: SAVE_UPDATED: save missing from re-fetch; skipping",
                {F("game_id", ev.GameID), F("save_id", ev.SaveID)});
  } else if (kind == monitoring::EventMonitoredGameUpdated) {
    auto game = mon->GetMonitoredGame(ctx, ev.GameID);
    if (!game) {
      Log().Debug("event_bridge: GetMonitoredGame failed; skipping MONITORED_GAME_UPDATED",
                  {F("game_id", ev.GameID), Err(game.error())});
      return;
    }
    v2::Event out;
    out.set_event_type(v2::EVENT_TYPE_MONITORED_GAME_UPDATED);
    out.set_game_id(ev.GameID);
    *out.mutable_monitored_game() = std::move(*game);
    emit(out);
  } else if (kind == monitoring::EventHistoryEntryUpdated) {
    v2::Event out;
    out.set_event_type(v2::EVENT_TYPE_HISTORY_ENTRY_UPDATED);
    out.set_game_id(ev.GameID);
    out.set_save_id(ev.SaveID);
    auto* entry = out.mutable_history_entry();
    // Without an entry the event still goes out, carrying an empty history entry.
    if (ev.Entry) *entry = *ev.Entry;
    emit(out);
  } else if (kind == monitoring::EventHistoryEntryRemoved) {
    emit(removedEvent(v2::EVENT_TYPE_HISTORY_ENTRY_REMOVED, ev.GameID, ev.SaveID, ev.HistoryID));
  }
}

void EventBridge::HandleSnapshotEvent(const snapshot::Event& ev) {
  // A change of the queue size (EventPending) shows in no operation.
  if (ev.Kind != snapshot::EventStarted && ev.Kind != snapshot::EventFailed && ev.Kind != snapshot::EventUpToDate &&
      ev.Kind != snapshot::EventAborted) {
    return;
  }
  auto op = base(ev.OpID, ev.GameID, ev.SaveID, v2::OPERATION_KIND_SNAPSHOT);
  // A manual id that is not registered produces nothing.
  if (!op) return;
  switch (ev.Kind) {
    case snapshot::EventStarted:
      op->set_state(v2::OPERATION_STATE_RUNNING);
      op->set_stage(v2::OPERATION_STAGE_BUILDING);
      break;
    case snapshot::EventFailed:
      fail(*op, rpc::OperationErrorCode(ev.Err), errorText(ev.Err, "snapshot build failed"),
           v2::OPERATION_STAGE_BUILDING);
      break;
    case snapshot::EventUpToDate: {
      finish(*op, v2::OPERATION_STATE_COMPLETED);
      v2::SnapshotResult r;
      r.set_snapshot_id(ev.SnapshotID);
      r.set_already_up_to_date(true);
      *op->mutable_snapshot_result() = std::move(r);
      break;
    }
    case snapshot::EventAborted:
      fail(*op, v2::ERROR_CODE_FAILED_PRECONDITION, kAbortedMessage, v2::OPERATION_STAGE_BUILDING);
      break;
    default:
      break;
  }
  // An empty op id marks an automatic capture.
  emitOperation(*op, ev.OpID.empty());
}

void EventBridge::HandleUploadEvent(const Context& ctx, const upload::Event& ev) {
  const bool progress = ev.Kind == upload::kEventUploadProgress;
  const bool recorded = ev.Kind == upload::kEventHistoryEntryUpdated;
  if (!progress && !recorded) return;
  // The refresh is queued before the lookup, so it runs even when the operation id is unknown;
  // game id 0 and failed uploads queue none.
  if (recorded && !ev.Err && ev.GameID != 0) mon->EnqueueSaveHistoryRefresh(ctx, ev.GameID);
  auto op = base(ev.OpID, ev.GameID, ev.SaveID, v2::OPERATION_KIND_SNAPSHOT);
  if (!op) return;
  if (progress) {
    op->set_state(v2::OPERATION_STATE_RUNNING);
    op->set_stage(v2::OPERATION_STAGE_UPLOADING);
    op->mutable_progress()->set_bytes_completed(ev.BytesUploaded);
    op->mutable_progress()->set_bytes_total(ev.BytesTotal);
  } else if (ev.Err) {
    // A failed upload keeps no stage, unlike a failed build, which keeps BUILDING.
    fail(*op, rpc::OperationErrorCode(ev.Err), ev.Err.Text());
  } else {
    finish(*op, v2::OPERATION_STATE_COMPLETED);
    v2::SnapshotResult r;
    r.set_snapshot_id(ev.SnapshotID);
    r.set_history_id(ev.HistoryID);  // present even when 0
    *op->mutable_snapshot_result() = std::move(r);
  }
  emitOperation(*op, ev.OpID.empty());
}

void EventBridge::HandleRestoreEvent(const restore::Event& ev) {
  // Restores are never automatic.
  if (ev.OpID.empty()) return;
  const bool restored = ev.Kind == restore::kEventSaveUpdated;
  // Any other restore kind is ignored.
  if (!restored && ev.Kind != restore::kEventOperationUpdated) return;
  // Looked up directly rather than through base, since an empty id has already been turned away.
  auto op = srv->LookupOperation(ev.OpID);
  if (!op) return;
  if (restored) {
    finish(*op, v2::OPERATION_STATE_COMPLETED);
    v2::RestoreResult r;
    r.set_history_id(ev.HistoryID);
    r.set_restored_path(ev.RestoredPath);
    *op->mutable_restore_result() = std::move(r);
  } else {
    // A destination the client chose that cannot take the snapshot is the request's fault.
    const v2::ErrorCode code = Is(ev.Err, restore::ErrUnfitDestination) ? v2::ERROR_CODE_INVALID_ARGUMENT
                                                                        : rpc::OperationErrorCode(ev.Err);
    fail(*op, code, errorText(ev.Err, "restore failed"));
  }
  emitOperation(*op, false);
}

}  // namespace vn::service
