// What became of the archives handed to the upload queue, per save: the snapshot ids still on
// their way to the backend and the last one the backend holds. A request carries the snapshot ids
// known when it was made, which are stale once it has waited behind an upload of the same save (or
// was re-tried after an abort); the snapshot worker asks here just before a build, so content that
// is stored or on its way is neither archived nor sent again (a manual snapshot sends content on its
// way once more, and goes by what the backend says it holds rather than by what is recorded here).
// What the ledger knows belongs to the session that stored it: once that ends (a sign-out, any
// stop of the engine) nothing counts as stored or on its way, and the uploads still under way end
// without marking anything stored. Entries deleted elsewhere are forgotten as a read of the history
// shows them gone (ForgetUnheld).
// Thread-safe: the snapshot worker writes handovers, the upload worker the outcomes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vn::snapshot {

// How an archive's upload ended.
enum class UploadEnd {
  kStored,  // the backend holds the snapshot (sent, or already there)
  kRetry,   // not stored, for a passing cause (an outage, a server fault, an expired URL): worth another try
  kFailed,  // not stored, and another try would not help: the backend refused the snapshot or the
            // session, or the service stops
};

class UploadLedger {
 public:
  struct SaveUploads {
    std::string stored;                  // the last snapshot id the backend holds; empty: none known
    std::vector<std::string> in_flight;  // handed over, upload not ended
  };
  struct Ending {
    int64_t game_id = 0;
    std::string save_id;
    std::string snapshot_id;
    UploadEnd end = UploadEnd::kStored;
    bool newer_on_its_way = false;  // another archive of the save, handed later, is still on its way
  };
  // Told of every upload's end once the ledger has noted it, on the thread that reported it.
  using Watcher = std::function<void(const Ending&)>;
  // Whether a completed history entry of the save holds the snapshot.
  using HeldFn = std::function<bool(const std::string& save_id, const std::string& snapshot_id)>;

  // An archive of the save went into the upload queue.
  void Handed(int64_t game_id, const std::string& save_id, const std::string& snapshot_id);
  // Its upload ended. One handed before the session ended marks nothing stored.
  void Ended(int64_t game_id, const std::string& save_id, const std::string& snapshot_id, UploadEnd end);
  SaveUploads Of(int64_t game_id, const std::string& save_id) const;
  // The backend no longer holds `snapshot_id` for the save (its history entry was deleted): it is
  // no longer the save's stored snapshot.
  void Forget(int64_t game_id, const std::string& save_id, const std::string& snapshot_id);

  // A point in the record of uploads that ended stored: a read of the backend begun at a mark shows
  // at least what was stored up to it.
  uint64_t Mark() const;
  // Nothing of the save is on its way and nothing was stored after `mark`: a read of the backend
  // begun at `mark` shows every upload of the save that this session stored.
  bool SettledSince(int64_t game_id, const std::string& save_id, uint64_t mark) const;
  // A read of the game's history, begun at `mark`, found what `held` says: each settled save whose
  // stored snapshot no completed entry holds (deleted, here or elsewhere) is forgotten. `held` must
  // not call the ledger.
  void ForgetUnheld(int64_t game_id, const HeldFn& held, uint64_t mark);
  // The session ends: nothing counts as stored or on its way any more, and the uploads still under
  // way end without marking anything stored.
  void EndSession();

  // One watcher at a time, replacing an earlier one; it must not block, nor call the ledger. Returns
  // what ClearWatcher takes.
  uint64_t SetWatcher(Watcher watcher);
  // Removes the watcher that SetWatcher gave `id` for, unless another replaced it. Waits for a call
  // of it that is under way, so its owner may go once this returns.
  void ClearWatcher(uint64_t id);

 private:
  struct Save {
    std::string stored;
    uint64_t stored_at = 0;                // the mark of its upload's end
    std::map<std::string, int> in_flight;  // snapshot id -> archives of it still on their way
    std::map<std::string, int> earlier;    // the same, handed before the session ended
  };
  static bool Settled(const Save& save, uint64_t mark) { return save.in_flight.empty() && save.stored_at <= mark; }

  mutable std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, Save> saves_;
  uint64_t stores_ = 0;  // uploads ended stored so far
  std::mutex watcher_mu_;  // held while the watcher runs, never together with mu_
  Watcher watcher_;
  uint64_t watcher_id_ = 0;
};

}  // namespace vn::snapshot
