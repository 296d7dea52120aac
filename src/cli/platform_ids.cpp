/*
 * Reads store ids from the service's protobuf records in order: each exactly named steam, gog or
 * epic record with an id of the needed kind overwrites that field with its first id.
 */
#include "cli/platform_ids.h"

namespace vn::cli {

PlatformIDs PlatformIDsFromCatalogExternalServices(
    const google::protobuf::RepeatedPtrField<client::v2::CatalogExternalService>& services) {
  PlatformIDs ids;
  for (const auto& s : services) {
    const std::string& name = s.service_name();
    if (name == "steam" && s.int_ids_size() > 0) {
      ids.steam_app_id = s.int_ids(0);
    } else if (name == "gog" && s.int_ids_size() > 0) {
      ids.gog_app_id = s.int_ids(0);
    } else if (name == "epic" && s.string_ids_size() > 0) {
      ids.epic_app_id = s.string_ids(0);
    }
  }
  return ids;
}

}  // namespace vn::cli
