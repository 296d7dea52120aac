// The event bridge: the one task that turns what the monitoring engine and the snapshot, upload and
// restore workers report into client events for the event bus. It follows every capture as an
// Operation: manual operations are the ones the RPC server registered; automatic captures get an
// operation "auto:<game id>:<save id>" of their own, kept in a table while active so that GetStatus
// can list them. After each successful upload it asks the engine to refresh the game's history.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rwmutex.h"
#include "monitoring/monitoring.h"
#include "restore/restore.h"
#include "snapshot/records.h"
#include "upload/upload.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::service {

// What the bridge needs of the RPC server's operation registry.
class BridgeSrvIface {
 public:
  virtual ~BridgeSrvIface() = default;
  // The registered operation as it now stands; nothing when the id was never registered.
  virtual std::optional<client::v2::Operation> LookupOperation(const std::string& op_id) = 0;
  // Stores `op` in place of its registered record. False when the id is unknown or the update
  // would take a finished operation back to an active state.
  virtual bool ApplyOperationUpdate(const client::v2::Operation& op) = 0;
};

// What the bridge needs of the monitoring engine.
class BridgeMonIface {
 public:
  virtual ~BridgeMonIface() = default;
  // Queues a refresh of the game's save history (trigger "snapshot_complete") without waiting.
  virtual void EnqueueSaveHistoryRefresh(const Context& ctx, int64_t game_id) = 0;
  virtual Result<client::v2::MonitoredGame> GetMonitoredGame(const Context& ctx, int64_t game_id) = 0;
};

class EventBridge {
 public:
  EventBridge(Chan<monitoring::Event> monEvents, Chan<snapshot::Event> snapshotEvents,
              Chan<upload::Event> uploadEvents, Chan<restore::Event> restoreEvents,
              Chan<client::v2::Event> events, std::shared_ptr<BridgeSrvIface> srv,
              std::shared_ptr<BridgeMonIface> mon);
  EventBridge(const EventBridge&) = delete;
  EventBridge& operator=(const EventBridge&) = delete;

  // Handles events from the four input queues, one at a time, until ctx ends (or an input queue is
  // closed).
  void Run(const Context& ctx);

  // The active automatic operations, in no defined order. Safe from any thread.
  std::vector<client::v2::Operation> ActiveAutoOps() const;

  // One input event each, handled completely; Run calls them. Exposed for tests.
  void HandleMonitoringEvent(const Context& ctx, const monitoring::Event& ev);
  void HandleSnapshotEvent(const snapshot::Event& ev);
  void HandleUploadEvent(const Context& ctx, const upload::Event& ev);
  void HandleRestoreEvent(const restore::Event& ev);

 private:
  // The record an update starts from: the registered operation for a manual id (nothing when it is
  // not registered), a fresh automatic operation for an empty id.
  std::optional<client::v2::Operation> base(const std::string& opID, int64_t gameID, const std::string& saveID,
                                            client::v2::OperationKind kind);
  void emitOperation(const client::v2::Operation& op, bool automatic);
  void evict(int64_t gameID, const std::optional<std::string>& saveID);
  void emit(const client::v2::Event& ev);

  Chan<monitoring::Event> monEvents;
  Chan<snapshot::Event> snapshotEvents;
  Chan<upload::Event> uploadEvents;
  Chan<restore::Event> restoreEvents;
  Chan<client::v2::Event> events;
  std::shared_ptr<BridgeSrvIface> srv;
  std::shared_ptr<BridgeMonIface> mon;
  mutable RWMutex autoMu;
  std::map<std::string, client::v2::Operation> autoOps;
};

// "auto:<game id>:<save id>", the id of a save's automatic capture.
std::string AutoOpID(int64_t gameID, const std::string& saveID);

}  // namespace vn::service
