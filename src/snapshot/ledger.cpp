/*
 * Keeps, per save keyed by game id and save id, counts of archives handed over and not yet ended,
 * the same counts carried over from an ended session, and the last stored snapshot with the value
 * of the store counter when it was stored. Handed, Ended and EndSession move counts between these
 * maps under mu_. Ended then calls the watcher under watcher_mu_ only after mu_ is released, so
 * the two locks are never held together.
 */
#include "snapshot/ledger.h"

#include <iterator>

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
    // operator[] creates the save's record when an end arrives for a save not yet known.
    Save& save = saves_[{game_id, save_id}];
    // Archives are uploaded in the order they were handed: one of an ended session ends before any
    // archive of the same content handed since.
    bool of_this_session = true;
    // A matching archive from the ended session is counted down first, because it was queued
    // before any of this session's archives with the same id and so ends first.
    if (auto it = save.earlier.find(snapshot_id); it != save.earlier.end()) {
      of_this_session = false;
      if (--it->second == 0) save.earlier.erase(it);
    } else if (auto it = save.in_flight.find(snapshot_id); it != save.in_flight.end() && --it->second == 0) {
      save.in_flight.erase(it);
    }
    if (end == UploadEnd::kStored && of_this_session) {
      save.stored = snapshot_id;
      // stores_ counts stored ends over all saves; stored_at keeps the value so Settled can tell
      // whether this store came after a mark.
      save.stored_at = ++stores_;
    }
    // Any still on its way came later.
    ending.newer_on_its_way = !save.in_flight.empty();
  }
  // Holding watcher_mu_ during the call is what lets ClearWatcher wait for a call already under
  // way.
  std::lock_guard lock(watcher_mu_);
  if (watcher_) watcher_(ending);
}

UploadLedger::SaveUploads UploadLedger::Of(int64_t game_id, const std::string& save_id) const {
  std::lock_guard lock(mu_);
  SaveUploads out;
  auto it = saves_.find({game_id, save_id});
  if (it == saves_.end()) return out;
  out.stored = it->second.stored;
  // One entry per id in ascending order, however many archives of that id are on their way.
  for (const auto& [id, n] : it->second.in_flight) out.in_flight.push_back(id);
  return out;
}

void UploadLedger::Forget(int64_t game_id, const std::string& save_id, const std::string& snapshot_id) {
  std::lock_guard lock(mu_);
  auto it = saves_.find({game_id, save_id});
  // Only a stored id equal to the deleted one is cleared; a newer store made since is kept.
  if (it != saves_.end() && it->second.stored == snapshot_id) it->second.stored.clear();
}

uint64_t UploadLedger::Mark() const {
  std::lock_guard lock(mu_);
  return stores_;
}

bool UploadLedger::SettledSince(int64_t game_id, const std::string& save_id, uint64_t mark) const {
  std::lock_guard lock(mu_);
  auto it = saves_.find({game_id, save_id});
  return it == saves_.end() || Settled(it->second, mark);
}

void UploadLedger::ForgetUnheld(int64_t game_id, const HeldFn& held, uint64_t mark) {
  std::lock_guard lock(mu_);
  // Keys sort by game id first, and the empty save id is the smallest, so the loop starts at the
  // game's first save and stops at the next game.
  for (auto it = saves_.lower_bound({game_id, ""}); it != saves_.end() && it->first.first == game_id; ++it) {
    Save& save = it->second;
    if (!save.stored.empty() && Settled(save, mark) && !held(it->first.second, save.stored)) save.stored.clear();
  }
}

void UploadLedger::EndSession() {
  std::lock_guard lock(mu_);
  for (auto it = saves_.begin(); it != saves_.end();) {
    Save& save = it->second;
    // Counts move to earlier rather than being dropped, so Ended can still tell an old session's
    // archive from a new one of the same id.
    for (const auto& [id, n] : save.in_flight) save.earlier[id] += n;
    save.in_flight.clear();
    save.stored.clear();
    // A save's record survives only while archives of the ended session are still outstanding.
    it = save.earlier.empty() ? saves_.erase(it) : std::next(it);
  }
}

uint64_t UploadLedger::SetWatcher(Watcher watcher) {
  std::lock_guard lock(watcher_mu_);
  watcher_ = std::move(watcher);
  // Each call gives a new id, so a ClearWatcher from a replaced owner finds a different id and
  // leaves the newer watcher in place.
  return ++watcher_id_;
}

void UploadLedger::ClearWatcher(uint64_t id) {
  std::lock_guard lock(watcher_mu_);
  if (id == watcher_id_) watcher_ = nullptr;
}

}  // namespace vn::snapshot
