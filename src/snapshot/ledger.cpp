#include "snapshot/ledger.h"

namespace vn::snapshot {

void UploadLedger::Handed(int64_t game_id, const std::string& save_id, const std::string& snapshot_id) {
  std::lock_guard lock(mu_);
  saves_[{game_id, save_id}].in_flight[snapshot_id]++;
}

void UploadLedger::Ended(int64_t game_id, const std::string& save_id, const std::string& snapshot_id,
                         bool stored) {
  std::lock_guard lock(mu_);
  Save& save = saves_[{game_id, save_id}];
  if (auto it = save.in_flight.find(snapshot_id); it != save.in_flight.end() && --it->second == 0) {
    save.in_flight.erase(it);
  }
  if (stored) save.stored = snapshot_id;
}

UploadLedger::SaveUploads UploadLedger::Of(int64_t game_id, const std::string& save_id) const {
  std::lock_guard lock(mu_);
  SaveUploads out;
  auto it = saves_.find({game_id, save_id});
  if (it == saves_.end()) return out;
  out.stored = it->second.stored;
  for (const auto& [id, n] : it->second.in_flight) out.in_flight.push_back(id);
  return out;
}

}  // namespace vn::snapshot
