// The snapshot worker: the one task that builds snapshots. It coalesces requests per save into a
// manual and an automatic pending set, builds one request at a time (manual ones first, then the
// saves in the order they asked), records the save's last check time when nothing needs uploading,
// hands built archives to the upload queue and tries an automatic capture again when files changed
// under it, and a save again when its upload failed for a passing cause.
//
// The build loop (the caller of Run) blocks on a build, on the upload queue and, with nothing
// pending, on the intake; never on the network. Beside it: the intake ("snapshot-intake") only
// moves requests from the request queue into the pending sets, so the queue keeps draining while a
// build runs or waits for room in the upload queue, and a save's repeated requests cannot fill it;
// the retry task ("snapshot-retry") waits out the pauses before a save whose upload failed is
// captured again; and each manual request first asks the backend, on a task of its own
// ("snapshot-check"), which snapshots of the save it holds, joining the pending sets once it has
// the answer or gave up.
// A save whose upload failed is captured past the timestamp gate until one of its uploads is
// stored: its content is not in the cloud, however old its files. A manual snapshot is up to date
// only for content the backend holds as it is asked: this machine's records of what is stored may
// be stale (an entry deleted elsewhere) or missing (a new session), and content still on its way is
// built and sent again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "snapshot/ledger.h"
#include "snapshot/pending.h"
#include "snapshot/records.h"
#include "snapshot/uploadretry.h"

namespace vn::snapshot {

// Builds one request into the cache folder; BuildSnapshot in the service.
using BuildFn = std::function<Result<BuiltArchive>(const Context& ctx, const SnapshotRequest& req,
                                                   const std::string& cache_dir)>;

struct WorkerConfig {
  std::string CacheDir;
  Chan<SnapshotRequest> SnapshotReqs{64};  // requests in
  Chan<SnapshotRequest> SelfHealCh{64};    // where re-tried requests go (the request queue itself)
  Chan<BuiltArchive> UploadReqs{4};        // built archives out
  BuildFn Build;                           // BuildSnapshot when empty
  std::chrono::nanoseconds SelfHealDelay = std::chrono::seconds(30);
  MtimeRecorder* Recorder = nullptr;  // not owned; must outlive Run. None: nothing is recorded
  Chan<Event> Events{64};
  Clock* clock = nullptr;  // waits of the re-try tasks; the real clock when null
  // Shared with the upload worker; not owned, must outlive the worker. None: only the request's
  // own snapshot ids count as stored, and failed uploads are not tried again.
  UploadLedger* Ledger = nullptr;
  // The save's request as it stands now, for a capture tried again (its upload failed, or files
  // changed under it). ErrCaptureHeld while its game is paused: the engine holds the save and asks
  // for its capture once the game resumes. Another error when the save is no longer monitored or
  // the engine has stopped: the retry is dropped. Runs on the retry and self-heal tasks.
  // None: failed uploads are not tried again, and aborted captures are tried again whatever the
  // game's state.
  std::function<Result<SnapshotRequest>(int64_t game_id, const std::string& save_id)> RequestFor;
  // The pauses before such a capture start at SelfHealDelay and double with every failure, up to this.
  std::chrono::nanoseconds RetryMaxDelay = std::chrono::minutes(5);
  // The snapshot ids that completed history entries of the save hold at the backend, read afresh.
  // Each manual request asks it before it joins the pending sets, and its build is then up to date
  // only for what the answer shows. An error, or no answer within StoredCheckTimeout, leaves it
  // unknown, and the save is built and stored. Runs on a "snapshot-check" task and may block on the
  // backend until ctx ends. None: this machine's records are trusted.
  std::function<Result<std::vector<std::string>>(const Context& ctx, int64_t game_id, const std::string& save_id)>
      StoredSnapshotIDs;
  std::chrono::nanoseconds StoredCheckTimeout = std::chrono::seconds(5);
};

class Worker {
 public:
  explicit Worker(WorkerConfig cfg);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The build loop, with the intake and the retry task beside it. Returns when the context ends or
  // the request queue is closed, after both and every re-try and check task have finished; what
  // was pending, being checked or scheduled is dropped.
  void Run(const Context& ctx);
  // A request is being handled, checked, or waits in the pending sets. Never blocks for long.
  bool IsBusy() const;

 private:
  // `tasks` ends the check tasks it starts.
  void RunIntake(const Context& ctx, const Context& tasks);
  // `checked`: the request comes from its check, which has ended.
  void TakeIn(SnapshotRequest req, bool checked = false);
  // Asks the backend, on a task of its own, which of the save's snapshots it holds; the manual
  // request then joins the pending sets with those as its stored ids (none when it cannot tell).
  void CheckStored(const Context& ctx, SnapshotRequest req);
  void SendPending(size_t pending);
  // The request with the snapshot ids that are stored or on their way added to its own.
  static SnapshotRequest WithKnownUploads(const SnapshotRequest& req, const UploadLedger::SaveUploads& known);
  // False when the worker must end (the context ended while waiting for the upload queue).
  bool Handle(const Context& ctx, const SnapshotRequest& req);
  void ScheduleSelfHeal(const Context& ctx, SnapshotRequest req);
  // The retry task's call: the save, as it stands now, joins the pending requests.
  void CaptureAgain(int64_t game_id, const std::string& save_id);
  void Emit(Event ev);
  void Bump(const Context& ctx, const SnapshotRequest& req, const BuiltArchive& out, const char* failure_message);

  WorkerConfig cfg_;
  Clock& clock_;
  Chan<bool> wake_{1};  // the intake added a request, or the queue closed

  mutable std::mutex mu_;
  PendingRequests pending_;  // guarded by mu_
  bool building_ = false;    // guarded by mu_
  bool closed_ = false;      // guarded by mu_: the request queue was closed

  WaitGroup heal_wg_;
  WaitGroup check_wg_;
  std::optional<UploadRetries> retries_;  // set when failed uploads are tried again
  uint64_t watcher_id_ = 0;               // of its watch on the ledger
};

}  // namespace vn::snapshot
