// Putting a restored copy in place with renames only, inside the destination's parent folder, and
// putting the previous copy back after a restore was interrupted.
//
// While a swap runs, the pieces lie beside the destination under fixed names: the previous copy
// as destination + ".__vn_tmp_old__" and the new one as destination + ".__vn_tmp_new__". Before
// the first rename the destinations are written to a small journal in the state folder, so a later
// start finds the pieces wherever they lie; an old copy always wins over a new one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "restore/extract.h"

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
};

// The journal's place in the state folder.
std::string JournalPath(const std::string& state_dir);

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

// Swaps an extraction into place: a single child replaces `destination`; several children (a
// save whose payload took files from beside its entry) each replace the entry of their name in the
// destination's parent, all or none. Failures are rolled back and read "atomic swap: %w".
Error SwapIntoPlace(const std::string& destination, const Extracted& extracted, const SwapOptions& opts);

// Puts back every interrupted restore in `folder`: an old copy replaces whatever lies at its
// target, a new copy is removed, and stale "vn-restore-*" staging folders go. Continues after a
// failure; errors: "read dir %s: %w", "recovery encountered %d error(s): first: %w".
Error RecoverInterruptedRestores(const std::string& folder);

// What the engine calls at start: recovers the folders named in the journal and the parent folder
// of every given save path (each folder once; missing folders are skipped), then drops the
// journal when all went well.
Error RecoverAll(const std::string& journal_path, const std::vector<std::string>& save_paths);

}  // namespace vn::restore
