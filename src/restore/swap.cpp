#include "restore/swap.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/handlediag/handlediag.h"
#include "restore/active.h"
#include "restore/restore.h"

namespace vn::restore {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRetryWaits[] = {milliseconds(50), milliseconds(100), milliseconds(250), milliseconds(500),
                                        milliseconds(1000)};

bool LstatOK(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string TmpOld(const std::string& dest) { return dest + std::string(kTmpOldSuffix); }
std::string TmpNew(const std::string& dest) { return dest + std::string(kTmpNewSuffix); }

// Flushes a file, or a folder with everything below it, to disk: one flush of the file system
// that holds it. A flush per file would wait for the disk once per file, which for a save of many
// small files costs many times the restore itself.
Error SyncTree(const std::string& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error::Sys("open", p, errno);
  if (::syncfs(fd.get()) != 0) return Error::Sys("syncfs", p, errno);
  return kOk;
}

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::Sys("open", dir, errno);
  if (::fsync(fd.get()) != 0) return Error::Sys("fsync", dir, errno);
  return kOk;
}

Result<Journal> ReadJournalFile(const std::string& journal) {
  auto text = ReadFile(journal);
  if (!text) {
    if (Is(text.error(), ENOENT)) return Journal{};
    return Fail(text.error());
  }
  auto doc = ParseJson(*text);
  if (!doc) return Fail(doc.error());
  if (Error err = ExpectObject(*doc, "journal")) return Fail(err);
  Journal out;
  auto list = ReadStringList(*doc, "destinations");
  if (!list) return Fail(list.error());
  out.destinations = list->value_or(std::vector<std::string>{});
  auto staging = ReadString(*doc, "staging");
  if (!staging) return Fail(staging.error());
  out.staging = staging->value_or("");
  auto committed = ReadBool(*doc, "committed");
  if (!committed) return Fail(committed.error());
  out.committed = committed->value_or(false);
  return out;
}

void RemoveJournal(const std::string& journal) {
  if (!journal.empty()) ::unlink(journal.c_str());
}

// A test seam: with VN_TEST_RESTORE_PAUSE set to a file path, a swap that has committed creates
// that file and then waits forever before it deletes the old copies, so an end-to-end test can
// kill the service at the one moment that used to lose a restored save. Unset, it does nothing.
void PauseBeforeDeletingOldCopies() {
  const char* marker = std::getenv("VN_TEST_RESTORE_PAUSE");
  if (marker == nullptr || *marker == '\0') return;
  AtomicWriteFile(marker, "paused\n", 0600);
  for (;;) ::pause();
}

// Marks paths as being restored for as long as it lives.
class ActiveGuard {
 public:
  explicit ActiveGuard(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const auto& p : paths_) detail::MarkActive(p);
  }
  ~ActiveGuard() {
    for (const auto& p : paths_) detail::UnmarkActive(p);
  }

 private:
  std::vector<std::string> paths_;
};

struct Target {
  std::string dest;
  std::string fresh;     // the extracted copy
  bool existed = false;  // the destination was there before the swap
};

// Everything up to and including the new copy reaching the destination; tmp-old stays.
Error SwapIn(Target& t, const SwapOptions& opts) {
  const std::string tmp_old = TmpOld(t.dest), tmp_new = TmpNew(t.dest);
  // Leftovers of an earlier attempt. An old copy whose destination is gone is the only copy left:
  // it goes back first.
  if (LstatOK(tmp_old) && !LstatOK(t.dest)) {
    if (Error err = opts.rename(tmp_old, t.dest)) return Errorf("put back %s: %w", tmp_old, err);
  }
  RemoveAll(tmp_new);
  RemoveAll(tmp_old);

  if (Error err = opts.rename(t.fresh, tmp_new)) {
    if (IsCrossDevice(err)) return ErrCrossDevice;
    return Errorf("rename new to tmp_new: %w", err);
  }
  t.existed = LstatOK(t.dest);
  if (t.existed) {
    if (Error err = RenameDestToTmpOldWithRetry(t.dest, tmp_old, opts)) {
      if (IsCrossDevice(err)) {
        opts.rename(tmp_new, t.fresh);
        return ErrCrossDevice;
      }
      return Errorf("rename dest to tmp_old: %w", err);
    }
  }
  if (Error err = opts.rename(tmp_new, t.dest)) {
    if (t.existed) opts.rename(tmp_old, t.dest);
    if (IsCrossDevice(err)) return ErrCrossDevice;
    return Errorf("rename tmp_new to dest: %w", err);
  }
  return kOk;
}

// Undoes the swaps of `targets[0..n)`, last first.
void Undo(const std::vector<Target>& targets, size_t n) {
  for (size_t i = n; i-- > 0;) {
    const Target& t = targets[i];
    if (t.existed) {
      RollbackAtomicSwap(t.dest);
    } else {
      // Nothing stood there before: what stands there now is the copy this swap put in.
      RemoveAll(t.dest);
      RemoveAll(TmpNew(t.dest));
    }
  }
}

bool HasPieces(const std::string& dest) { return LstatOK(TmpOld(dest)) || LstatOK(TmpNew(dest)); }

// After a failed swap: the journal goes unless pieces still lie around for recovery to find, or
// the caller keeps it for its staging folder.
void FinishFailedJournal(const std::vector<Target>& targets, const SwapOptions& opts) {
  if (!opts.staging_dir.empty()) return;
  for (const auto& t : targets) {
    if (HasPieces(t.dest)) return;
  }
  RemoveJournal(opts.journal_path);
}

// Swaps every target in; on failure, with `undo`, puts back what was swapped.
Error SwapAll(std::vector<Target>& targets, const SwapOptions& opts, bool undo) {
  Journal journal;
  std::vector<std::string> clean;
  for (const auto& t : targets) {
    journal.destinations.push_back(t.dest);
    clean.push_back(path::Clean(t.dest));
  }
  journal.staging = opts.staging_dir;
  ActiveGuard active(clean);
  if (!opts.journal_path.empty()) {
    if (Error err = WriteJournal(opts.journal_path, journal)) return Errorf("write restore journal: %w", err);
  }
  auto fail = [&](size_t swapped, Error err) {
    if (undo) Undo(targets, swapped);
    FinishFailedJournal(targets, opts);
    return err;
  };
  // The new copies reach the disk before any old copy can be dropped.
  for (const auto& t : targets) {
    if (Error err = SyncTree(t.fresh)) return fail(0, Errorf("sync %s: %w", t.fresh, err));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (Error err = SwapIn(targets[i], opts)) {
      if (undo) RollbackAtomicSwap(targets[i].dest);
      return fail(i, err);
    }
  }
  std::set<std::string> parents;
  for (const auto& t : targets) parents.insert(path::Dir(t.dest));
  for (const auto& p : parents) {
    if (Error err = SyncDir(p)) return fail(targets.size(), Errorf("sync %s: %w", p, err));
  }
  // The commit: from here on the new copies stay, whatever happens, and an old copy found at the
  // next start is deleted rather than put back.
  if (!opts.journal_path.empty()) {
    journal.committed = true;
    if (Error err = WriteJournal(opts.journal_path, journal)) {
      return fail(targets.size(), Errorf("write restore journal: %w", err));
    }
    PauseBeforeDeletingOldCopies();
  }
  for (const auto& t : targets) {
    if (t.existed) RemoveAll(TmpOld(t.dest));
  }
  if (opts.staging_dir.empty()) RemoveJournal(opts.journal_path);
  return kOk;
}

// Where an extraction's children go; see SwapIntoPlace.
Result<std::vector<Target>> PlanTargets(const std::string& destination, const Extracted& extracted,
                                        DestinationKind kind) {
  if (!extracted.result.empty()) return std::vector<Target>{{destination, extracted.result}};
  if (kind == DestinationKind::kCustom) return std::vector<Target>{{destination, extracted.save_dir}};
  std::string names;
  for (size_t i = 0; i < extracted.children.size() && i < 5; ++i) names += (i ? ", " : "") + extracted.children[i];
  if (extracted.children.size() > 5) names += ", ...";
  const std::string base = path::Base(destination);
  const bool own_name = std::binary_search(extracted.children.begin(), extracted.children.end(), base);
  if (kind == DestinationKind::kOtherSave || !own_name) {
    return Fail(Errorf("%w: it holds %d files (%s) that go back only beside the save they were captured with; "
                       "restore it over that save, or into a new folder",
                       ErrUnfitDestination, extracted.children.size(), names));
  }
  std::vector<Target> targets;
  const std::string parent = path::Dir(destination);
  for (const auto& child : extracted.children) {
    targets.push_back({path::Join(parent, child), path::Join(extracted.save_dir, child)});
  }
  return targets;
}

}  // namespace

Error OsRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::Sys("rename", from + " " + to, errno);
  return kOk;
}

std::string JournalPath(const std::string& state_dir) { return path::Join(state_dir, "restore-journal.json"); }

Error WriteJournal(const std::string& journal_path, const Journal& journal) {
  JsonWriter w;
  w.BeginObject().Key("destinations").StringArray(journal.destinations);
  w.Member("staging", journal.staging).Member("committed", journal.committed).EndObject();
  return AtomicWriteFile(journal_path, w.str(), 0600);
}

void DropJournal(const std::string& journal_path) {
  if (journal_path.empty()) return;
  auto journal = ReadJournalFile(journal_path);
  if (!journal) return;
  if (!journal->staging.empty() && LstatOK(journal->staging)) return;
  for (const auto& d : journal->destinations) {
    if (HasPieces(d)) return;
  }
  RemoveJournal(journal_path);
}

bool IsCrossDevice(const Error& err) { return Is(err, EXDEV); }

Error RenameDestToTmpOldWithRetry(const std::string& destination, const std::string& tmp_old, const SwapOptions& opts) {
  Clock& clock = opts.clock ? *opts.clock : RealClock();
  for (int attempt = 0;; ++attempt) {
    Error err = opts.rename(destination, tmp_old);
    if (!err) return kOk;
    bool permission = Is(err, EACCES) || Is(err, EPERM);
    if (IsCrossDevice(err) || !permission || attempt == 5) return err;
    milliseconds wait = kRetryWaits[attempt];
    std::vector<Field> fields = {F("attempt", attempt + 1), F("backoff", wait), Err(err)};
    auto holders = handlediag::Diagnose(destination);
    if (!holders) {
      fields.push_back(F("diag_err", holders.error()));
    } else if (!holders->empty()) {
      std::vector<std::string> names, pids;
      for (const auto& h : *holders) {
        names.push_back(h.Name);
        pids.push_back(std::to_string(h.PID));
      }
      fields.push_back(F("holders", std::move(names)));
      fields.push_back(F("holder_pids", std::move(pids)));
    }
    Log().Log(LogLevel::kWarn, "restore: atomic swap rename retry", std::move(fields));
    clock.Sleep(Background(), wait);
  }
}

Error AtomicSwap(const std::string& destination, const std::string& new_path, const SwapOptions& opts) {
  std::vector<Target> targets = {{destination, new_path}};
  return SwapAll(targets, opts, false);
}

void RollbackAtomicSwap(const std::string& destination) {
  const std::string tmp_old = TmpOld(destination);
  if (LstatOK(tmp_old)) {
    RemoveAll(destination);
    OsRename(tmp_old, destination);
  }
  RemoveAll(TmpNew(destination));
}

Error SwapIntoPlace(const std::string& destination, const Extracted& extracted, DestinationKind kind,
                    const SwapOptions& opts) {
  auto targets = PlanTargets(destination, extracted, kind);
  if (!targets) return targets.error();
  if (Error err = SwapAll(*targets, opts, true)) return Errorf("atomic swap: %w", err);
  return kOk;
}

namespace {

// RecoverInterruptedRestores, leaving alone the targets in `finished` (paths of a committed
// restore, whose old copies must never come back).
Error RecoverFolder(const std::string& folder, const std::set<std::string>& finished) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return Errorf("read dir %s: %w", folder, Error::Sys("open", folder, errno));
  struct Pieces {
    bool old_copy = false, new_copy = false;
  };
  std::map<std::string, Pieces> bases;
  std::vector<std::string> staging;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > kTmpOldSuffix.size() && n.ends_with(kTmpOldSuffix)) {
      bases[std::string(n.substr(0, n.size() - kTmpOldSuffix.size()))].old_copy = true;
    } else if (n.size() > kTmpNewSuffix.size() && n.ends_with(kTmpNewSuffix)) {
      bases[std::string(n.substr(0, n.size() - kTmpNewSuffix.size()))].new_copy = true;
    } else if (n.starts_with("vn-restore-")) {
      staging.emplace_back(n);
    }
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return Errorf("read dir %s: %w", folder, Error::Sys("readdirent", folder, read_errno));

  std::vector<Error> errs;
  for (const auto& [base, pieces] : bases) {
    const std::string target = path::Join(folder, base);
    if (detail::IsActive(target) || finished.contains(target)) continue;
    if (pieces.old_copy) {
      RemoveAll(target);
      if (Error err = OsRename(TmpOld(target), target)) {
        errs.push_back(Errorf("restore %s from backup: %w", base, err));
        Log().Error("recovery: failed to restore from __vn_tmp_old__", {Err(err), F("target", target)});
      } else {
        Log().Info("recovery: rolled back interrupted restore from __vn_tmp_old__", {F("target", base)});
      }
    }
    if (pieces.new_copy) {
      const std::string tmp_new = TmpNew(target);
      if (Error err = RemoveAll(tmp_new)) {
        errs.push_back(Errorf("remove %s: %w", tmp_new, err));
        Log().Error("recovery: failed to remove __vn_tmp_new__", {Err(err), F("path", tmp_new)});
      } else {
        Log().Info("recovery: removed stale __vn_tmp_new__", {F("path", tmp_new)});
      }
    }
  }
  for (const auto& name : staging) {
    const std::string p = path::Join(folder, name);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || detail::IsActive(p)) continue;
    if (Error err = RemoveAll(p)) {
      errs.push_back(Errorf("remove %s: %w", p, err));
      Log().Error("recovery: failed to remove stale staging folder", {Err(err), F("path", p)});
    } else {
      Log().Info("recovery: removed stale staging folder", {F("path", p)});
    }
  }
  if (errs.empty()) return kOk;
  return Errorf("recovery encountered %d error(s): first: %w", errs.size(), errs.front());
}

// Finishes a committed swap at `dest`: the new copy stays and the old one goes. Only when the
// destination itself is gone is the old copy, the one copy left, put back.
Error FinishCommitted(const std::string& dest) {
  const std::string tmp_old = TmpOld(dest), tmp_new = TmpNew(dest);
  if (!LstatOK(dest) && LstatOK(tmp_old)) {
    if (Error err = OsRename(tmp_old, dest)) return Errorf("restore %s from backup: %w", dest, err);
  }
  for (const auto& piece : {tmp_old, tmp_new}) {
    if (!LstatOK(piece)) continue;
    if (Error err = RemoveAll(piece)) {
      Log().Error("recovery: failed to finish committed restore", {Err(err), F("path", piece)});
      return Errorf("remove %s: %w", piece, err);
    }
    Log().Info("recovery: finished committed restore", {F("path", piece)});
  }
  return kOk;
}

}  // namespace

Error RecoverInterruptedRestores(const std::string& folder) { return RecoverFolder(folder, {}); }

Error RecoverAll(const std::string& journal_path, const std::vector<std::string>& save_paths) {
  std::vector<Error> errs;
  std::vector<std::string> folders;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    std::string dir = path::Dir(p);
    if (seen.insert(dir).second) folders.push_back(dir);
  };
  bool journal_ok = true;
  std::set<std::string> finished;
  if (!journal_path.empty()) {
    auto journal = ReadJournalFile(journal_path);
    if (!journal) {
      errs.push_back(Errorf("read restore journal: %w", journal.error()));
    } else {
      for (const auto& d : journal->destinations) {
        add(d);
        if (!journal->committed || detail::IsActive(path::Clean(d))) continue;
        finished.insert(path::Clean(d));
        if (Error err = FinishCommitted(d)) {
          errs.push_back(err);
          journal_ok = false;
        }
      }
      const std::string& staging = journal->staging;
      if (!staging.empty() && path::Base(staging).starts_with("vn-restore-") && LstatOK(staging) &&
          !detail::IsActive(staging)) {
        if (Error err = RemoveAll(staging)) {
          errs.push_back(Errorf("remove %s: %w", staging, err));
          journal_ok = false;
          Log().Error("recovery: failed to remove stale staging folder", {Err(err), F("path", staging)});
        } else {
          Log().Info("recovery: removed stale staging folder", {F("path", staging)});
        }
      }
    }
  }
  for (const auto& p : save_paths) add(p);
  bool folders_ok = true;
  for (const auto& folder : folders) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (Error err = RecoverFolder(folder, finished)) {
      errs.push_back(err);
      folders_ok = false;
    }
  }
  // The journal goes once every folder was recovered (an unreadable one guides nothing), and never
  // while a restore of this process runs: the journal is then its own.
  if (journal_ok && folders_ok && !detail::AnyActive()) RemoveJournal(journal_path);
  if (errs.empty()) return kOk;
  if (errs.size() == 1) return errs.front();
  return Errorf("recovery had errors in %d places: first: %w", errs.size(), errs.front());
}

}  // namespace vn::restore
