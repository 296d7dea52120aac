#include "snapshot/ledger.h"

namespace vn::snapshot {

void UploadLedger::Handed(int64_t game_id, const std::string& save_id, const std::string& snapshot_id) {
  std::lock_guard lock(mu_);
  saves_[{game_id, save_id}].in_flight[snapshot_id]++;
}

void UploadLedger::Ended(int64_t game_id, const std::string& save_id, const std::string& snapshot_id,
                         UploadEnd end) {
  Ending ending{.game_id = game_id, .save_id = save_id, .snapshot_id = snapshot_id, .end = end};
  {
    std::lock_guard lock(mu_);
    Save& save = saves_[{game_id, save_id}];
    if (auto it = save.in_flight.find(snapshot_id); it != save.in_flight.end() && --it->second == 0) {
      save.in_flight.erase(it);
    }
    if (end == UploadEnd::kStored) save.stored = snapshot_id;
    // Archives are uploaded in the order they were handed: any still on its way came later.
    ending.newer_on_its_way = !save.in_flight.empty();
  }
  std::lock_guard lock(watcher_mu_);
  if (watcher_) watcher_(ending);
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

void UploadLedger::Forget(int64_t game_id, const std::string& save_id, const std::string& snapshot_id) {
  std::lock_guard lock(mu_);
  auto it = saves_.find({game_id, save_id});
  if (it != saves_.end() && it->second.stored == snapshot_id) it->second.stored.clear();
}

uint64_t UploadLedger::SetWatcher(Watcher watcher) {
  std::lock_guard lock(watcher_mu_);
  watcher_ = std::move(watcher);
  return ++watcher_id_;
}

void UploadLedger::ClearWatcher(uint64_t id) {
  std::lock_guard lock(watcher_mu_);
  if (id == watcher_id_) watcher_ = nullptr;
}

}  // namespace vn::snapshot
