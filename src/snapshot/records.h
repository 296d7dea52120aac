// The records that travel between the monitoring engine, the RPC server, the snapshot worker and
// the event bridge. Plain values: every holder owns its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace vn::snapshot {

// Why a capture happens. Log records spell them "auto" and "manual".
enum class SnapshotTrigger : int {
  TriggerAuto = 0,
  TriggerManual = 1,
};
inline constexpr SnapshotTrigger TriggerAuto = SnapshotTrigger::TriggerAuto;
inline constexpr SnapshotTrigger TriggerManual = SnapshotTrigger::TriggerManual;
const char* TriggerName(SnapshotTrigger t);

// The name test of a payload clause.
struct Matcher {
  std::string Lang;     // "regex" for regular expressions; anything else means shell-style patterns
  std::string Include;  // a name must match it; empty matches every name
  std::string Exclude;  // a name must not match it; empty excludes nothing

  friend bool operator==(const Matcher&, const Matcher&) = default;
};

// One clause of a save layout's payload rule.
struct PayloadClause {
  std::string Kind;  // "subtree", "named", "files", "dirs", "sibling_files" or "sibling_files_same_stem"
  std::string Name;  // the relative name of a "named" clause
  snapshot::Matcher Matcher;
  bool Recursive = false;  // "files" and "dirs": the whole tree below the entry
  bool Optional = false;   // "named": a missing target is no error
  std::vector<std::string> Platform;  // platforms the clause applies to; empty means all

  friend bool operator==(const PayloadClause&, const PayloadClause&) = default;
};

// Which files of a discovered entry form the payload. No includes means the whole entry.
struct PayloadSelection {
  std::vector<PayloadClause> Includes;
  std::vector<PayloadClause> Excludes;

  friend bool operator==(const PayloadSelection&, const PayloadSelection&) = default;
};

// One request to capture one save.
struct SnapshotRequest {
  std::string OpID;  // manual operation id; empty for automatic captures
  std::string SaveID;
  int64_t GameID = 0;
  std::string GameName;
  std::string GameVersion;        // feeds "game_version"; left empty by the engine
  std::string MonitoredLocation;  // absolute path of the discovered entry (folder or regular file)
  std::string SaveName;
  bool NameExtractionFailed = false;
  snapshot::PayloadSelection PayloadSelection;
  SnapshotTrigger Trigger = TriggerAuto;
  std::vector<std::string> CompletedSnapshotIDs;  // ids known to be stored already
  // The save's last check time (the zero time when never checked); absent skips the gate.
  std::optional<Time> LastSnapshotPayloadMaxMtime;
  bool Force = false;  // skip the timestamp gate
  int64_t LayoutID = 0;
  int32_t LayoutVersion = 0;
  std::string LayoutSource;    // "proposal", "canonical" or empty
  std::string SaveLayoutBody;  // the layout document as cached, verbatim JSON; empty for none

  friend bool operator==(const SnapshotRequest&, const SnapshotRequest&) = default;
};

// The record stored as "manifest.json" at the head of every archive.
struct Manifest {
  int Version = 2;
  std::string SnapshotID;
  std::string ArchiveFormat = ".tar.lz4";
  int64_t GameID = 0;
  std::string SaveID;
  Time CreatedAt;
  int64_t TotalBytes = 0;
  int64_t FileCount = 0;
  std::string GameName;
  std::string GameVersion;
  bool NameExtractionFailed = false;
  std::string LayoutSource;
  int64_t LayoutID = 0;
  int32_t LayoutVersion = 0;
  std::string SaveLayout;  // raw JSON text; written compacted, omitted when empty

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest as compact JSON, keys in their fixed order, "<", ">" and "&" escaped. The upload
// intent sends these same bytes. Fails only when SaveLayout is not one JSON value.
Result<std::string> EncodeManifest(const Manifest& m);

// The result of one build and the item of the upload queue. Exactly one outcome: gate skip
// (RejectedByTimestamp), up to date (AlreadyUpToDate with SnapshotID), or built (the rest set).
struct BuiltArchive {
  std::string OpID;
  std::string SnapshotID;
  // The finished archive. Every build writes a file of its own that no other build reuses, so the
  // holder of this record may delete or keep it without touching another build's archive.
  std::string ArchivePath;
  int64_t ArchiveSizeBytes = 0;
  int64_t DiskSizeBytes = 0;
  snapshot::Manifest Manifest;
  bool IsManual = false;
  std::string SaveName;
  bool AlreadyUpToDate = false;
  bool RejectedByTimestamp = false;
  Time CheckStartedAt;  // the build's start minus 2 seconds

  friend bool operator==(const BuiltArchive&, const BuiltArchive&) = default;
};

// Kinds of the snapshot worker's events.
enum class EventKind : int {
  EventStarted = 0,
  EventFailed = 1,
  EventPending = 2,
  EventUpToDate = 3,
  EventAborted = 4,
};
inline constexpr EventKind EventStarted = EventKind::EventStarted;
inline constexpr EventKind EventFailed = EventKind::EventFailed;
inline constexpr EventKind EventPending = EventKind::EventPending;
inline constexpr EventKind EventUpToDate = EventKind::EventUpToDate;
inline constexpr EventKind EventAborted = EventKind::EventAborted;

// Progress and outcome of the snapshot worker, for the event bridge.
struct Event {
  EventKind Kind = EventStarted;
  std::string OpID;
  int64_t GameID = 0;
  std::string SaveID;
  vn::Error Err;
  std::string SnapshotID;
  int SnapshotPending = 0;
};

// Records that a save was compared with the cloud. The monitoring engine implements it.
class MtimeRecorder {
 public:
  virtual ~MtimeRecorder() = default;
  // Stores `t` as the save's last check time and, when `snapshot_id` is not empty, as its last
  // snapshot id, then persists the state. An unknown game or save gives the engine's not-found error.
  virtual vn::Error BumpLastCheckTime(const Context& ctx, int64_t game_id, const std::string& save_id, Time t,
                                      const std::string& snapshot_id) = 0;
};

}  // namespace vn::snapshot
