#include "restore/worker.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "restore/extract.h"

namespace vn::restore {

Worker::Worker(WorkerConfig cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : RealClock()) {
  if (!cfg_.HTTPClient) cfg_.HTTPClient = restapi::S3SharedTransport();
  if (!cfg_.Rename) cfg_.Rename = OsRename;
}

void Worker::Run(const Context& ctx) {
  for (;;) {
    auto got = cfg_.RestoreReqs.Recv(ctx);
    if (!got) return;
    const RestoreRequest& req = *got;
    busy_ = true;
    if (Error err = DoRestore(ctx, req)) {
      Log().Error("restore: failed", {Err(err), F("op_id", req.OpID), F("save_id", req.SaveID),
                                      F("game_id", req.GameID), F("history_id", req.HistoryID),
                                      F("snapshot_id", req.SnapshotID)});
      cfg_.Events.TrySend(
          {.Kind = kEventOperationUpdated, .OpID = req.OpID, .GameID = req.GameID, .SaveID = req.SaveID, .Err = err});
    } else {
      Log().Info("restore: succeeded", {F("op_id", req.OpID), F("save_id", req.SaveID), F("game_id", req.GameID),
                                        F("history_id", req.HistoryID), F("snapshot_id", req.SnapshotID),
                                        F("destination_path", req.DestinationPath)});
      cfg_.Events.TrySend({.Kind = kEventSaveUpdated,
                           .OpID = req.OpID,
                           .GameID = req.GameID,
                           .SaveID = req.SaveID,
                           .HistoryID = req.HistoryID,
                           .RestoredPath = req.DestinationPath});
    }
    busy_ = false;
  }
}

Error Worker::DoRestore(const Context& ctx, const RestoreRequest& req) {
  const EngineHooks& engine = cfg_.Engine;
  if (!req.Force && engine.RootHealth && engine.RootHealth(req.GameID, req.SaveID) == "missing") return ErrRootMissing;

  auto url = cfg_.Client->GetDownloadURL(ctx, req.HistoryID);
  if (!url) return Errorf("get download URL: %w", url.error());
  if (url->ExpiresAt.IsZero()) return ErrNoDownloadExpiry;
  auto [deadline, ok] = restapi::S3RequestDeadline(url->ExpiresAt, clock_.Now());
  if (!ok) return Errorf("%w: expires_at %s", ErrDownloadURLExpired, FormatFileTime(url->ExpiresAt));

  // The deadline bounds the download only; it is released last, after the staging folder went.
  auto [download_ctx, release] = WithDeadline(ctx, SteadyAt(clock_, deadline), clock_);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release_on_exit{release};

  // The journal names the destination before the staging folder exists beside it, and the
  // staging folder before the download, so the next start finds both even when this process
  // dies at any point; it goes only once the staging folder went.
  Journal journal{.destinations = {req.DestinationPath}};
  if (!cfg_.JournalPath.empty()) {
    if (Error err = WriteJournal(cfg_.JournalPath, journal)) return Errorf("write restore journal: %w", err);
  }
  Error err;
  if (auto staging = StagingDir::Create(path::Dir(req.DestinationPath)); !staging) {
    err = staging.error();
  } else {
    journal.staging = staging->path();
    if (!cfg_.JournalPath.empty()) {
      if (Error werr = WriteJournal(cfg_.JournalPath, journal)) err = Errorf("write restore journal: %w", werr);
    }
    if (!err) err = RestoreInto(ctx, download_ctx, req, url->DownloadURL, staging->path());
    staging->Remove();
  }
  DropJournal(cfg_.JournalPath);
  return err;
}

Error Worker::RestoreInto(const Context& ctx, const Context& download_ctx, const RestoreRequest& req,
                          const std::string& url, const std::string& staging_dir) {
  auto archive = DownloadArchive(download_ctx, url, DownloadCap(req.ArchiveSizeBytes), staging_dir);
  if (!archive) return Errorf("download archive: %w", archive.error());

  auto extracted = ValidateAndExtract(ctx, *archive, staging_dir, req.SnapshotID, cfg_.Limits);
  if (!extracted) return extracted.error();

  // The engine holds the save as restoring, with its root unwatched, while the renames run.
  const EngineHooks& engine = cfg_.Engine;
  if (engine.AddInProgress) engine.AddInProgress(req.GameID, req.SaveID);
  if (engine.PauseRoot) {
    if (Error err = engine.PauseRoot(req.GameID, req.SaveID)) {
      Log().Warn("restore: pause root failed; proceeding",
                 {Err(err), F("game_id", req.GameID), F("save_id", req.SaveID)});
    }
  }
  SwapOptions swap;
  swap.rename = cfg_.Rename;
  swap.clock = &clock_;
  swap.journal_path = cfg_.JournalPath;
  swap.staging_dir = staging_dir;
  Error swap_err = SwapIntoPlace(req.DestinationPath, *extracted, req.Kind, swap);
  if (engine.ResumeRoot) {
    if (Error err = engine.ResumeRoot(req.GameID, req.SaveID)) {
      Log().Error("restore: resume root failed; monitoring degraded",
                  {Err(err), F("game_id", req.GameID), F("save_id", req.SaveID)});
    }
  }
  if (engine.RemoveInProgress) engine.RemoveInProgress(req.GameID, req.SaveID);
  return swap_err;
}

Result<std::string> Worker::DownloadArchive(const Context& ctx, const std::string& url, int64_t cap,
                                            const std::string& staging_dir) {
  std::optional<ArchiveFile> file;
  Error store_err;  // the download's own failure to store the body, reported as it is
  auto open_file = [&]() -> Error {
    auto f = ArchiveFile::Create(staging_dir, cap);
    if (!f) return f.error();
    file.emplace(std::move(*f));
    return kOk;
  };
  httpclient::Request req;
  req.url = url;
  // Only the body of a 200 answer is stored; any other is read to its end and dropped.
  req.on_response_body = [&](int status, std::string_view bytes) -> Error {
    if (status != 200) return kOk;
    if (!file) store_err = open_file();
    if (!store_err) store_err = file->Write(bytes);
    return store_err;
  };
  auto resp = cfg_.HTTPClient->Do(ctx, req);
  if (store_err) return Fail(store_err);
  if (!resp) return Fail(Errorf("HTTP GET: %w", resp.error()));
  if (resp->status_code != 200) return Fail(Errorf("unexpected HTTP status %d", resp->status_code));
  if (!file) {
    if (Error err = open_file()) return Fail(err);
  }
  if (Error err = file->Close()) return Fail(err);
  return file->path();
}

}  // namespace vn::restore
