// The records of a restore: the request the RPC server queues for the restore worker, the worker's
// events to the event bridge, and the errors callers recognise through any wrapping.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vn::restore {

// Where a restore's destination comes from. It decides where the children of an archive whose
// "save/" folder holds several entries (a save with files beside its entry) may go.
enum class DestinationKind {
  kOwnSave,    // the path of the save the entry belongs to: the children replace their own names
  kOtherSave,  // the path of another save: only a single-entry archive fits there
  kCustom,     // a path the user chose: several children go into it as a new folder
};

// One restore of a history entry.
struct RestoreRequest {
  std::string OpID;
  int64_t GameID = 0;
  std::string SaveID;  // the save restored into
  int64_t HistoryID = 0;
  // The save whose history holds the entry (SaveID when empty). When SnapshotID is empty the
  // worker checks with the backend that the entry is this save's before it downloads anything.
  std::string HistorySaveID;
  // When not empty, extraction fails unless the archive's manifest carries the same id.
  std::string SnapshotID;
  // Absolute path of the file or folder that the restored copy replaces.
  std::string DestinationPath;
  bool Force = false;  // skip the root health check
  DestinationKind Kind = DestinationKind::kOwnSave;
  // The history entry's archive size, the most a download may bring; 0 when unknown.
  int64_t ArchiveSizeBytes = 0;
};

// Kinds of the restore worker's events.
using EventKind = std::string;
inline constexpr const char* kEventSaveUpdated = "SAVE_UPDATED";            // a restore succeeded
inline constexpr const char* kEventOperationUpdated = "OPERATION_UPDATED";  // a restore failed

struct Event {
  EventKind Kind;
  std::string OpID;
  int64_t GameID = 0;
  std::string SaveID;
  int64_t HistoryID = 0;      // success only
  std::string RestoredPath;   // success only: the request's destination path
  Error Err;                  // failure only
};

extern const Error ErrRootMissing;         // "restore: save root is missing"
extern const Error ErrSnapshotMismatch;    // "restore: snapshot_id mismatch in archive manifest"
extern const Error ErrInvalidArchive;      // "restore: archive validation failed"
extern const Error ErrCrossDevice;         // "restore: atomic rename across filesystems not supported"
extern const Error ErrNoDownloadExpiry;    // "restore: download response missing expires_at"
extern const Error ErrDownloadURLExpired;  // "restore: download URL already expired before send"
// The destination cannot take this archive (a client chose a place it does not fit); the text
// after it says why.
extern const Error ErrUnfitDestination;    // "restore: destination does not fit this snapshot"
extern const Error ErrNoSpace;             // "restore: not enough free space at the destination"
// The snapshot is in place, but what stood there before could not be fully deleted; the text
// after it names the leftover and why.
extern const Error ErrOldCopyKept;  // "restore: snapshot restored, but the old copy could not be removed"

}  // namespace vn::restore
