/*
 * Defines the restore errors declared in the header, each built once from its message text.
 */
#include "restore/restore.h"

namespace vn::restore {

// SwapIntoPlace tests a returned error against ErrOldCopyKept with Is, and passes that one error
// out unwrapped because the snapshot is already in place.
const Error ErrRootMissing = Error::New("restore: save root is missing");
const Error ErrSnapshotMismatch = Error::New("restore: snapshot_id mismatch in archive manifest");
const Error ErrInvalidArchive = Error::New("restore: archive validation failed");
const Error ErrCrossDevice = Error::New("restore: atomic rename across filesystems not supported");
const Error ErrNoDownloadExpiry = Error::New("restore: download response missing expires_at");
const Error ErrDownloadURLExpired = Error::New("restore: download URL already expired before send");
const Error ErrUnfitDestination = Error::New("restore: destination does not fit this snapshot");
const Error ErrNoSpace = Error::New("restore: not enough free space at the destination");
const Error ErrOldCopyKept = Error::New("restore: snapshot restored, but the old copy could not be removed");

}  // namespace vn::restore
