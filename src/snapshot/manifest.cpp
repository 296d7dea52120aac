/*
 * Turns a Manifest into the JSON text sent to the backend, and names a snapshot trigger. The
 * members from version to file_count are written for every manifest; each later one only when set,
 * so an empty string, a zero or false leaves that member out.
 */
#include "base/format.h"
#include "base/json.h"
#include "snapshot/records.h"

namespace vn::snapshot {

// Any trigger other than TriggerManual is named "auto".
const char* TriggerName(SnapshotTrigger t) { return t == TriggerManual ? "manual" : "auto"; }

Result<std::string> EncodeManifest(const Manifest& m) {
  JsonWriter w;
  w.BeginObject();
  w.Member("version", static_cast<int64_t>(m.Version));
  w.Member("snapshot_id", m.SnapshotID);
  w.Member("archive_format", m.ArchiveFormat);
  w.Member("game_id", m.GameID);
  w.Member("save_id", m.SaveID);
  // The creation time is written in UTC through FormatFileTime.
  w.Member("created_at", FormatFileTime(m.CreatedAt.UTC()));
  w.Member("total_bytes", m.TotalBytes);
  w.Member("file_count", m.FileCount);
  if (!m.GameName.empty()) w.Member("game_name", m.GameName);
  if (!m.GameVersion.empty()) w.Member("game_version", m.GameVersion);
  if (m.NameExtractionFailed) w.Member("name_extraction_failed", true);
  if (!m.LayoutSource.empty()) w.Member("layout_source", m.LayoutSource);
  if (m.LayoutID != 0) w.Member("layout_id", m.LayoutID);
  if (m.LayoutVersion != 0) w.Member("layout_version", static_cast<int64_t>(m.LayoutVersion));
  // The layout keeps its own text (compacted), so numbers and key order reach the backend unchanged.
  if (!m.SaveLayout.empty()) w.Key("save_layout").Raw(std::string_view(m.SaveLayout));
  w.EndObject();
  return w.Finish();
}

}  // namespace vn::snapshot
