// How the service fills shared protocol records from catalog and history data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace google::protobuf {
class Timestamp;
}  // namespace google::protobuf

namespace vn::client::v2 {
class CatalogGameDetail;
class GameSaveLocationPath;
class MonitoredGame;
class SaveHistoryEntry;
}  // namespace vn::client::v2

namespace vn::protocol {

// A save path in the backend's form, reduced to what the protocol can carry: `files` and `dirs`
// hold a value only when the backend gave them as text (not as a pattern object).
struct BackendSavePath {
  std::optional<std::string> file;
  std::optional<std::string> dir;
  std::optional<std::string> files;
  std::optional<std::string> dirs;
};

// Sets `out` to the first non-empty of file, dir, files, dirs. Returns false, leaving `out`
// untouched, when none applies: the protocol value is then absent.
bool FillSavePath(const BackendSavePath& in, client::v2::GameSaveLocationPath* out);
// The backend's form of a protocol path; files and dirs become their text forms.
BackendSavePath BackendSavePathOf(const client::v2::GameSaveLocationPath& path);

// One save location of a catalog game, as the common save roots need it.
struct CatalogSaveLocation {
  BackendSavePath path;
  // The location's layout rendered as JSON text; an error when it could not be rendered.
  Result<std::string> save_layout_json;
  std::optional<int64_t> layout_id;
  int32_t layout_version = 0;
  std::optional<int64_t> location_id;
  std::optional<std::string> layout_name;
  std::vector<std::string> platforms;
};

// Appends one SaveRoot per location and platform, in catalog order, to `common_save_roots`.
void FillCommonSaveRoots(int64_t game_id, const std::vector<CatalogSaveLocation>& locations,
                         client::v2::CatalogGameDetail* detail);

// Completes `game`, whose `saves` holds the saves found on this machine, from its cached history:
// per-save counts and times, cloud-only saves, save_count, snapshot_count and last_activity_at.
void FillHistoryCounts(const std::vector<std::shared_ptr<const client::v2::SaveHistoryEntry>>& history,
                       client::v2::MonitoredGame* game);

// Splits "service:id" at its first colon; nullopt when there is no colon or either side is empty.
std::optional<std::pair<std::string_view, std::string_view>> SplitExternalId(std::string_view external_id);

// Protocol timestamps and points in time. An absent timestamp reads as the Unix epoch.
void SetTimestamp(const Time& t, google::protobuf::Timestamp* out);
Time TimeOf(const google::protobuf::Timestamp& ts);

}  // namespace vn::protocol
