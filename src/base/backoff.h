// Pauses that double from a first one up to a ceiling: the schedule of work that waits for
// something outside the process (the backend) to come back.
#pragma once

#include <algorithm>
#include <chrono>

namespace vn {

class Backoff {
 public:
  Backoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max)
      : first_(first), max_(std::max(first, max)), next_(first) {}

  // The pause to take now; the one after it is twice as long, up to the ceiling.
  std::chrono::nanoseconds Next() {
    const auto d = next_;
    next_ = next_ >= max_ / 2 ? max_ : next_ * 2;
    return d;
  }
  // Starts again from the first pause (the awaited thing was seen again).
  void Reset() { next_ = first_; }

 private:
  std::chrono::nanoseconds first_;
  std::chrono::nanoseconds max_;
  std::chrono::nanoseconds next_;
};

}  // namespace vn
