// The snapshot worker: the one task that builds snapshots. It coalesces requests per save into a
// manual and an automatic pending set, builds one request at a time (manual ones first), records
// the save's last check time when nothing needs uploading, hands built archives to the upload
// queue and tries an automatic capture again when files changed under it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "snapshot/records.h"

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
};

class Worker {
 public:
  explicit Worker(WorkerConfig cfg);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The loop. Returns when the context ends or the request queue is closed, after every re-try
  // task has finished.
  void Run(const Context& ctx);
  // A request is being handled.
  bool IsBusy() const { return busy_.load(); }

 private:
  void TakeIn(SnapshotRequest req);
  void SendPending();
  // False when the worker must end (the context ended while waiting for the upload queue).
  bool Handle(const Context& ctx, const SnapshotRequest& req);
  void ScheduleSelfHeal(const Context& ctx, SnapshotRequest req);
  void Emit(Event ev);
  void Bump(const Context& ctx, const SnapshotRequest& req, const BuiltArchive& out, const char* failure_message);

  WorkerConfig cfg_;
  Clock& clock_;
  std::map<std::string, SnapshotRequest> manual_;
  std::map<std::string, SnapshotRequest> auto_;
  WaitGroup heal_wg_;
  std::atomic<bool> busy_{false};
};

}  // namespace vn::snapshot
