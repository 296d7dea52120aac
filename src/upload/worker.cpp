/*
 * Takes built archives from the upload request channel one at a time and carries each through a
 * createUpload call, a PUT of the archive file to the returned URL, and a completion call. Each
 * outcome goes to the ledger through Ended, to the client metrics, and to listeners as events. An
 * archive that fails stays on disk, recorded per game and save in failed_cache_. WorthRetrying
 * decides whether a failure is marked for a later retry or as final. PutWithRetry only repeats the
 * PUT itself, with waits taken from the config. DoPut streams the file while a helper task turns
 * byte counts into periodic progress events.
 */
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "observability/metrics.h"
#include "upload/upload.h"

namespace vn::upload {

const Error ErrMissingUploadExpiry = Error::New("createUpload response missing upload_expires_at");
const Error ErrUploadURLExpired = Error::New("upload URL already expired before send");
const Error ErrClientError = Error::New("HTTP client error (4xx)");

// A finished context, missing auth, not-found, conflict and invalid-argument failures are final.
// Any other answered 4xx is retried only for 408 or 429. Everything else is retried, including 5xx
// and failures that carry no answered status.
bool WorthRetrying(const Context& ctx, const Error& cause) {
  if (ctx.Err()) return false;
  if (Is(cause, restapi::ErrAuthRequired)) return false;
  if (Is(cause, restapi::ErrNotFound) || Is(cause, restapi::ErrConflict) || Is(cause, restapi::ErrInvalidArgument)) {
    return false;
  }
  const int status = restapi::AnsweredStatus(cause);
  if (status >= 400 && status < 500) return status == 408 || status == 429;
  return true;
}

// Only a positive integer counts: "250" gives 250 ms, while an unset, unparsable, zero or negative
// value gives 5 s.
std::chrono::milliseconds ProgressIntervalFromEnv(const Getenv& getenv) {
  auto ms = ParseInt(getenv("VN_UPLOAD_PROGRESS_INTERVAL_MS"));
  if (ms && *ms > 0) return std::chrono::milliseconds(*ms);
  return std::chrono::seconds(5);
}

// clock_ reads cfg_ after cfg_ has been moved in, so cfg_ must stay declared before clock_. A zero
// or negative ProgressInterval is replaced by the environment's value.
Worker::Worker(WorkerConfig cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : RealClock()) {
  if (!cfg_.HTTPClient) cfg_.HTTPClient = restapi::S3SharedTransport();
  if (cfg_.ProgressInterval <= std::chrono::nanoseconds::zero()) cfg_.ProgressInterval = ProgressIntervalFromEnv();
}

void Worker::Run(const Context& ctx) {
  for (;;) {
    auto archive = cfg_.UploadReqs.Recv(ctx);
    if (!archive) return;
    busy_ = true;
    // The +1 counts the archive just taken, which has already left the queue: with two still
    // queued, 3 are reported pending.
    Emit({.Kind = kEventStatsChanged, .UploadPending = static_cast<int>(cfg_.UploadReqs.Size()) + 1});
    ProcessArchive(ctx, *archive);
    busy_ = false;
    Emit({.Kind = kEventStatsChanged, .UploadPending = static_cast<int>(cfg_.UploadReqs.Size())});
  }
}

Event Worker::EventFor(const snapshot::BuiltArchive& a, const char* kind) const {
  return {.Kind = kind,
          .OpID = a.OpID,
          .GameID = a.Manifest.GameID,
          .SaveID = a.Manifest.SaveID,
          .SnapshotID = a.SnapshotID};
}

void Worker::ProcessArchive(const Context& ctx, const snapshot::BuiltArchive& a) {
  const auto started = clock_.SteadyNow();
  auto& metrics = observability::globalClientMetrics();
  const int64_t game_id = a.Manifest.GameID;
  const std::string& save_id = a.Manifest.SaveID;
  // Every failure path records an error attempt and the time since started, then marks the
  // archive. history_id is 0 when the server has not yet assigned an entry.
  auto failed = [&](int64_t history_id, const Error& cause) {
    metrics.RecordUploadAttempt("error");
    metrics.RecordUploadDuration(clock_.SteadyNow() - started);
    MarkFailed(a, history_id, cause, WorthRetrying(ctx, cause));
  };

  auto manifest_json = snapshot::EncodeManifest(a.Manifest);
  if (!manifest_json) {
    Log().Error("upload: marshal manifest", {Err(manifest_json.error()), F("snapshot_id", a.SnapshotID)});
    return failed(0, Errorf("marshal manifest: %w", manifest_json.error()));
  }

  restapi::CreateUploadRequest req;
  req.GameID = game_id;
  req.SaveID = save_id;
  req.SnapshotID = a.SnapshotID;
  req.ArchiveFormat = ".tar.lz4";
  // An empty SaveName falls back to the save id.
  req.SaveName = a.SaveName.empty() ? save_id : a.SaveName;
  req.IsManual = a.IsManual;
  req.ManifestJSON = std::move(*manifest_json);
  req.ArchiveSizeBytes = a.ArchiveSizeBytes;
  req.DiskSizeBytes = a.DiskSizeBytes;
  // Layout fields are sent only when set (nonzero or nonempty); otherwise the request leaves them
  // unset.
  if (a.Manifest.LayoutID != 0) req.LayoutID = a.Manifest.LayoutID;
  if (a.Manifest.LayoutVersion != 0) req.LayoutVersion = a.Manifest.LayoutVersion;
  if (!a.Manifest.LayoutSource.empty()) req.LayoutSource = a.Manifest.LayoutSource;

  auto intent = cfg_.Client->CreateUpload(ctx, req);
  if (!intent) {
    Log().Error("upload: createUpload failed", {Err(intent.error()), F("snapshot_id", a.SnapshotID),
                                                F("save_id", save_id), F("game_id", game_id)});
    return failed(0, Errorf("createUpload: %w", intent.error()));
  }
  const int64_t history_id = intent->ID;

  // The server already holds this blob, so nothing is sent. The local archive is deleted and the
  // run counts as a short-circuit, not an attempt. The check time is bumped with an empty snapshot
  // id.
  if (intent->Status == "completed") {
    metrics.RecordUploadShortCircuit();
    metrics.RecordUploadDuration(clock_.SteadyNow() - started);
    Log().Info("upload: short-circuit (blob already exists)", {F("snapshot_id", a.SnapshotID), F("save_id", save_id),
                                                               F("game_id", game_id), F("history_id", history_id)});
    if (!a.CheckStartedAt.IsZero() && cfg_.Recorder) {
      if (Error err = cfg_.Recorder->BumpLastCheckTime(ctx, game_id, save_id, a.CheckStartedAt, "")) {
        Log().Warn("upload: failed to bump last_check_time after server short-circuit",
                   {Err(err), F("save_id", save_id), F("game_id", game_id)});
      }
    }
    ::unlink(a.ArchivePath.c_str());
    Ended(a, snapshot::UploadEnd::kStored);
    Event ev = EventFor(a, kEventHistoryEntryUpdated);
    ev.HistoryID = history_id;
    return Emit(std::move(ev));
  }

  // A pending entry without a URL or expiry cannot be sent; the failure carries history_id so that
  // entry is the one updated.
  if (!intent->UploadURL || intent->UploadURL->empty()) {
    Error err = Error::New("server returned pending status but no upload_url");
    Log().Error("upload: unexpected response", {Err(err), F("snapshot_id", a.SnapshotID)});
    return failed(history_id, err);
  }
  if (!intent->UploadExpiresAt) {
    Log().Error("upload: missing upload expiry; not sending", {Err(ErrMissingUploadExpiry), F("snapshot_id", a.SnapshotID),
                                                                F("save_id", save_id), F("game_id", game_id)});
    return failed(history_id, ErrMissingUploadExpiry);
  }
  const Time expiry = *intent->UploadExpiresAt;
  // When this reports not ok, the URL is treated as expired and the archive is not sent.
  auto [deadline, ok] = restapi::S3RequestDeadline(expiry, clock_.Now());
  if (!ok) {
    Error err = Errorf("%w: upload_expires_at %s", ErrUploadURLExpired, FormatFileTime(expiry));
    Log().Error("upload: upload URL expired before send; not sending",
                {Err(err), F("snapshot_id", a.SnapshotID), F("save_id", save_id), F("game_id", game_id)});
    return failed(history_id, err);
  }

  // The deadline may already lie in the past: the transfer then fails at once, untried.
  auto [put_ctx, release] = WithDeadline(ctx, SteadyAt(clock_, deadline), clock_);
  // The first progress event carries only the total, so listeners learn the size before any byte
  // goes out.
  Event first = EventFor(a, kEventUploadProgress);
  first.BytesTotal = a.ArchiveSizeBytes;
  Emit(std::move(first));
  Error put_err = PutWithRetry(put_ctx, a, *intent->UploadURL);
  // The deadline context is released once the PUT ends. CompleteUpload then runs on the outer ctx,
  // unbound by the URL expiry.
  release();
  if (put_err) {
    Log().Error("upload: PUT failed after retries",
                {Err(put_err), F("snapshot_id", a.SnapshotID), F("save_id", save_id), F("game_id", game_id)});
    return failed(history_id, put_err);
  }

  // A failed completion is only logged; the upload is still counted as stored and as a success.
  if (Error err = cfg_.Client->CompleteUpload(ctx, history_id)) {
    Log().Error("upload: complete call failed after successful PUT; server will reconcile",
                {Err(err), F("snapshot_id", a.SnapshotID), F("save_id", save_id), F("game_id", game_id),
                 F("history_id", history_id)});
  }
  if (!a.CheckStartedAt.IsZero() && cfg_.Recorder) {
    if (Error err = cfg_.Recorder->BumpLastCheckTime(ctx, game_id, save_id, a.CheckStartedAt, a.SnapshotID)) {
      Log().Warn("upload: failed to bump last_check_time after 201 success",
                 {Err(err), F("save_id", save_id), F("game_id", game_id)});
    }
  }
  ::unlink(a.ArchivePath.c_str());
  Ended(a, snapshot::UploadEnd::kStored);
  const auto took = clock_.SteadyNow() - started;
  metrics.RecordUploadAttempt("success");
  metrics.RecordUploadDuration(took);
  Log().Info("upload: succeeded", {F("snapshot_id", a.SnapshotID), F("save_id", save_id), F("game_id", game_id),
                                   F("history_id", history_id), F("size_bytes", a.ArchiveSizeBytes),
                                   F("duration", took)});
  Event done = EventFor(a, kEventHistoryEntryUpdated);
  done.HistoryID = history_id;
  Emit(std::move(done));
}

// Without a ledger this does nothing.
void Worker::Ended(const snapshot::BuiltArchive& a, snapshot::UploadEnd end) {
  if (cfg_.Ledger) cfg_.Ledger->Ended(a.Manifest.GameID, a.Manifest.SaveID, a.SnapshotID, end);
}

// Keeps at most one failed archive file per game and save pair. An older file under a different
// path is deleted, while the same path is kept. The event carries the cause for listeners.
void Worker::MarkFailed(const snapshot::BuiltArchive& a, int64_t history_id, const Error& cause, bool retry) {
  auto key = std::make_pair(a.Manifest.GameID, a.Manifest.SaveID);
  auto it = failed_cache_.find(key);
  if (it != failed_cache_.end() && it->second != a.ArchivePath) ::unlink(it->second.c_str());
  failed_cache_[key] = a.ArchivePath;
  Ended(a, retry ? snapshot::UploadEnd::kRetry : snapshot::UploadEnd::kFailed);
  Event ev = EventFor(a, kEventHistoryEntryUpdated);
  ev.HistoryID = history_id;
  ev.Err = cause;
  Emit(std::move(ev));
}

// With two RetryWaits there are three attempts: RetryWaits[0] is waited before the second and
// RetryWaits[1] before the third. An interrupted wait returns its own error at once. Client
// errors, cancellation and deadline errors stop without further attempts. Only exhausting every
// attempt wraps the last error with the count.
Error Worker::PutWithRetry(const Context& ctx, const snapshot::BuiltArchive& a, const std::string& url) {
  const int attempts = static_cast<int>(cfg_.RetryWaits.size()) + 1;
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      if (Error err = clock_.Sleep(ctx, cfg_.RetryWaits[attempt - 2])) return err;
    }
    last = DoPut(ctx, a, url);
    if (!last) return kOk;
    if (Is(last, ErrClientError) || Is(last, ErrCanceled) || Is(last, ErrDeadlineExceeded)) return last;
    if (attempt < attempts) {
      observability::globalClientMetrics().RecordUploadRetry();
      Log().Warn("upload: PUT transient failure; will retry",
                 {Err(last), F("snapshot_id", a.SnapshotID), F("save_id", a.Manifest.SaveID),
                  F("game_id", a.Manifest.GameID), F("attempt", attempt), F("max_retries", attempts - 1)});
    }
  }
  return Errorf("PUT failed after %d attempts: %w", attempts, last);
}

// The file is opened per attempt, so each retry streams it from the start.
Error Worker::DoPut(const Context& ctx, const snapshot::BuiltArchive& a, const std::string& url) {
  UniqueFd fd(::open(a.ArchivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Errorf("open archive: %w", Error::Sys("open", a.ArchivePath, errno));

  // The queue holds 8 counts; the upload callback drops any that do not fit, and the emitter only
  // needs the latest.
  Chan<int64_t> progress(8);
  httpclient::Request req;
  req.method = "PUT";
  req.url = url;
  req.body = httpclient::Body::FromFd(fd.get(), a.ArchiveSizeBytes);
  // Runs on the sending side: offers the running total and never waits (a full queue drops it).
  req.on_upload_progress = [progress](int64_t sent) { progress.TrySend(sent); };

  // a is captured by reference; the Join below keeps the task within this call. On each tick the
  // emitter sends the latest count, or nothing while no byte has been reported. It stops once
  // progress is closed or ctx is done.
  Task emitter = Go("upload-progress-emitter", [this, ctx, progress, &a] {
    Ticker tick = clock_.NewTicker(cfg_.ProgressInterval);
    int64_t latest = 0;
    bool done = false;
    Select sel;
    sel.Recv(progress, [&](int64_t v) { latest = v; }, [&] { done = true; });
    sel.Recv(tick.C(), [&](SteadyTime) {
      if (latest <= 0) return;
      Event ev = EventFor(a, kEventUploadProgress);
      ev.BytesUploaded = latest;
      ev.BytesTotal = a.ArchiveSizeBytes;
      Emit(std::move(ev));
    });
    sel.Done(ctx, [&] { done = true; });
    while (!done) sel.Wait();
    tick.Stop();
  });
  auto resp = cfg_.HTTPClient->Do(ctx, req);
  // Closing the channel ends the emitter's loop, which the Join then waits for.
  progress.Close();
  emitter.Join();  // no progress event follows the attempt

  if (!resp) {
    Error err = Errorf("PUT: %w", resp.error());
    // No answer while the transfer was still wanted: the network is away or stalled. An archive
    // that could not be read is this machine's fault.
    if (ctx.Err() || Is(resp.error(), httpclient::ErrRequestBody)) return err;
    return restapi::TransferOffline(err);
  }
  const int code = resp->status_code;
  // A 4xx becomes ErrClientError with its status attached, so PutWithRetry stops and WorthRetrying
  // can still pick out 408 and 429.
  if (code >= 400 && code < 500) {
    return restapi::WithAnsweredStatus(ErrClientError, Sprintf("%s: status %d", ErrClientError.Text(), code), code);
  }
  // A 5xx is a plain error that PutWithRetry retries. Any code below 400, such as 2xx or 3xx,
  // counts as success.
  if (code >= 500) return Errorf("S3 server error: status %d", code);
  return kOk;
}

}  // namespace vn::upload
