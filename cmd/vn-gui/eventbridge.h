// Forwards the service's event stream to the page as "vn:connected", "vn:event" and
// "vn:disconnected", reconnecting by itself (after a pause when a stream ended within a second of
// opening).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "cli/client.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace vn {
class Clock;
}  // namespace vn

namespace vn::gui {

// Emits one page event; `data` is the JSON text of its payload, or nullopt for none.
using EmitFn = std::function<void(std::string_view name, std::optional<std::string> data)>;

// The page's form of one event (keys in lowerCamelCase, record payloads in the canonical protocol
// JSON mapping), as JSON text.
std::string marshalEvent(const client::v2::Event& ev);

// Waits the back-off of connection attempt `attempt` (0.5 s, 1 s, 2 s, 5 s, then 10 s). False
// when `ctx` ended first.
bool backoffSleep(const Context& ctx, int attempt, Clock& clock);

class EventBridge {
 public:
  EventBridge(const Context& window_ctx, std::shared_ptr<grpc::Channel> conn,
              std::shared_ptr<cli::VarnelClient> client, EmitFn emit, Clock& clock);
  ~EventBridge();

  // Runs until Stop; returns nothing.
  void Run();
  // Cancels the bridge; every wait in Run ends at once. Safe from any thread.
  void Stop();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<cli::VarnelClient> client_;
  EmitFn emit_;
  Clock& clock_;
  Logger log_;
};

}  // namespace vn::gui
