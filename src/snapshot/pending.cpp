/*
 * Implements PendingRequests with two ordered sets, each a list for arrival order plus a hash
 * index from key to list node. Replacing, removing or popping a save's request therefore never
 * scans the list. A per-key counter of manual requests under check blocks automatic requests for
 * that save until each check ends.
 */
#include "snapshot/pending.h"

#include <utility>

namespace vn::snapshot {

namespace {

// Game id in decimal, NUL, save id: saves of different games may share an id.
std::string PendingKey(int64_t game_id, const std::string& save_id) {
  std::string key = std::to_string(game_id);
  // The NUL cannot occur in a decimal number, so game 1 with save "23" and game 12 with save "3"
  // get different keys.
  key.push_back('\0');
  key += save_id;
  return key;
}

}  // namespace

void PendingRequests::Fifo::Put(std::string key, SnapshotRequest req) {
  // A repeated key replaces the stored request in place, so the save keeps its original position.
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->req = std::move(req);
    return;
  }
  order_.push_back({key, std::move(req)});
  // List iterators stay valid across other insertions and erasures, so the index may keep the
  // node's iterator.
  index_.emplace(std::move(key), std::prev(order_.end()));
}

bool PendingRequests::Fifo::Erase(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

std::optional<SnapshotRequest> PendingRequests::Fifo::Pop() {
  if (order_.empty()) return std::nullopt;
  Entry front = std::move(order_.front());
  order_.pop_front();
  index_.erase(front.key);
  return std::move(front.req);
}

void PendingRequests::Fifo::Clear() {
  index_.clear();
  order_.clear();
}

void PendingRequests::Add(SnapshotRequest req, bool checked) {
  std::string key = PendingKey(req.GameID, req.SaveID);
  // Ending the check before adding keeps Size from counting this request twice, as checked and as
  // pending.
  if (checked) CheckEnded(req.GameID, req.SaveID);
  if (req.Trigger == TriggerManual) {
    auto_.Erase(key);
    manual_.Put(std::move(key), std::move(req));
  } else if (!manual_.Contains(key) && !checking_.contains(key)) {
    auto_.Put(std::move(key), std::move(req));
  }
}

void PendingRequests::Checking(int64_t game_id, const std::string& save_id) {
  std::string key = PendingKey(game_id, save_id);
  auto_.Erase(key);
  // A counter, since one save may have several manual requests under check at once.
  checking_[std::move(key)]++;
  checks_++;
}

void PendingRequests::CheckEnded(int64_t game_id, const std::string& save_id) {
  auto it = checking_.find(PendingKey(game_id, save_id));
  // An unmatched CheckEnded is ignored and leaves checks_ unchanged.
  if (it == checking_.end()) return;
  if (--it->second == 0) checking_.erase(it);
  checks_--;
}

std::optional<SnapshotRequest> PendingRequests::Next() {
  if (auto req = manual_.Pop()) return req;
  return auto_.Pop();
}

void PendingRequests::Clear() {
  manual_.Clear();
  auto_.Clear();
  checking_.clear();
  checks_ = 0;
}

}  // namespace vn::snapshot
