#include "restore/worker.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "restore/active.h"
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

// The history entry, when it is one of the request's save: a restore brings back only what that
// save's history holds. Error (not found): "history entry %d is not in the history of save %q of
// game %d: %w".
Result<restapi::SaveHistoryItem> Worker::FindHistoryEntry(const Context& ctx, const RestoreRequest& req) {
  const std::string& save = req.HistorySaveID.empty() ? req.SaveID : req.HistorySaveID;
  auto items = cfg_.Client->ListSaveHistory(ctx, req.GameID);
  if (!items) return Fail(Errorf("list save history: %w", items.error()));
  for (const auto& item : *items) {
    if (item.ID != req.HistoryID) continue;
    if (item.GameID == req.GameID && item.SaveID == save) return item;
    break;
  }
  return Fail(Errorf("history entry %d is not in the history of save %q of game %d: %w", req.HistoryID, save,
                     req.GameID, restapi::ErrNotFound));
}

Error Worker::DoRestore(const Context& ctx, const RestoreRequest& given) {
  RestoreRequest req = given;
  const EngineHooks& engine = cfg_.Engine;
  if (!req.Force && engine.RootHealth && engine.RootHealth(req.GameID, req.SaveID) == "missing") return ErrRootMissing;
  // Recovery would take such a destination, or the pieces beside it, for another restore's.
  if (IsRestorePieceName(path::Base(req.DestinationPath))) {
    return Errorf("%w: %q is named like a piece of a restore", ErrUnfitDestination, req.DestinationPath);
  }

  auto url = cfg_.Client->GetDownloadURL(ctx, req.HistoryID);
  if (!url) return Errorf("get download URL: %w", url.error());
  if (req.SnapshotID.empty()) {
    auto entry = FindHistoryEntry(ctx, req);
    if (!entry) return entry.error();
    req.SnapshotID = entry->SnapshotID;
    if (req.ArchiveSizeBytes <= 0) req.ArchiveSizeBytes = entry->ArchiveSizeBytes;
  }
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
  // staging folder before it is created, so the next start finds both even when this process
  // dies at any point; the record goes only once the staging folder went.
  RestoreJournal journal(cfg_.JournalPath);
  if (Error err = journal.Begin({.destinations = {req.DestinationPath}})) return err;
  const std::string clean_dest = path::Clean(req.DestinationPath);
  detail::MarkActive(clean_dest);
  Error err;
  auto staging = StagingDir::Create(path::Dir(req.DestinationPath), [&journal](const std::string& dir) {
    Journal record = journal.record();
    record.staging = dir;
    return journal.Record(record);
  });
  if (!staging) {
    err = staging.error();
  } else {
    err = RestoreInto(ctx, download_ctx, req, url->DownloadURL, staging->path(), journal);
    staging->Remove();
  }
  detail::UnmarkActive(clean_dest);
  journal.End();
  return err;
}

Error Worker::RestoreInto(const Context& ctx, const Context& download_ctx, const RestoreRequest& req,
                          const std::string& url, const std::string& staging_dir, RestoreJournal& journal) {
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
  swap.journal = &journal;
  swap.after_commit = cfg_.AfterCommit;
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
  if (!resp) {
    Error err = Errorf("HTTP GET: %w", resp.error());
    // No answer while the download was still wanted: the network is away or stalled.
    return Fail(ctx.Err() ? err : restapi::TransferOffline(err));
  }
  if (resp->status_code != 200) return Fail(Errorf("unexpected HTTP status %d", resp->status_code));
  if (!file) {
    if (Error err = open_file()) return Fail(err);
  }
  if (Error err = file->Close()) return Fail(err);
  return file->path();
}

}  // namespace vn::restore
