#include "restore/swap.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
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

// A step that undoes part of a failed swap. The swap's own error is already decided and stays what
// the caller gets; a failed step is logged, and what it leaves beside the destination waits for
// the journal's recovery at the next restore or start.
void RollbackStep(const Error& err, std::string_view step, const std::string& path) {
  if (err) Log().Warn("restore: rollback step failed", {Err(err), F("step", step), F("path", path)});
}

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

std::mutex& JournalMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

Result<Journal> ParseRecord(const nlohmann::json& doc) {
  if (Error err = ExpectObject(doc, "journal record")) return Fail(err);
  Journal out;
  auto list = ReadStringList(doc, "destinations");
  if (!list) return Fail(list.error());
  out.destinations = list->value_or(std::vector<std::string>{});
  auto absent = ReadStringList(doc, "absent");
  if (!absent) return Fail(absent.error());
  out.absent = absent->value_or(std::vector<std::string>{});
  auto staging = ReadString(doc, "staging");
  if (!staging) return Fail(staging.error());
  out.staging = staging->value_or("");
  auto committed = ReadBool(doc, "committed");
  if (!committed) return Fail(committed.error());
  out.committed = committed->value_or(false);
  auto id = ReadString(doc, "id");
  if (!id) return Fail(id.error());
  out.id = id->value_or("");
  return out;
}

void WriteRecord(JsonWriter& w, const Journal& j) {
  w.BeginObject().Member("id", j.id).Key("destinations").StringArray(j.destinations);
  w.Key("absent").StringArray(j.absent);
  w.Member("staging", j.staging).Member("committed", j.committed).EndObject();
}

// Writes the records, or removes the file when none is left. The caller holds JournalMu.
Error WriteRecordsLocked(const std::string& journal_path, const std::vector<Journal>& records) {
  if (records.empty()) {
    if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT) return Error::Sys("remove", journal_path, errno);
    return kOk;
  }
  JsonWriter w;
  w.BeginObject().Key("restores").BeginArray();
  for (const auto& r : records) WriteRecord(w, r);
  w.EndArray().EndObject();
  return AtomicWriteFile(journal_path, w.str(), 0600);
}

std::string NewRecordID() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char raw[12];
  FillRandom(raw, sizeof raw);
  std::string out;
  for (unsigned char c : raw) out.push_back(kDigits[c % 36]);
  return out;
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
  std::string fresh;          // the extracted copy
  bool existed = false;       // the destination was there before the swap
  bool moved_aside = false;   // this swap moved the destination to tmp-old
};

// Clears what an earlier attempt left beside the destination, before anything of this swap moves.
Error ClearLeftovers(const Target& t, const SwapOptions& opts) {
  const std::string tmp_old = TmpOld(t.dest), tmp_new = TmpNew(t.dest);
  // An old copy whose destination is gone is the only copy left: it goes back first.
  if (LstatOK(tmp_old) && !LstatOK(t.dest)) {
    if (Error err = opts.rename(tmp_old, t.dest)) return Errorf("put back %s: %w", tmp_old, err);
  }
  // A leftover new copy that stays makes parking this swap's new copy there fail, with its error.
  IgnoreError(RemoveAll(tmp_new));
  // A leftover old copy that cannot go would block moving the destination aside, and must never
  // be taken for this swap's old copy: refuse before anything moves.
  if (Error err = RemoveAll(tmp_old); err && LstatOK(tmp_old)) return Errorf("remove leftover %s: %w", tmp_old, err);
  return kOk;
}

// Everything up to and including the new copy reaching the destination; tmp-old stays.
Error SwapIn(Target& t, const SwapOptions& opts) {
  const std::string tmp_old = TmpOld(t.dest), tmp_new = TmpNew(t.dest);
  if (Error err = opts.rename(t.fresh, tmp_new)) {
    if (IsCrossDevice(err)) return ErrCrossDevice;
    return Errorf("rename new to tmp_new: %w", err);
  }
  if (t.existed) {
    if (Error err = RenameDestToTmpOldWithRetry(t.dest, tmp_old, opts)) {
      if (IsCrossDevice(err)) {
        RollbackStep(opts.rename(tmp_new, t.fresh), "move the new copy back", tmp_new);
        return ErrCrossDevice;
      }
      return Errorf("rename dest to tmp_old: %w", err);
    }
    t.moved_aside = true;
  }
  if (Error err = opts.rename(tmp_new, t.dest)) {
    if (t.moved_aside && opts.rename(tmp_old, t.dest).ok()) t.moved_aside = false;
    if (IsCrossDevice(err)) return ErrCrossDevice;
    return Errorf("rename tmp_new to dest: %w", err);
  }
  return kOk;
}

// Undoes the swaps of `targets[0..n)`, last first.
void Undo(const std::vector<Target>& targets, size_t n) {
  for (size_t i = n; i-- > 0;) {
    const Target& t = targets[i];
    if (t.moved_aside) {
      RollbackAtomicSwap(t.dest);
    } else {
      // Nothing stood there before: what stands there now is the copy this swap put in.
      RollbackStep(RemoveAll(t.dest), "remove the new copy", t.dest);
      RollbackStep(RemoveAll(TmpNew(t.dest)), "remove tmp_new", TmpNew(t.dest));
    }
  }
}

bool HasPieces(const std::string& dest) { return LstatOK(TmpOld(dest)) || LstatOK(TmpNew(dest)); }

// Whether a record still guards something on disk.
bool HasLeftovers(const Journal& j) {
  if (!j.staging.empty() && LstatOK(j.staging)) return true;
  for (const auto& d : j.destinations) {
    if (HasPieces(d)) return true;
  }
  return false;
}

// Whether a restore of this process works on something the record names.
bool IsRunning(const Journal& j) {
  if (!j.staging.empty() && detail::IsActive(j.staging)) return true;
  for (const auto& d : j.destinations) {
    if (detail::IsActive(path::Clean(d))) return true;
  }
  return false;
}

// Whether `a` is `b` or lies inside it, as clean paths.
bool IsSameOrInside(const std::string& a, const std::string& b) {
  return a == b || (a.size() > b.size() && a.starts_with(b) && (b == "/" || a[b.size()] == '/'));
}

bool Overlaps(const Journal& a, const Journal& b) {
  for (const auto& x : a.destinations) {
    for (const auto& y : b.destinations) {
      const std::string cx = path::Clean(x), cy = path::Clean(y);
      if (IsSameOrInside(cx, cy) || IsSameOrInside(cy, cx)) return true;
    }
  }
  return false;
}

// Finishes a committed record as far as it goes. Error: the first piece that could not go.
Error FinishRecord(const Journal& j) {
  Error first;
  for (const auto& d : j.destinations) {
    if (Error err = FinishCommitted(d); err && !first) first = err;
  }
  if (!j.staging.empty() && path::Base(j.staging).starts_with("vn-restore-") && LstatOK(j.staging)) {
    if (Error err = RemoveAll(j.staging); err && !first) first = Errorf("remove %s: %w", j.staging, err);
  }
  return first;
}

// Undoes an uncommitted record: each old copy back, each destination where nothing stood before
// emptied again, new copies removed. Error: the first piece that could not be handled.
Error RollBackRecord(const Journal& j) {
  Error first;
  auto note = [&](Error err) {
    if (err && !first) first = err;
  };
  for (const auto& d : j.destinations) {
    const std::string base = path::Base(d), tmp_old = TmpOld(d), tmp_new = TmpNew(d);
    if (LstatOK(tmp_old)) {
      // A destination that stays makes the rename below fail, and that failure is noted.
      IgnoreError(RemoveAll(d));
      if (Error err = OsRename(tmp_old, d)) {
        note(Errorf("restore %s from backup: %w", base, err));
        Log().Error("recovery: failed to restore from __vn_tmp_old__", {Err(err), F("target", d)});
        continue;
      }
      Log().Info("recovery: rolled back interrupted restore from __vn_tmp_old__", {F("target", base)});
    } else if (std::find(j.absent.begin(), j.absent.end(), d) != j.absent.end() && LstatOK(d)) {
      // Nothing stood here before the restore: what stands here now is its new copy.
      if (Error err = RemoveAll(d)) {
        note(Errorf("remove %s: %w", d, err));
        Log().Error("recovery: failed to remove a restored copy where nothing stood", {Err(err), F("path", d)});
      } else {
        Log().Info("recovery: removed a restored copy where nothing stood", {F("path", d)});
      }
    }
    if (LstatOK(tmp_new)) {
      if (Error err = RemoveAll(tmp_new)) {
        note(Errorf("remove %s: %w", tmp_new, err));
        Log().Error("recovery: failed to remove __vn_tmp_new__", {Err(err), F("path", tmp_new)});
      } else {
        Log().Info("recovery: removed stale __vn_tmp_new__", {F("path", tmp_new)});
      }
    }
  }
  if (!j.staging.empty() && path::Base(j.staging).starts_with("vn-restore-") && LstatOK(j.staging)) {
    if (Error err = RemoveAll(j.staging)) {
      note(Errorf("remove %s: %w", j.staging, err));
      Log().Error("recovery: failed to remove stale staging folder", {Err(err), F("path", j.staging)});
    } else {
      Log().Info("recovery: removed stale staging folder", {F("path", j.staging)});
    }
  }
  return first;
}

// Swaps every target in; on failure, with `undo`, puts back what was swapped.
Error SwapAll(std::vector<Target>& targets, const SwapOptions& opts, bool undo) {
  std::optional<RestoreJournal> own;
  RestoreJournal* journal = opts.journal;
  Journal record;
  for (const auto& t : targets) record.destinations.push_back(t.dest);
  record.staging = opts.staging_dir;
  if (journal == nullptr) {
    own.emplace(opts.journal_path);
    journal = &*own;
    if (Error err = journal->Begin(record)) return err;
  }
  std::vector<std::string> clean;
  for (const auto& t : targets) clean.push_back(path::Clean(t.dest));
  ActiveGuard active(clean);
  for (const auto& t : targets) {
    if (Error err = ClearLeftovers(t, opts)) {
      if (own) journal->End();
      return err;
    }
  }
  // Which destinations stand is known, and on disk in the journal, before anything moves.
  for (auto& t : targets) {
    t.existed = LstatOK(t.dest);
    if (!t.existed) record.absent.push_back(t.dest);
  }
  if (journal->enabled()) {
    if (!opts.journal) record.id = journal->record().id;
    Journal merged = journal->record();
    merged.destinations = record.destinations;
    merged.absent = record.absent;
    if (!record.staging.empty()) merged.staging = record.staging;
    if (Error err = journal->Record(merged)) {
      if (own) journal->End();
      return err;
    }
  }
  auto fail = [&](size_t swapped, Error err) {
    if (undo) Undo(targets, swapped);
    if (own && opts.staging_dir.empty()) journal->End();
    return err;
  };
  // The new copies reach the disk before any old copy can be dropped.
  for (const auto& t : targets) {
    if (Error err = SyncTree(t.fresh)) return fail(0, Errorf("sync %s: %w", t.fresh, err));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (Error err = SwapIn(targets[i], opts)) {
      // Only an old copy this swap set aside may replace the destination.
      if (undo && targets[i].moved_aside) RollbackAtomicSwap(targets[i].dest);
      RollbackStep(RemoveAll(TmpNew(targets[i].dest)), "remove tmp_new", TmpNew(targets[i].dest));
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
  if (journal->enabled()) {
    Journal committed = journal->record();
    committed.committed = true;
    if (Error err = journal->Record(committed)) return fail(targets.size(), err);
  }
  if (opts.after_commit) opts.after_commit();
  Error kept;
  for (const auto& t : targets) {
    if (!t.moved_aside) continue;
    // What cannot be deleted now stays, with the journal's record, for the next restore or start
    // to finish; the user is told, since it blocks restores to this destination until then.
    if (Error err = RemoveAll(TmpOld(t.dest))) {
      Log().Warn("restore: old copy not fully removed after the swap", {Err(err), F("path", TmpOld(t.dest))});
      if (!kept) kept = Errorf("%w: %w; remove it to restore there again", ErrOldCopyKept, err);
    }
  }
  if (own && opts.staging_dir.empty()) journal->End();
  return kept;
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
    return Fail(Errorf("%w: it holds %d entries (%s) that go back only beside the save they were captured with; "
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
  std::lock_guard lock(JournalMu());
  return WriteRecordsLocked(journal_path, {journal});
}

Result<std::vector<Journal>> ReadJournal(const std::string& journal_path) {
  auto text = ReadFile(journal_path);
  if (!text) {
    if (Is(text.error(), ENOENT)) return std::vector<Journal>{};
    return Fail(text.error());
  }
  auto doc = ParseJson(*text);
  if (!doc) return Fail(doc.error());
  if (Error err = ExpectObject(*doc, "journal")) return Fail(err);
  std::vector<Journal> out;
  auto list = ReadArray(*doc, "restores");
  if (!list) return Fail(list.error());
  if (*list == nullptr) {
    // The form of one record that earlier versions wrote.
    auto one = ParseRecord(*doc);
    if (!one) return Fail(one.error());
    if (!one->destinations.empty() || !one->staging.empty()) out.push_back(std::move(*one));
    return out;
  }
  for (const auto& item : **list) {
    auto one = ParseRecord(item);
    if (!one) return Fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

RestoreJournal::RestoreJournal(std::string journal_path) : path_(std::move(journal_path)) {}

Error RestoreJournal::Begin(Journal record) {
  record.id = NewRecordID();
  record_ = record;
  if (path_.empty()) return kOk;
  std::lock_guard lock(JournalMu());
  auto records = ReadJournal(path_);
  if (!records) return Errorf("read restore journal %s: %w", path_, records.error());
  // Earlier restores whose old copies are still there are finished first, or their leftovers
  // would read as old copies to put back; one that cannot be finished stays, and keeps only its
  // own destinations from being restored to.
  std::vector<Journal> kept;
  for (auto& earlier : *records) {
    if (IsRunning(earlier)) {
      kept.push_back(std::move(earlier));
      continue;
    }
    // An uncommitted record that no restore runs is one whose undoing failed before.
    Error err = earlier.committed ? FinishRecord(earlier) : RollBackRecord(earlier);
    if (!err.ok() && HasLeftovers(earlier)) {
      if (Overlaps(earlier, record)) {
        return Errorf("finish the earlier restore of %s: %w", earlier.destinations.empty() ? earlier.staging
                                                                                           : earlier.destinations[0],
                      err);
      }
      kept.push_back(std::move(earlier));
    }
  }
  kept.push_back(record);
  if (Error err = WriteRecordsLocked(path_, kept)) return Errorf("write restore journal: %w", err);
  return kOk;
}

Error RestoreJournal::Record(Journal record) {
  record.id = record_.id;
  record_ = record;
  if (path_.empty()) return kOk;
  std::lock_guard lock(JournalMu());
  auto records = ReadJournal(path_);
  if (!records) return Errorf("write restore journal: %w", Errorf("read %s: %w", path_, records.error()));
  bool found = false;
  for (auto& r : *records) {
    if (r.id == record.id) {
      r = record;
      found = true;
    }
  }
  if (!found) records->push_back(record);
  if (Error err = WriteRecordsLocked(path_, *records)) return Errorf("write restore journal: %w", err);
  return kOk;
}

void RestoreJournal::End() {
  if (path_.empty()) return;
  std::lock_guard lock(JournalMu());
  auto records = ReadJournal(path_);
  if (!records) return;
  std::erase_if(*records, [&](const Journal& r) { return r.id == record_.id && !HasLeftovers(r); });
  if (Error err = WriteRecordsLocked(path_, *records)) {
    Log().Warn("restore: journal not updated", {Err(err), F("path", path_)});
  }
}

void DropJournal(const std::string& journal_path) {
  if (journal_path.empty()) return;
  std::lock_guard lock(JournalMu());
  auto records = ReadJournal(journal_path);
  if (!records) return;
  std::erase_if(*records, [](const Journal& r) { return !IsRunning(r) && !HasLeftovers(r); });
  if (Error err = WriteRecordsLocked(journal_path, *records)) {
    Log().Warn("restore: journal not updated", {Err(err), F("path", journal_path)});
  }
}

bool IsRestorePieceName(std::string_view element) {
  return element.ends_with(kTmpOldSuffix) || element.ends_with(kTmpNewSuffix) || element.starts_with("vn-restore-");
}

bool NamesRestorePiece(std::string_view path) {
  for (;;) {
    size_t slash = path.find('/');
    if (IsRestorePieceName(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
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
    IgnoreError(clock.Sleep(Background(), wait));  // never cancelled: it ends when the wait is over
  }
}

Error AtomicSwap(const std::string& destination, const std::string& new_path, const SwapOptions& opts) {
  std::vector<Target> targets = {{destination, new_path}};
  return SwapAll(targets, opts, false);
}

void RollbackAtomicSwap(const std::string& destination) {
  const std::string tmp_old = TmpOld(destination);
  if (LstatOK(tmp_old)) {
    // A destination that stays makes the rename below fail, and that failure is logged.
    IgnoreError(RemoveAll(destination));
    RollbackStep(OsRename(tmp_old, destination), "put the old copy back", destination);
  }
  RollbackStep(RemoveAll(TmpNew(destination)), "remove tmp_new", TmpNew(destination));
}

Error SwapIntoPlace(const std::string& destination, const Extracted& extracted, DestinationKind kind,
                    const SwapOptions& opts) {
  auto targets = PlanTargets(destination, extracted, kind);
  if (!targets) return targets.error();
  if (Error err = SwapAll(*targets, opts, true)) {
    // A committed swap whose old copy stayed is in place: its error says so, unwrapped.
    if (Is(err, ErrOldCopyKept)) return err;
    return Errorf("atomic swap: %w", err);
  }
  return kOk;
}

Error RecoverAll(const std::string& journal_path) {
  if (journal_path.empty()) return kOk;
  std::lock_guard lock(JournalMu());
  auto records = ReadJournal(journal_path);
  if (!records) {
    // The journal may be all that tells where an interrupted restore's pieces lie: nothing is
    // touched, and restores wait until it reads again.
    Error err = Errorf("read restore journal %s: %w", journal_path, records.error());
    Log().Error("recovery: restore journal cannot be read; every piece left as it is", {Err(err)});
    return err;
  }
  std::vector<Error> errs;
  std::vector<Journal> kept;
  for (auto& r : *records) {
    if (IsRunning(r)) {
      kept.push_back(std::move(r));
      continue;
    }
    Error err = r.committed ? FinishRecord(r) : RollBackRecord(r);
    if (err) {
      errs.push_back(err);
      if (HasLeftovers(r)) kept.push_back(std::move(r));
    }
  }
  if (Error err = WriteRecordsLocked(journal_path, kept)) errs.push_back(Errorf("write restore journal: %w", err));
  if (errs.empty()) return kOk;
  if (errs.size() == 1) return errs.front();
  return Errorf("recovery had errors in %d places: first: %w", errs.size(), errs.front());
}

}  // namespace vn::restore
