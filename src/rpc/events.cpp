/*
 * Fans events out to per-watcher queues and drains each queue onto its stream. Broadcast offers
 * each event under a shared lock and counts a drop when a queue is full; DrainSubscriber sends
 * queued events, then one lost-count notice, and stops once the bus has ended and the queue is
 * empty. A single done context, made on the first Add, is shared by registrations and ended by
 * CloseAll.
 */
#include "rpc/events.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "protocol/enums.h"

namespace vn::rpc {

namespace v2 = client::v2;

v2::Event EventsLostEvent(uint32_t n) {
  v2::Event ev;
  ev.set_event_type(v2::EVENT_TYPE_EVENTS_LOST);
  ev.mutable_events_lost()->set_lost_count(n);
  return ev;
}

void DrainSubscriber(Subscriber& sub, EventSender& out, const Context& done, const std::function<bool()>& stop) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  while (!stop()) {
    const bool ended = done.IsDone();  // read before the queue: the bus's last events precede it
    auto next = sub.ch.TryRecv();
    if (next) {
      if (!out.Send(*next)) return;
      continue;
    }
    if (next.Closed()) return;
    // exchange(0) reads and resets the count in one step, so drops that happen during the send go
    // into the next notice.
    if (uint32_t n = sub.lost.exchange(0); n > 0) {
      if (!out.Send(EventsLostEvent(n))) return;
      continue;
    }
    if (ended) return;  // the bus has ended and everything it queued was sent
    // Waits at most 50 ms, so `stop` is checked again soon even when no event comes.
    auto got = sub.ch.RecvFor(done, kPoll);
    if (got && !out.Send(*got)) return;
  }
}

SubscriberRegistry::Registration SubscriberRegistry::Add(std::shared_ptr<Subscriber> sub) {
  std::unique_lock lock(mu_);
  uint64_t id = next_id_++;
  entries_[id] = std::move(sub);
  // done_ is created on the first Add and shared by every registration after it.
  if (!close_done_) {
    std::tie(done_, close_done_) = WithCancel(Background());
    if (ended_) close_done_();
  }
  return {id, done_};
}

void SubscriberRegistry::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second->ch.Close();
  entries_.erase(it);
}

size_t SubscriberRegistry::Len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void SubscriberRegistry::Broadcast(const v2::Event& event) {
  // A shared lock lets broadcasts run alongside Len, while Remove's write lock ensures no queue is
  // closed in the middle of an offer.
  std::shared_lock lock(mu_);
  for (const auto& [id, sub] : entries_) {
    if (sub->ch.TrySend(event)) continue;
    sub->lost.fetch_add(1);
    Log().Debug("rpc: event dropped for full subscriber channel",
                {F("subscriber_id", id), F("event_type", protocol::EnumString(event.event_type())),
                 F("subscriber_count", entries_.size())});
  }
}

void SubscriberRegistry::CloseAll() {
  std::unique_lock lock(mu_);
  ended_ = true;
  if (close_done_) close_done_();
  // Every later watcher gets an already ended signal.
  std::tie(done_, close_done_) = WithCancel(Background());
  close_done_();
}

}  // namespace vn::rpc
