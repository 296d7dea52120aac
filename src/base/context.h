// Contexts: a cancellation tree with deadlines. Every blocking call takes one, so a stop or a timeout
// reaches whatever is waiting (condition variables, poll loops, curl, gRPC calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vn {

class Clock;
Clock& RealClock();

// Monotonic instants; deadlines are expressed in these (on the real or on a fake clock).
using SteadyTime = std::chrono::steady_clock::time_point;

// Err() of a context that was cancelled / whose deadline passed.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Cancels a context made by WithCancel/WithDeadline/WithTimeout; safe to call more than once.
using CancelFunc = std::function<void()>;

// The body of a task, a timer function or a cancellation callback. Move-only, so it may own a
// descriptor or a unique_ptr.
using TaskFunc = std::move_only_function<void()>;

namespace detail {
struct ContextState;
}

// Keeps an OnCancel callback registered; destroying (or Reset) unregisters it. When the callback is
// running on another thread at that moment, unregistering waits for it to finish, so the callback may
// safely touch objects that live as long as the registration.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }

  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// The "done" side of a context: becomes done once, never undone.
class DoneSignal {
 public:
  bool IsDone() const;
  void Wait() const;
  // True when done before the time ran out (real time).
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;

 private:
  friend class Context;
  explicit DoneSignal(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A shared handle; copies refer to the same context.
class Context {
 public:
  Context();  // same as Background()

  DoneSignal Done() const { return DoneSignal(state_); }
  bool IsDone() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyTime> Deadline() const;

  // Runs `fn` once when the context is done (at once, on this thread, when it already is). The callback
  // runs on the cancelling thread: for a deadline that is the clock's one timer thread, which every
  // timer and deadline of the process shares. Keep it short and never block in it; it is how waits
  // are woken.
  [[nodiscard]] CancelRegistration OnCancel(TaskFunc fn) const;

  // A file descriptor (eventfd) that turns readable once the context is done, for poll loops. Created on
  // first use and owned by the context; never read from it. -1 when it cannot be created.
  int Fd() const;
  int Eventfd() const { return Fd(); }

  // False for Background(): such a context is never done, so nothing needs to watch it.
  bool CanBeDone() const;

 private:
  friend Context Background();
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline,
                                                                Clock& clock);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// The root context: never cancelled, no deadline.
Context Background();

// A child that is done when `cancel` is called or the parent is done. Calling `cancel` again is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that is also done (with ErrDeadlineExceeded) once `clock` reaches `deadline`.
// A whole context tree should use one clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline,
                                                       Clock& clock = RealClock());
// A time-out that reaches past the clock's range sets no deadline.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                                      Clock& clock = RealClock());

}  // namespace vn
