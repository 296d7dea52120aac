// The restore worker: brings a cloud history entry back onto the disk. For each request it checks
// the save's root, gets a presigned download URL, downloads the archive into a staging folder
// beside the destination, validates and extracts it, and swaps the extracted save into place while
// the monitoring engine holds the save as restoring with its root unwatched.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "restapi/restapi.h"
#include "restore/extract.h"
#include "restore/restore.h"
#include "restore/swap.h"

namespace vn::restore {

// What the worker asks of the monitoring engine, as separate operations so it can be wired (and
// tested) without the engine. Empty ones are skipped.
struct EngineHooks {
  // "ok", "missing" or another state of the save's root.
  std::function<std::string(int64_t game_id, const std::string& save_id)> RootHealth;
  std::function<void(int64_t game_id, const std::string& save_id)> AddInProgress;
  std::function<void(int64_t game_id, const std::string& save_id)> RemoveInProgress;
  std::function<Error(int64_t game_id, const std::string& save_id)> PauseRoot;
  std::function<Error(int64_t game_id, const std::string& save_id)> ResumeRoot;
};

struct WorkerConfig {
  Chan<RestoreRequest> RestoreReqs{4};
  std::shared_ptr<restapi::ClientIface> Client;
  Chan<Event> Events{64};
  EngineHooks Engine;
  // Object storage; the shared object-storage transport (which keeps presigned queries out of
  // error texts) when null.
  std::shared_ptr<httpclient::Doer> HTTPClient;
  RenameFn Rename;          // the swap's rename; OsRename when empty
  std::string JournalPath;  // the restore journal (JournalPath of the state folder); none when empty
  ExtractLimits Limits;     // bounds on extraction
  Clock* clock = nullptr;   // expiry checks, the download deadline, swap retries; real when null
  // The swap's after_commit: runs once a swap has committed, before any old copy is deleted.
  std::function<void()> AfterCommit;
};

class Worker {
 public:
  explicit Worker(WorkerConfig cfg);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The loop; returns when the context ends or the queue is closed.
  void Run(const Context& ctx);
  bool IsBusy() const { return busy_.load(); }

  // One restore, start to end (the loop's body without its report).
  Error DoRestore(const Context& ctx, const RestoreRequest& req);

 private:
  // Download, extraction and swap inside a staging folder that the caller removes.
  Error RestoreInto(const Context& ctx, const Context& download_ctx, const RestoreRequest& req, const std::string& url,
                    const std::string& staging_dir, RestoreJournal& journal);
  Result<restapi::SaveHistoryItem> FindHistoryEntry(const Context& ctx, const RestoreRequest& req);
  // Brings at most `cap` bytes.
  Result<std::string> DownloadArchive(const Context& ctx, const std::string& url, int64_t cap,
                                      const std::string& staging_dir);

  WorkerConfig cfg_;
  Clock& clock_;
  std::atomic<bool> busy_{false};
};

}  // namespace vn::restore
