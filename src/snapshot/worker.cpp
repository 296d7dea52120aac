#include "snapshot/worker.h"

#include <malloc.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "observability/metrics.h"
#include "snapshot/build.h"
#include "snapshot/errors.h"

namespace vn::snapshot {

const Error ErrCaptureHeld = Error::New("snapshot: game paused; capture held until it resumes");

Worker::Worker(WorkerConfig cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : RealClock()) {
  if (!cfg_.Build) {
    cfg_.Build = [](const Context& ctx, const SnapshotRequest& req, const std::string& cache_dir) {
      return BuildSnapshot(ctx, cache_dir, req);
    };
  }
  if (cfg_.Ledger && cfg_.RequestFor) {
    retries_.emplace(clock_, cfg_.SelfHealDelay, cfg_.RetryMaxDelay,
                     [this](int64_t game_id, const std::string& save_id) { CaptureAgain(game_id, save_id); });
    watcher_id_ = cfg_.Ledger->SetWatcher([this](const UploadLedger::Ending& e) { retries_->UploadEnded(e); });
  }
}

Worker::~Worker() {
  if (retries_) cfg_.Ledger->ClearWatcher(watcher_id_);
}

bool Worker::IsBusy() const {
  std::lock_guard lock(mu_);
  return building_ || !pending_.Empty();
}

void Worker::Emit(Event ev) { cfg_.Events.TrySend(std::move(ev)); }

void Worker::SendPending(size_t pending) {
  Event ev;
  ev.Kind = EventPending;
  ev.SnapshotPending = static_cast<int>(pending + cfg_.SnapshotReqs.Size());
  Emit(std::move(ev));
}

void Worker::TakeIn(SnapshotRequest req, bool checked) {
  size_t pending;
  {
    std::lock_guard lock(mu_);
    pending_.Add(std::move(req), checked);
    pending = pending_.Size();
  }
  SendPending(pending);
  wake_.TrySend(true);  // a wake-up already waiting covers this one
}

void Worker::RunIntake(const Context& ctx, const Context& tasks) {
  for (;;) {
    auto got = cfg_.SnapshotReqs.Recv(ctx);
    if (!got) {
      if (Is(got.error(), ErrClosedChannel)) {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      wake_.Close();
      return;
    }
    if (got->Trigger == TriggerManual && cfg_.StoredSnapshotIDs) {
      CheckStored(tasks, std::move(*got));
    } else {
      TakeIn(std::move(*got));
    }
  }
}

void Worker::CheckStored(const Context& ctx, SnapshotRequest req) {
  size_t pending;
  {
    std::lock_guard lock(mu_);
    pending_.Checking(req.GameID, req.SaveID);
    pending = pending_.Size();
  }
  SendPending(pending);
  check_wg_.Go("snapshot-check", [this, ctx, req = std::move(req)]() mutable {
    auto [check_ctx, cancel] = WithTimeout(ctx, cfg_.StoredCheckTimeout, clock_);
    auto stored = cfg_.StoredSnapshotIDs(check_ctx, req.GameID, req.SaveID);
    cancel();
    if (ctx.Err()) {
      std::lock_guard lock(mu_);
      pending_.CheckEnded(req.GameID, req.SaveID);
      return;
    }
    // Only what the backend holds now counts, not what the engine recorded when the request was made.
    req.CompletedSnapshotIDs.clear();
    if (stored) {
      req.CompletedSnapshotIDs = std::move(*stored);
    } else {
      Log().Warn("snapshot: cannot tell whether the backend holds the save; storing it",
                 {Err(stored.error()), F("save_id", req.SaveID), F("game_id", req.GameID), F("op_id", req.OpID)});
    }
    TakeIn(std::move(req), /*checked=*/true);
  });
}

void Worker::Run(const Context& ctx) {
  // The retry and check tasks end with the loop, which a closed queue ends too.
  Context tasks_ctx;
  CancelFunc end_tasks;
  std::tie(tasks_ctx, end_tasks) = WithCancel(ctx);
  Task intake = Go("snapshot-intake", [this, ctx, tasks_ctx] { RunIntake(ctx, tasks_ctx); });
  Task retry;
  if (retries_) retry = Go("snapshot-retry", [this, tasks_ctx] { retries_->Run(tasks_ctx); });
  for (;;) {
    if (ctx.Err()) break;
    std::optional<SnapshotRequest> next;
    size_t pending = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      next = pending_.Next();
      building_ = next.has_value();
      pending = pending_.Size();
    }
    if (!next) {
      if (!wake_.Recv(ctx)) break;
      continue;
    }
    SendPending(pending);
    const bool go_on = Handle(ctx, *next);
    {
      std::lock_guard lock(mu_);
      building_ = false;
    }
    // A build of a large save frees its lists at once; glibc would keep that memory, in this
    // thread's arena, until the service ends.
    ::malloc_trim(0);
    if (!go_on) break;
  }
  // Every way out of the loop ends the intake too: the context ended or the queue closed.
  intake.Join();
  end_tasks();
  if (retry.Joinable()) retry.Join();
  check_wg_.Wait();
  heal_wg_.Wait();
  std::lock_guard lock(mu_);
  pending_.Clear();
}

SnapshotRequest Worker::WithKnownUploads(const SnapshotRequest& req, const UploadLedger::SaveUploads& known) {
  SnapshotRequest out = req;
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::ranges::find(out.CompletedSnapshotIDs, id) == out.CompletedSnapshotIDs.end()) {
      out.CompletedSnapshotIDs.push_back(id);
    }
  };
  add(known.stored);
  for (const auto& id : known.in_flight) add(id);
  return out;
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
  Emit({.Kind = EventStarted, .OpID = req.OpID, .GameID = req.GameID, .SaveID = req.SaveID});
  const auto started = clock_.SteadyNow();
  UploadLedger::SaveUploads known;
  if (cfg_.Ledger) known = cfg_.Ledger->Of(req.GameID, req.SaveID);
  // What a user asks for is up to date only once the backend holds it: content still on its way is
  // built and sent again (its upload intent finds it stored once the other upload has landed), and
  // once the backend was asked, its answer alone says what is stored.
  if (req.Trigger == TriggerManual) {
    known.in_flight.clear();
    if (cfg_.StoredSnapshotIDs) known.stored.clear();
  }
  SnapshotRequest build_req = WithKnownUploads(req, known);
  // Its files may be older than its last check time (the entry stored then was deleted since):
  // the gate would turn away content that the cloud does not hold.
  const bool owed = retries_ && retries_->Owed(req.GameID, req.SaveID);
  if (owed) build_req.Force = true;
  auto built = cfg_.Build(ctx, build_req, cfg_.CacheDir);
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
    // Content whose upload failed is still not stored: it stays on the retry's schedule, unless a
    // later archive of the save is on its way and its upload decides. A save too large to archive
    // is as large at the next try: the retry ends here, and a change of the save is captured as any.
    if (owed && cfg_.Ledger->Of(req.GameID, req.SaveID).in_flight.empty()) {
      if (Is(err, ErrSnapshotTooLarge)) {
        retries_->Forget(req.GameID, req.SaveID);
      } else {
        retries_->CaptureFailed(req.GameID, req.SaveID);
      }
    }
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
    // Matched only content that was on its way when the build began: look at how its upload went.
    bool on_its_way = false;
    auto has = [&](const std::vector<std::string>& ids) { return std::ranges::find(ids, out.SnapshotID) != ids.end(); };
    if (!has(req.CompletedSnapshotIDs) && known.stored != out.SnapshotID && has(known.in_flight)) {
      UploadLedger::SaveUploads now = cfg_.Ledger->Of(req.GameID, req.SaveID);
      if (now.stored != out.SnapshotID) {
        on_its_way = has(now.in_flight);
        if (!on_its_way) {
          // Its upload failed during this build: it is not stored after all.
          TakeIn(req);
          return true;
        }
      }
    }
    // Stored, or on its way with an upload of its own that decides: the retry, if any, is over.
    if (owed) retries_->Forget(req.GameID, req.SaveID);
    metrics.RecordCandidatesRejectedHash();
    // Content on its way to the backend: its upload records the last check time when it lands and
    // leaves it alone when it fails, so that the save is captured again.
    if (!on_its_way) Bump(ctx, req, out, "snapshot: failed to bump last_check_time after AlreadyUpToDate");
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
  // Waits for room: the upload worker takes archives one at a time; the intake goes on taking
  // requests meanwhile. The archive stays in the cache folder when the service stops meanwhile.
  // Noted before the handover, so the upload's end always finds it.
  if (cfg_.Ledger) cfg_.Ledger->Handed(req.GameID, req.SaveID, out.SnapshotID);
  // This archive's upload decides now, not a retry of an earlier one.
  if (retries_) retries_->Handed(req.GameID, req.SaveID);
  const std::string snapshot_id = out.SnapshotID;
  if (Error err = cfg_.UploadReqs.Send(ctx, std::move(out))) {
    if (cfg_.Ledger) cfg_.Ledger->Ended(req.GameID, req.SaveID, snapshot_id, UploadEnd::kFailed);
    return false;
  }
  return true;
}

void Worker::CaptureAgain(int64_t game_id, const std::string& save_id) {
  auto req = cfg_.RequestFor(game_id, save_id);
  if (!req) {
    if (Is(req.error(), ErrCaptureHeld)) {
      // Still owed: the capture the engine asks for on the resume goes past the gate too.
      Log().Info("snapshot: upload failed earlier; game paused, the save is captured once it resumes",
                 {F("save_id", save_id), F("game_id", game_id)});
      return;
    }
    Log().Info("snapshot: upload failed earlier; save not monitored now, not captured again",
               {Err(req.error()), F("save_id", save_id), F("game_id", game_id)});
    retries_->Forget(game_id, save_id);
    return;
  }
  // An automatic capture, whoever asked for the one whose upload failed: that operation has ended.
  req->Trigger = TriggerAuto;
  req->OpID.clear();
  req->Force = false;
  Log().Info("snapshot: upload failed earlier; capturing the save again",
             {F("save_id", save_id), F("game_id", game_id)});
  TakeIn(std::move(*req));
}

void Worker::ScheduleSelfHeal(const Context& ctx, SnapshotRequest req) {
  req.Trigger = TriggerAuto;
  req.OpID.clear();
  heal_wg_.Go("snapshot-self-heal", [this, ctx, req = std::move(req)]() mutable {
    if (clock_.Sleep(ctx, cfg_.SelfHealDelay)) return;
    if (cfg_.RequestFor) {
      if (auto now = cfg_.RequestFor(req.GameID, req.SaveID); !now && Is(now.error(), ErrCaptureHeld)) {
        Log().Info("snapshot: self-heal held; game paused, the save is captured once it resumes",
                   {F("save_id", req.SaveID), F("game_id", req.GameID)});
        return;
      }
    }
    (void)cfg_.SelfHealCh.Send(ctx, std::move(req));
  });
}

}  // namespace vn::snapshot
