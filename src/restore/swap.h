// Putting a restored copy in place with renames only, inside the destination's parent folder, and
// putting the previous copy back after a restore was interrupted.
//
// While a swap runs, the pieces lie beside the destination under fixed names: the previous copy
// as destination + ".__vn_tmp_old__" and the new one as destination + ".__vn_tmp_new__". A small
// journal in the state folder names the restore's destinations and staging folder from before its
// download, so a later start finds every piece wherever it lies, and touches no piece the journal
// does not name. Until a restore's record says "committed" an old copy wins over a new one; once
// it does, every new copy is in place and on disk, and recovery only finishes deleting the old
// copies.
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

class RestoreJournal;

struct SwapOptions {
  RenameFn rename = OsRename;
  Clock* clock = nullptr;    // waits between retries; the real clock when null
  std::string journal_path;  // where the journal goes; none when empty (ignored with `journal`)
  // The restore's staging folder, kept in the journal. With one, the journal's record outlives
  // the swap and the caller ends it once the staging folder went.
  std::string staging_dir;
  // The record of the restore this swap belongs to, begun by the caller; the swap records its
  // destinations in it. When null, the swap keeps a record of its own in `journal_path`.
  RestoreJournal* journal = nullptr;
  // Runs once the swap has committed, before any old copy is deleted (tests stop a swap there).
  std::function<void()> after_commit;
};

// The journal's place in the state folder.
std::string JournalPath(const std::string& state_dir);

// What the journal records of one restore.
struct Journal {
  std::vector<std::string> destinations;  // the paths the swap replaces
  // Destinations where nothing stood before the swap: undoing it removes what stands there.
  std::vector<std::string> absent;
  std::string staging;                    // the restore's staging folder; empty when none
  bool committed = false;                 // every new copy is in place and on disk
  std::string id;                         // tells the records of the journal apart
};

// Writes a journal holding the one record `journal`, atomically and durably. Errors as
// AtomicWriteFile's.
Error WriteJournal(const std::string& journal_path, const Journal& journal);

// The journal's records, oldest first; none when the file does not exist. Error: the file cannot
// be read or decoded.
Result<std::vector<Journal>> ReadJournal(const std::string& journal_path);

// One restore's record in the journal file, which holds a record per restore that is running or
// whose pieces are still on disk. Every change reads the file again and rewrites it whole, under
// a lock of this process.
class RestoreJournal {
 public:
  // Nothing is recorded with an empty path.
  explicit RestoreJournal(std::string journal_path);
  RestoreJournal(const RestoreJournal&) = delete;
  RestoreJournal& operator=(const RestoreJournal&) = delete;

  // Records a restore that begins. Earlier committed restores are finished first where they can
  // be (their old copies deleted); a record that cannot be finished stays, and refuses only a
  // restore whose destination is, holds or lies inside one of its destinations. Errors (nothing
  // written): "read restore journal %s: %w" (an unreadable journal may be all that tells where an
  // interrupted restore's pieces lie), "finish the earlier restore of %s: %w"; and
  // "write restore journal: %w".
  Error Begin(Journal record);
  // Rewrites this restore's record. Error: "write restore journal: %w".
  Error Record(Journal record);
  const Journal& record() const { return record_; }
  // Drops this restore's record unless its staging folder or a piece beside one of its
  // destinations is still there for recovery to find.
  void End();
  bool enabled() const { return !path_.empty(); }

 private:
  std::string path_;
  Journal record_;
};

// Drops every record of the journal that no restore of this process runs and that has nothing
// left on disk. An empty path does nothing.
void DropJournal(const std::string& journal_path);

// Whether a path element is a name that a restore gives its pieces: the swap's suffixes or a
// staging folder's prefix.
bool IsRestorePieceName(std::string_view element);
// Whether any "/"-separated element of `path` is such a name.
bool NamesRestorePiece(std::string_view path);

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

// What the engine calls at start: for every record of the journal that no restore of this
// process runs, a committed restore is finished (its old copies deleted, never put back) and an
// uncommitted one undone (each old copy back, each destination where nothing stood emptied again,
// new copies removed), and its staging folder removed. Only pieces the journal names are touched.
// A record whose pieces cannot all be handled stays. A journal that cannot be read is left as it
// is, with every piece: "read restore journal %s: %w".
Error RecoverAll(const std::string& journal_path);

}  // namespace vn::restore
