/*
 * Table-driven checks of ComputeRootDiff: each case gives the listed ids, the table's ids and the
 * ids with a payload, and expects the added, removed and changed lists and the collision count. A
 * second test checks that an added save keeps its listing entry.
 */
#include "monitoring/rootdiff.h"

#include <gtest/gtest.h>

namespace vn::monitoring {
namespace {

std::vector<ListedSave> Listed(const std::vector<std::string>& ids) {
  std::vector<ListedSave> out;
  // The entry's context and path are both the id itself, so only the ids drive the diff.
  for (const auto& id : ids) out.push_back({id, {layoutcompile::NewEntryContext(id), id}});
  return out;
}

// Projects the added saves onto their ids, for comparison with the expected lists.
std::vector<std::string> IDs(const std::vector<ListedSave>& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s.SaveID);
  return out;
}

TEST(RootDiff, FromAListingAndTheTable) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::set<std::string> current, withPayload;
    std::vector<std::string> added, removed, changed;
    int64_t collisions;
  };
  const Case cases[] = {
      {"nothing listed, nothing kept", {}, {}, {}, {}, {}, {}, 0},
      {"new saves are added in id order", {"c", "a", "b"}, {}, {}, {"a", "b", "c"}, {}, {}, 0},
      {"saves no longer listed are removed", {"a"}, {"a", "b", "c"}, {}, {}, {"b", "c"}, {}, 0},
      {"kept saves with a payload file changed", {"a", "b"}, {"a", "b"}, {"b"}, {}, {}, {"b"}, 0},
      {"a payload of a save not kept is no change", {"a"}, {"a", "b"}, {"b"}, {}, {"b"}, {}, 0},
      {"a collision adds neither entry and removes the save", {"x", "x", "y"}, {"x"}, {"x"}, {"y"}, {"x"}, {}, 2},
      {"three entries with one id count three", {"z", "z", "z"}, {}, {}, {}, {}, {}, 3},
      {"added, removed and changed at once", {"b", "d", "c"}, {"a", "b", "c"}, {"a", "c"}, {"d"}, {"a"}, {"c"}, 0},
  };
  // For example, in the last case b, d and c are listed against a table of a, b and c: d is added,
  // a is removed, and c is changed; a's payload does not count because a is not kept.
  for (const auto& c : cases) {
    // Every failure is tagged with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    RootDiff d = ComputeRootDiff(Listed(c.listed), c.current, c.withPayload);
    EXPECT_EQ(IDs(d.Added), c.added);
    EXPECT_EQ(d.Removed, c.removed);
    EXPECT_EQ(d.Changed, c.changed);
    EXPECT_EQ(d.Collisions, c.collisions);
  }
}

TEST(RootDiff, AnAddedSaveKeepsItsEntry) {
  // The entry's path differs from its save id here, to show that Added carries the listing entry
  // itself.
  RootDiff d = ComputeRootDiff({{"id-1", {layoutcompile::NewEntryContext("Slot 1"), "sub/Slot 1"}}}, {}, {});
  ASSERT_EQ(d.Added.size(), 1u);
  EXPECT_EQ(d.Added[0].Entry.Path, "sub/Slot 1");
}

}  // namespace
}  // namespace vn::monitoring
