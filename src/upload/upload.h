// The upload worker: stores built archives in the cloud. For each archive it asks the backend for
// an upload intent, skips the transfer when the backend holds the snapshot already, otherwise
// sends the archive to the presigned URL (with a deadline, a few retries and progress events),
// completes the upload, records the save's last check time and deletes the archive. A failed
// upload is reported and its archive kept; the ledger hears whether another try could succeed, and
// the snapshot worker captures the save again when it could.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "restapi/restapi.h"
#include "snapshot/ledger.h"
#include "snapshot/records.h"

namespace vn::upload {

// Kinds of the upload worker's events.
using EventKind = std::string;
// Before and after each archive: UploadPending = archives waiting, plus 1 while one is handled.
inline constexpr const char* kEventStatsChanged = "STATS_CHANGED";
// The transfer starts (BytesUploaded 0) and then periodically while it runs.
inline constexpr const char* kEventUploadProgress = "UPLOAD_PROGRESS";
// The archive's upload ended; Err set on failure, HistoryID 0 when the backend assigned none.
inline constexpr const char* kEventHistoryEntryUpdated = "HISTORY_ENTRY_UPDATED";

struct Event {
  EventKind Kind;
  std::string OpID;
  int64_t GameID = 0;  // from the archive's manifest
  std::string SaveID;  // from the archive's manifest
  int64_t HistoryID = 0;
  std::string SnapshotID;
  int64_t BytesUploaded = 0;
  int64_t BytesTotal = 0;
  int UploadPending = 0;
  Error Err;
};

extern const Error ErrMissingUploadExpiry;  // "createUpload response missing upload_expires_at"
extern const Error ErrUploadURLExpired;     // "upload URL already expired before send"
extern const Error ErrClientError;          // "HTTP client error (4xx)"

// Whether an upload that failed with `cause` could succeed when tried again later: not when the
// service stops (ctx ended), nor when the backend refuses the session (signed out) or refuses the
// snapshot itself (an answer of 4xx but 408 and 429).
bool WorthRetrying(const Context& ctx, const Error& cause);

// VN_UPLOAD_PROGRESS_INTERVAL_MS as milliseconds when it is a positive whole number, else 5 s.
std::chrono::milliseconds ProgressIntervalFromEnv(const Getenv& getenv = OsGetenv);

struct WorkerConfig {
  Chan<snapshot::BuiltArchive> UploadReqs{4};
  std::shared_ptr<restapi::ClientIface> Client;
  Chan<Event> Events{64};
  // Object storage; the shared object-storage transport (which keeps presigned queries out of
  // error texts) when null.
  std::shared_ptr<httpclient::Doer> HTTPClient;
  snapshot::MtimeRecorder* Recorder = nullptr;  // not owned; must outlive Run. None: nothing recorded
  // Between progress events; zero reads VN_UPLOAD_PROGRESS_INTERVAL_MS.
  std::chrono::nanoseconds ProgressInterval{0};
  // Waits before the second, third and fourth attempt of a transfer.
  std::vector<std::chrono::nanoseconds> RetryWaits{std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                   std::chrono::milliseconds(400)};
  Clock* clock = nullptr;  // expiry checks, deadlines, retry waits, progress ticks; real when null
  // Told when each archive's upload ends; shared with the snapshot worker. Not owned, must
  // outlive Run; none: nobody is told.
  snapshot::UploadLedger* Ledger = nullptr;
};

class Worker {
 public:
  explicit Worker(WorkerConfig cfg);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The loop; returns when the context ends or the queue is closed.
  void Run(const Context& ctx);
  bool IsBusy() const { return busy_.load(); }

 private:
  void ProcessArchive(const Context& ctx, const snapshot::BuiltArchive& a);
  void Ended(const snapshot::BuiltArchive& a, snapshot::UploadEnd end);
  void MarkFailed(const snapshot::BuiltArchive& a, int64_t history_id, const Error& cause, bool retry);
  Error PutWithRetry(const Context& ctx, const snapshot::BuiltArchive& a, const std::string& url);
  Error DoPut(const Context& ctx, const snapshot::BuiltArchive& a, const std::string& url);
  void Emit(Event ev) { cfg_.Events.TrySend(std::move(ev)); }
  Event EventFor(const snapshot::BuiltArchive& a, const char* kind) const;

  WorkerConfig cfg_;
  Clock& clock_;
  // The last archive whose upload failed, per save. Keyed by game and save: saves of different
  // games may share an id (every save of a single-save game is "main").
  std::map<std::pair<int64_t, std::string>, std::string> failed_cache_;
  std::atomic<bool> busy_{false};
};

}  // namespace vn::upload
