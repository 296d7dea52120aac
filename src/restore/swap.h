// Putting a restored copy in place with renames only, inside the destination's parent folder, and
// putting the previous copy back after a restore was interrupted.
//
// While a swap runs, the pieces lie beside the destination under fixed names: the previous copy
// as destination + ".__vn_tmp_old__" and the new one as destination + ".__vn_tmp_new__". A small
// journal in the state folder names the restore's destinations and staging folder from before its
// download, so a later start finds every piece wherever it lies. Until the journal says
// "committed" an old copy wins over a new one; once it does, every new copy is in place and on
// disk, and recovery only finishes deleting the old copies.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "restore/extract.h"
#include "restore/restore.h"

namespace vn::restore {

inline constexpr std::string_view kTmpOldSuffix = ".__vn_tmp_old__";
inline constexpr std::string_view kTmpNewSuffix = ".__vn_tmp_new__";

// rename(2) as the swap calls it; replaceable so tests can fail or stop it at will.
using RenameFn = std::function<Error(const std::string& from, const std::string& to)>;
// The file system's rename. Error: "rename <from> <to>: <reason>" keeping errno.
Error OsRename(const std::string& from, const std::string& to);

struct SwapOptions {
  RenameFn rename = OsRename;
  Clock* clock = nullptr;    // waits between retries; the real clock when null
  std::string journal_path;  // where the journal goes; none when empty
  // The restore's staging folder, kept in the journal. With one, the journal outlives the swap
  // and the caller drops it (DropJournal) once the staging folder went.
  std::string staging_dir;
};

// The journal's place in the state folder.
std::string JournalPath(const std::string& state_dir);

// What the journal records of the restore under way.
struct Journal {
  std::vector<std::string> destinations;  // the paths the swap replaces
  std::string staging;                    // the restore's staging folder; empty when none
  bool committed = false;                 // every new copy is in place and on disk
};

// Writes the journal atomically and durably. Errors as AtomicWriteFile's.
Error WriteJournal(const std::string& journal_path, const Journal& journal);

// Removes the journal unless its staging folder or a piece of a swap beside one of its
// destinations is still there for recovery to find. An empty path does nothing.
void DropJournal(const std::string& journal_path);

// Whether `err` is a rename failure caused by EXDEV.
bool IsCrossDevice(const Error& err);

// Replaces `destination` by `new_path` (a file or a folder in the same folder tree): flushes the
// new copy to disk, parks it as tmp-new, moves the destination aside to tmp-old, moves tmp-new in
// place, flushes the parent folder and only then removes tmp-old. On failure the caller undoes
// what is left with RollbackAtomicSwap. Errors: ErrCrossDevice, "rename new to tmp_new: %w",
// "rename dest to tmp_old: %w", "rename tmp_new to dest: %w", "write restore journal: %w",
// "sync %s: %w".
Error AtomicSwap(const std::string& destination, const std::string& new_path, const SwapOptions& opts);

// Moves the destination aside, retrying permission failures five times (50 ms to 1 s apart).
Error RenameDestToTmpOldWithRetry(const std::string& destination, const std::string& tmp_old, const SwapOptions& opts);

// Best-effort undo of a failed swap: the old copy back at the destination, tmp-new removed.
void RollbackAtomicSwap(const std::string& destination);

// Swaps an extraction into place. A single child replaces `destination`. Several children (a save
// whose payload took files from beside its entry) go, by `kind`: over the save's own path, each
// replaces the entry of its name beside it, all or none; into a custom destination, together as
// the new folder `destination`; anywhere else nowhere: ErrUnfitDestination with the reason, before
// anything is touched. Swap failures are rolled back and read "atomic swap: %w".
Error SwapIntoPlace(const std::string& destination, const Extracted& extracted, DestinationKind kind,
                    const SwapOptions& opts);

// Puts back every interrupted restore in `folder`: an old copy replaces whatever lies at its
// target, a new copy is removed, and stale "vn-restore-*" staging folders go. Continues after a
// failure; errors: "read dir %s: %w", "recovery encountered %d error(s): first: %w".
Error RecoverInterruptedRestores(const std::string& folder);

// What the engine calls at start: finishes a committed restore named in the journal (its old
// copies are deleted, never put back), removes the journal's staging folder, recovers the folders
// of the journal's destinations and the parent folder of every given save path (each folder once;
// missing folders are skipped), then drops the journal when all went well.
Error RecoverAll(const std::string& journal_path, const std::vector<std::string>& save_paths);

}  // namespace vn::restore
