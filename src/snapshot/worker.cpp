#include "snapshot/worker.h"

#include <malloc.h>

#include <utility>

#include "base/log.h"
#include "observability/metrics.h"
#include "snapshot/build.h"
#include "snapshot/errors.h"

namespace vn::snapshot {

namespace {

std::string PendingKey(int64_t game_id, const std::string& save_id) {
  std::string key = std::to_string(game_id);
  key.push_back('\0');
  key += save_id;
  return key;
}

}  // namespace

Worker::Worker(WorkerConfig cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : RealClock()) {
  if (!cfg_.Build) {
    cfg_.Build = [](const Context& ctx, const SnapshotRequest& req, const std::string& cache_dir) {
      return BuildSnapshot(ctx, cache_dir, req);
    };
  }
}

void Worker::Emit(Event ev) { cfg_.Events.TrySend(std::move(ev)); }

void Worker::SendPending() {
  Event ev;
  ev.Kind = EventPending;
  ev.SnapshotPending = static_cast<int>(auto_.size() + manual_.size() + cfg_.SnapshotReqs.Size());
  Emit(std::move(ev));
}

void Worker::TakeIn(SnapshotRequest req) {
  std::string key = PendingKey(req.GameID, req.SaveID);
  if (req.Trigger == TriggerManual) {
    auto_.erase(key);
    manual_.insert_or_assign(std::move(key), std::move(req));
  } else if (!manual_.contains(key)) {
    auto_.insert_or_assign(std::move(key), std::move(req));
  }
  SendPending();
}

void Worker::Run(const Context& ctx) {
  for (;;) {
    if (ctx.Err()) break;
    // Take in everything queued before the next build, so repeated requests coalesce.
    auto queued = cfg_.SnapshotReqs.TryRecv();
    if (queued) {
      TakeIn(std::move(*queued));
      continue;
    }
    if (queued.Closed()) break;

    auto& set = manual_.empty() ? auto_ : manual_;
    if (set.empty()) {
      auto got = cfg_.SnapshotReqs.Recv(ctx);
      if (!got) break;
      TakeIn(std::move(*got));
      continue;
    }
    auto node = set.extract(set.begin());
    SendPending();
    const bool go_on = Handle(ctx, node.mapped());
    // A build of a large save frees its lists at once; glibc would keep that memory, in this
    // thread's arena, until the service ends.
    ::malloc_trim(0);
    if (!go_on) break;
  }
  heal_wg_.Wait();
}

void Worker::Bump(const Context& ctx, const SnapshotRequest& req, const BuiltArchive& out,
                  const char* failure_message) {
  if (out.CheckStartedAt.IsZero() || cfg_.Recorder == nullptr) return;
  if (Error err = cfg_.Recorder->BumpLastCheckTime(ctx, req.GameID, req.SaveID, out.CheckStartedAt, "")) {
    Log().Warn(failure_message, {Err(err), F("save_id", req.SaveID), F("game_id", req.GameID)});
  }
}

bool Worker::Handle(const Context& ctx, const SnapshotRequest& req) {
  Log().Info("snapshot: building", {F("save_id", req.SaveID), F("game_id", req.GameID),
                                    F("trigger", TriggerName(req.Trigger)), F("op_id", req.OpID)});
  busy_ = true;
  struct ClearBusy {
    std::atomic<bool>& b;
    ~ClearBusy() { b = false; }
  } clear_busy{busy_};

  Emit({.Kind = EventStarted, .OpID = req.OpID, .GameID = req.GameID, .SaveID = req.SaveID});
  const auto started = clock_.SteadyNow();
  auto built = cfg_.Build(ctx, req, cfg_.CacheDir);
  const auto took = clock_.SteadyNow() - started;
  auto& metrics = observability::globalClientMetrics();

  if (!built) {
    const Error& err = built.error();
    if (Is(err, ErrSnapshotAborted)) {
      if (req.Trigger == TriggerManual) {
        Log().Info("manual snapshot aborted (files changed); no requeue",
                   {F("save_id", req.SaveID), F("game_id", req.GameID), F("op_id", req.OpID)});
        if (!req.OpID.empty()) {
          Emit({.Kind = EventAborted, .OpID = req.OpID, .GameID = req.GameID, .SaveID = req.SaveID});
        }
      } else {
        Log().Info("snapshot aborted (files changed); scheduling self-heal re-enqueue",
                   {F("save_id", req.SaveID), F("game_id", req.GameID)});
        ScheduleSelfHeal(ctx, req);
      }
      return true;
    }
    Log().Error("snapshot build failed", {Err(err), F("save_id", req.SaveID), F("game_id", req.GameID)});
    Emit({.Kind = EventFailed, .OpID = req.OpID, .GameID = req.GameID, .SaveID = req.SaveID, .Err = err});
    return true;
  }

  BuiltArchive& out = *built;
  if (out.RejectedByTimestamp) {
    metrics.RecordCandidatesRejectedTimestamp();
    Bump(ctx, req, out, "snapshot: failed to bump last_check_time after gate skip");
    Log().Info("snapshot rejected by timestamp gate; skipping", {F("save_id", req.SaveID), F("game_id", req.GameID)});
    Emit({.Kind = EventUpToDate, .OpID = req.OpID, .GameID = req.GameID, .SaveID = req.SaveID});
    return true;
  }
  if (out.AlreadyUpToDate) {
    metrics.RecordCandidatesRejectedHash();
    Bump(ctx, req, out, "snapshot: failed to bump last_check_time after AlreadyUpToDate");
    Log().Info("snapshot already up to date; skipping upload",
               {F("snapshot_id", out.SnapshotID), F("save_id", req.SaveID), F("game_id", req.GameID)});
    Emit({.Kind = EventUpToDate,
          .OpID = req.OpID,
          .GameID = req.GameID,
          .SaveID = req.SaveID,
          .SnapshotID = out.SnapshotID});
    return true;
  }

  metrics.RecordBuildDuration(took);
  metrics.RecordSnapshotsCreated();
  metrics.RecordArchiveSizeBytes(out.ArchiveSizeBytes);
  // Waits for room: the upload worker takes archives one at a time. The archive stays in the
  // cache folder when the service stops meanwhile.
  if (Error err = cfg_.UploadReqs.Send(ctx, std::move(out))) return false;
  return true;
}

void Worker::ScheduleSelfHeal(const Context& ctx, SnapshotRequest req) {
  req.Trigger = TriggerAuto;
  req.OpID.clear();
  heal_wg_.Go("snapshot-self-heal", [this, ctx, req = std::move(req)]() mutable {
    if (clock_.Sleep(ctx, cfg_.SelfHealDelay)) return;
    (void)cfg_.SelfHealCh.Send(ctx, std::move(req));
  });
}

}  // namespace vn::snapshot
