/*
 * Keeps one process-wide multiset of paths under a single mutex. Overlapping restores can mark the
 * same path, and it stays active until each mark has been removed by its own UnmarkActive.
 */
#include "restore/active.h"

#include <mutex>
#include <set>

namespace vn::restore::detail {
namespace {

std::mutex mu;
std::multiset<std::string>& Paths() {
  static auto* paths = new std::multiset<std::string>();
  return *paths;
}

}  // namespace

void MarkActive(const std::string& path) {
  std::lock_guard lock(mu);
  Paths().insert(path);
}

void UnmarkActive(const std::string& path) {
  std::lock_guard lock(mu);
  auto it = Paths().find(path);
  // Erasing through the iterator removes one mark, not every copy. Unmarking a path that was never
  // marked does nothing.
  if (it != Paths().end()) Paths().erase(it);
}

bool IsActive(const std::string& path) {
  std::lock_guard lock(mu);
  return Paths().count(path) > 0;
}

bool AnyActive() {
  std::lock_guard lock(mu);
  return !Paths().empty();
}

}  // namespace vn::restore::detail
