// The event watchers of WatchEvents: each has its own bounded queue; the event-bus task offers
// every event to every queue without waiting and counts what a full queue drops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/rwmutex.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::rpc {

inline constexpr size_t kWatcherQueueCapacity = 64;

struct Subscriber {
  Chan<client::v2::Event> ch{kWatcherQueueCapacity};
  std::atomic<uint32_t> lost{0};  // dropped since the last notice
};

class SubscriberRegistry {
 public:
  struct Registration {
    uint64_t id = 0;
    // Done once the event bus has ended: at once for a watcher that registers after that.
    Context done;
  };

  Registration Add(std::shared_ptr<Subscriber> sub);
  // Drops the watcher and closes its queue (under the write lock, so no offer meets a closed queue).
  void Remove(uint64_t id);
  size_t Len() const;
  // Offers `event` to every watcher without waiting; a full queue counts the drop for that watcher.
  void Broadcast(const client::v2::Event& event);
  // The bus has ended: every registration's `done` ends, and so does every later one.
  void CloseAll();

 private:
  mutable RWMutex mu_;
  std::map<uint64_t, std::shared_ptr<Subscriber>> entries_;
  uint64_t next_id_ = 0;
  bool ended_ = false;
  Context done_;
  CancelFunc close_done_;
};

// What a watcher's sender needs of its stream.
class EventSender {
 public:
  virtual ~EventSender() = default;
  // False when the client is gone.
  virtual bool Send(const client::v2::Event& event) = 0;
};

// Sends the watcher's events in order until `stop` says so, a send fails, or `done` (the end of
// the bus) has come and the queue is drained. When the queue runs empty after drops, one
// EVENTS_LOST notice carries the number dropped since the previous notice. Waits in short bounded
// receives so that `stop` (the client leaving, a forced stop) is noticed promptly.
void DrainSubscriber(Subscriber& sub, EventSender& out, const Context& done, const std::function<bool()>& stop);

// EVENT_TYPE_EVENTS_LOST with `lost_count` n and no game or save.
client::v2::Event EventsLostEvent(uint32_t n);

}  // namespace vn::rpc
