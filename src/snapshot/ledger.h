// What became of the archives handed to the upload queue, per save: the snapshot ids still on
// their way to the backend and the last one the backend holds. A request carries the snapshot ids
// known when it was made, which are stale once it has waited behind an upload of the same save (or
// was re-tried after an abort); the snapshot worker asks here just before a build, so content that
// is stored or on its way is neither archived nor sent again.
// Thread-safe: the snapshot worker writes handovers, the upload worker the outcomes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vn::snapshot {

class UploadLedger {
 public:
  struct SaveUploads {
    std::string stored;                  // the last snapshot id the backend holds; empty: none known
    std::vector<std::string> in_flight;  // handed over, upload not ended
  };

  // An archive of the save went into the upload queue.
  void Handed(int64_t game_id, const std::string& save_id, const std::string& snapshot_id);
  // Its upload ended; `stored` when the backend now holds the snapshot (sent, or already there).
  void Ended(int64_t game_id, const std::string& save_id, const std::string& snapshot_id, bool stored);
  SaveUploads Of(int64_t game_id, const std::string& save_id) const;

 private:
  struct Save {
    std::string stored;
    std::map<std::string, int> in_flight;  // snapshot id -> archives of it still on their way
  };
  mutable std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, Save> saves_;
};

}  // namespace vn::snapshot
