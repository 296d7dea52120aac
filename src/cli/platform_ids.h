// The store ids of a catalog game, for matching installed games against the catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vn/client/v2/vn.pb.h"

namespace vn::cli {

struct PlatformIDs {
  std::optional<int64_t> steam_app_id;
  std::optional<int64_t> gog_app_id;
  std::optional<std::string> epic_app_id;

  friend bool operator==(const PlatformIDs&, const PlatformIDs&) = default;
};

// For "steam" and "gog" the first integer id, for "epic" the first text id (an empty text
// included), each from the last record of that exact name that has such an id.
PlatformIDs PlatformIDsFromCatalogExternalServices(
    const google::protobuf::RepeatedPtrField<client::v2::CatalogExternalService>& services);

}  // namespace vn::cli
