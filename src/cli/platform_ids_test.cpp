/*
 * Checks store-id extraction on a list that grows between checks, so later records can override
 * earlier ones.
 */
#include "cli/platform_ids.h"

#include <gtest/gtest.h>

namespace vn::cli {
namespace {

using client::v2::CatalogExternalService;

// Appends one record with the given name and its integer and text ids, in order.
void Add(google::protobuf::RepeatedPtrField<CatalogExternalService>& list, const std::string& name,
         std::vector<int64_t> ints, std::vector<std::string> texts) {
  CatalogExternalService* s = list.Add();
  s->set_service_name(name);
  for (int64_t i : ints) s->add_int_ids(i);
  for (const auto& t : texts) s->add_string_ids(t);
}

// An empty list leaves every id unset.
TEST(PlatformIDsTest, LastRecordWithIdsWins) {
  google::protobuf::RepeatedPtrField<CatalogExternalService> list;
  EXPECT_EQ(PlatformIDsFromCatalogExternalServices(list), PlatformIDs{});

  Add(list, "steam", {10, 11}, {});
  Add(list, "steam", {20, 21}, {"x"});
  Add(list, "steam", {}, {"only text"});  // no integer id: keeps 20
  Add(list, "Steam", {99}, {});           // names are exact
  Add(list, "gog", {}, {"1"});
  Add(list, "epic", {5}, {});
  // The empty text comes first, so epic takes "" and not "Fortnite".
  Add(list, "epic", {}, {"", "Fortnite"});
  PlatformIDs ids = PlatformIDsFromCatalogExternalServices(list);
  EXPECT_EQ(ids.steam_app_id, 20);
  EXPECT_EQ(ids.gog_app_id, std::nullopt);
  EXPECT_EQ(ids.epic_app_id, "");

  // Later records with ids replace the earlier results for gog and epic.
  Add(list, "gog", {7}, {});
  Add(list, "epic", {}, {"Fortnite"});
  ids = PlatformIDsFromCatalogExternalServices(list);
  EXPECT_EQ(ids.gog_app_id, 7);
  EXPECT_EQ(ids.epic_app_id, "Fortnite");
}

}  // namespace
}  // namespace vn::cli
