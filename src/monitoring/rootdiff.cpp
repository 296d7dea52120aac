/*
 * Computes what a re-enumeration changes in a root's table. An id listed more than once counts as
 * a collision and is treated as not listed, so it is never added and its table entry is removed.
 * An id listed once and missing from the table is added, sorted by id. An id listed once that is
 * in the table counts as changed when its payload held a file.
 */
#include "monitoring/rootdiff.h"

#include <algorithm>
#include <map>

namespace vn::monitoring {

RootDiff ComputeRootDiff(const std::vector<ListedSave>& listed, const std::set<std::string>& current,
                         const std::set<std::string>& withPayload) {
  RootDiff d;
  std::map<std::string, int> counts;
  for (const auto& l : listed) counts[l.SaveID]++;
  for (const auto& [id, n] : counts) {
    // Every entry of a colliding id counts: a listing of x, x and y gives 2.
    if (n > 1) d.Collisions += n;
  }
  auto keptOnce = [&](const std::string& id) {
    auto c = counts.find(id);
    return c != counts.end() && c->second == 1;
  };
  for (const auto& l : listed) {
    if (keptOnce(l.SaveID) && !current.contains(l.SaveID)) d.Added.push_back(l);
  }
  std::stable_sort(d.Added.begin(), d.Added.end(),
                   [](const ListedSave& a, const ListedSave& b) { return a.SaveID < b.SaveID; });
  for (const auto& id : current) {  // a sorted set: both lists come out sorted
    if (!keptOnce(id)) {
      d.Removed.push_back(id);
    } else if (withPayload.contains(id)) {
      d.Changed.push_back(id);
    }
  }
  return d;
}

}  // namespace vn::monitoring
