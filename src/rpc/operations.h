// The latest record of every manual snapshot and restore for the life of the process. Records are
// never changed in place: each change is a new record that replaces the stored one.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/rwmutex.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::rpc {

class SubscriberRegistry;

class OperationRegistry {
 public:
  // Stores `op` under its op_id, replacing a record with the same id.
  void Register(const client::v2::Operation& op);
  // Returns a queued or running manual snapshot of the same game and save (registered = false),
  // or stores `op` and returns it (registered = true).
  std::pair<client::v2::Operation, bool> GetOrRegisterActiveSnapshot(const client::v2::Operation& op);
  std::optional<client::v2::Operation> Get(const std::string& op_id) const;
  enum class UpdateOutcome { kUnknown, kApplied, kStale };
  // Replaces the stored record of an already registered id; unknown ids (automatic operations)
  // are ignored, and so is a stale update, one that would move an operation back: a finished one
  // to queued or running (a late progress record arriving after the outcome), a running one to
  // queued (the handler's queued record relayed after the worker's first update).
  UpdateOutcome Apply(const client::v2::Operation& op);
  // Whether Apply stored the record.
  bool Update(const client::v2::Operation& op) { return Apply(op) == UpdateOutcome::kApplied; }
  // Every queued or running record, in no fixed order.
  std::vector<client::v2::Operation> ListActive() const;
  // Fails every queued or running operation with INTERNAL "service shutting down" and broadcasts
  // each failed record to `watchers` (after the lock is released).
  void FailAll(SubscriberRegistry& watchers);

 private:
  mutable RWMutex mu_;
  std::unordered_map<std::string, client::v2::Operation> ops_;
};

bool IsActive(client::v2::OperationState state);
bool IsTerminal(client::v2::OperationState state);

// EVENT_TYPE_OPERATION_UPDATED carrying `op`.
client::v2::Event OperationUpdatedEvent(const client::v2::Operation& op);

}  // namespace vn::rpc
