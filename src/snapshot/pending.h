// The snapshot worker's pending sets: at most one request per save, manual ones served before
// automatic ones, and within each set the saves in the order they first asked. A save that asks
// again keeps its place (its newer request replaces the older one), so a save that keeps changing
// cannot push others back, and a save asking during its own build joins at the back. A manual
// request may first be checked (the worker asks the backend what it holds of the save); meanwhile
// it counts as pending, and the save as having a manual request. Not thread-safe: the worker
// guards it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "snapshot/records.h"

namespace vn::snapshot {

class PendingRequests {
 public:
  // A manual request takes the save's manual slot and removes its automatic one; an automatic
  // request is dropped while the save has a manual one pending or being checked. `checked`: the
  // manual request's check has ended.
  void Add(SnapshotRequest req, bool checked = false);
  // A manual request of the save is being checked before it is added: the save's automatic
  // request is removed, as the manual request's arrival would.
  void Checking(int64_t game_id, const std::string& save_id);
  // A check of the save's manual request ended; the request is added apart, or dropped.
  void CheckEnded(int64_t game_id, const std::string& save_id);
  // The next request to build, removed from its set: the oldest manual one, else the oldest
  // automatic one. Requests being checked are not among them yet.
  std::optional<SnapshotRequest> Next();
  size_t Size() const { return manual_.Size() + auto_.Size() + checks_; }
  bool Empty() const { return Size() == 0; }
  void Clear();

 private:
  // Requests in order of arrival, one per key.
  class Fifo {
   public:
    void Put(std::string key, SnapshotRequest req);
    bool Erase(const std::string& key);
    bool Contains(const std::string& key) const { return index_.contains(key); }
    std::optional<SnapshotRequest> Pop();
    size_t Size() const { return order_.size(); }
    void Clear();

   private:
    struct Entry {
      std::string key;
      SnapshotRequest req;
    };
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  };

  Fifo manual_;
  Fifo auto_;
  std::unordered_map<std::string, size_t> checking_;  // key -> its manual requests being checked
  size_t checks_ = 0;                                 // all of them
};

}  // namespace vn::snapshot
