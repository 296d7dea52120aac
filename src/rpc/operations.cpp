/*
 * Keeps the latest record of each operation in a map keyed by op_id, under a reader-writer lock.
 * Writers take it exclusively and readers share it. New ids enter only through Register or
 * GetOrRegisterActiveSnapshot. Apply then replaces a known record, but never with one that moves
 * its state backward. FailAll rewrites every active record as failed while holding the lock, and
 * broadcasts the new records only after releasing it.
 */
#include "rpc/operations.h"

#include <mutex>
#include <shared_mutex>

#include "rpc/events.h"

namespace vn::rpc {

namespace v2 = client::v2;

// Queued or running. A state that is none of queued, running, completed or failed counts as
// neither active nor terminal.
bool IsActive(v2::OperationState state) {
  return state == v2::OPERATION_STATE_QUEUED || state == v2::OPERATION_STATE_RUNNING;
}

bool IsTerminal(v2::OperationState state) {
  return state == v2::OPERATION_STATE_COMPLETED || state == v2::OPERATION_STATE_FAILED;
}

v2::Event OperationUpdatedEvent(const v2::Operation& op) {
  v2::Event ev;
  ev.set_event_type(v2::EVENT_TYPE_OPERATION_UPDATED);
  ev.set_game_id(op.game_id());
  ev.set_save_id(op.save_id());
  *ev.mutable_operation() = op;
  return ev;
}

void OperationRegistry::Register(const v2::Operation& op) {
  std::unique_lock lock(mu_);
  ops_[op.op_id()] = op;
}

// The scan and the insert happen under one exclusive lock, so two concurrent requests for the same
// game and save cannot both register a snapshot. The cost is a linear pass over every record ever
// stored.
std::pair<v2::Operation, bool> OperationRegistry::GetOrRegisterActiveSnapshot(const v2::Operation& op) {
  std::unique_lock lock(mu_);
  for (const auto& [id, stored] : ops_) {
    if (stored.kind() == v2::OPERATION_KIND_SNAPSHOT && stored.game_id() == op.game_id() &&
        stored.save_id() == op.save_id() && IsActive(stored.state())) {
      return {stored, false};
    }
  }
  // An existing record with the same op_id, of any kind or state, is overwritten.
  ops_[op.op_id()] = op;
  return {op, true};
}

std::optional<v2::Operation> OperationRegistry::Get(const std::string& op_id) const {
  std::shared_lock lock(mu_);
  auto it = ops_.find(op_id);
  if (it == ops_.end()) return std::nullopt;
  return it->second;
}

OperationRegistry::UpdateOutcome OperationRegistry::Apply(const v2::Operation& op) {
  std::unique_lock lock(mu_);
  auto it = ops_.find(op.op_id());
  if (it == ops_.end()) return UpdateOutcome::kUnknown;
  const v2::OperationState now = it->second.state();
  // Stored COMPLETED with incoming RUNNING gives kStale. Stored COMPLETED with incoming FAILED is
  // applied, since moving from one terminal state to another is not refused.
  if (IsTerminal(now) && !IsTerminal(op.state())) return UpdateOutcome::kStale;
  // RUNNING to QUEUED is refused. QUEUED to QUEUED, QUEUED to RUNNING and RUNNING to RUNNING all
  // replace the record.
  if (now == v2::OPERATION_STATE_RUNNING && op.state() == v2::OPERATION_STATE_QUEUED) return UpdateOutcome::kStale;
  it->second = op;
  return UpdateOutcome::kApplied;
}

std::vector<v2::Operation> OperationRegistry::ListActive() const {
  std::shared_lock lock(mu_);
  std::vector<v2::Operation> out;
  for (const auto& [id, op] : ops_) {
    if (IsActive(op.state())) out.push_back(op);
  }
  return out;
}

void OperationRegistry::FailAll(SubscriberRegistry& watchers) {
  std::vector<v2::Operation> failed;
  {
    // The lock covers only the rewrite, so that Broadcast below runs without holding mu_.
    std::unique_lock lock(mu_);
    for (auto& [id, op] : ops_) {
      if (!IsActive(op.state())) continue;
      // The failed record is built fresh: only id, kind, game and save are carried over, and any
      // other field of the old record is dropped.
      v2::Operation next;
      next.set_op_id(op.op_id());
      next.set_kind(op.kind());
      next.set_game_id(op.game_id());
      next.set_save_id(op.save_id());
      next.set_state(v2::OPERATION_STATE_FAILED);
      next.mutable_error()->set_code(v2::ERROR_CODE_INTERNAL);
      next.mutable_error()->set_message("service shutting down");
      op = next;
      failed.push_back(std::move(next));
    }
  }
  // Each failed record is sent once, in the map's iteration order, which is unspecified.
  for (const auto& op : failed) watchers.Broadcast(OperationUpdatedEvent(op));
}

}  // namespace vn::rpc
