/*
 * Works out which files and folders of a discovered save location a snapshot holds, from its
 * include and exclude clauses. ApplyClause resolves a clause to paths: the whole entry, a named
 * target, matching children or matching siblings. VisitPayload merges the included paths, drops
 * excluded files and everything under excluded folders, walks included folders without following
 * links and hands each path, relative to the entry's parent, to a callback. The public scans are
 * such callbacks over one visit: a deduplicated entry list, a compact sorted PayloadList, the file
 * paths, or the newest file time. Restore leftovers are skipped throughout.
 */
#include "snapshot/payload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_set>

#include <re2/re2.h>

#include "base/files.h"
#include "base/format.h"
#include "base/glob.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "monitoring/layoutvalidate/regex.h"
#include "snapshot/dirwalk.h"

namespace vn::snapshot {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What the scan saw of one file or folder.
struct Facts {
  bool is_dir = false;
  Time mtime;

  // is_dir decides whether a path is walked into and whether its archive path gets a trailing '/'.
  static Facts Of(const struct stat& st) { return {S_ISDIR(st.st_mode), MtimeOf(st)}; }
};

struct MatchedPath {
  std::string path;
  Facts facts;
};

// A clause's name test with its regular expressions compiled.
class NameMatcher {
 public:
  // Regexes are compiled only when Lang is "regex"; for any other Lang the pointers stay null and
  // MatchOne treats the pattern as a glob, whose errors surface only when a name is tested.
  static Result<NameMatcher> Build(const Matcher& m) {
    NameMatcher nm;
    nm.m_ = m;
    if (m.Lang == "regex") {
      if (!m.Include.empty()) {
        nm.include_re_ = layoutvalidate::CompileRegex(m.Include);
        if (!nm.include_re_->ok()) {
          return Fail(Errorf("payload: bad include regex %q: %w", m.Include, Error::New(nm.include_re_->error())));
        }
      }
      if (!m.Exclude.empty()) {
        nm.exclude_re_ = layoutvalidate::CompileRegex(m.Exclude);
        if (!nm.exclude_re_->ok()) {
          return Fail(Errorf("payload: bad exclude regex %q: %w", m.Exclude, Error::New(nm.exclude_re_->error())));
        }
      }
    }
    return nm;
  }

  // The name passes: the include pattern is empty or matches, and the exclude pattern is empty or
  // does not match.
  Result<bool> Passes(std::string_view name) const {
    if (!m_.Include.empty()) {
      auto ok = MatchOne(m_.Include, include_re_.get(), name);
      if (!ok) return ok;
      if (!*ok) return false;
    }
    auto ex = ExcludedByName(name);
    if (!ex) return ex;
    return !*ex;
  }

  Result<bool> ExcludedByName(std::string_view name) const {
    if (m_.Exclude.empty()) return false;
    return MatchOne(m_.Exclude, exclude_re_.get(), name);
  }

 private:
  // With a compiled regex the pattern may match anywhere in the name (PartialMatch); otherwise it
  // goes to path::Match as a glob.
  static Result<bool> MatchOne(const std::string& pattern, const re2::RE2* re, std::string_view name) {
    if (re != nullptr) return re2::RE2::PartialMatch(name, *re);
    auto ok = path::Match(pattern, name);
    if (!ok) return Fail(Errorf("payload: bad glob %q: %w", pattern, ok.error()));
    return *ok;
  }

  Matcher m_;
  std::shared_ptr<const re2::RE2> include_re_;
  std::shared_ptr<const re2::RE2> exclude_re_;
};

// The name without its extension (the part from the last "." on).
std::string_view Stem(std::string_view name) {
  // Example: "slot1.sav.bak" gives "slot1.sav", a name without a dot is its own stem, and ".cfg"
  // gives an empty stem.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// Runs at each path before the scan reads it; its error ends the scan (a caller's stop).
using StepFn = std::function<Error(const std::string& path)>;

Result<std::vector<MatchedPath>> MatchChildren(const std::string& entry, const NameMatcher& nm, bool want_dirs,
                                               bool recursive, const StepFn& step) {
  std::vector<MatchedPath> out;
  // Only regular files or only folders qualify, by lstat-style type, so links and special files
  // match no files or dirs clause.
  auto wanted = [&](const struct stat& st) { return want_dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode); };
  if (!recursive) {
    auto children = ReadDirSorted(entry);
    if (!children) return Fail(Errorf("read dir %s: %w", entry, children.error()));
    for (const DirChild& c : *children) {
      if (IsRestoreArtifact(c.name) || !wanted(c.st)) continue;
      auto pass = nm.Passes(c.name);
      if (!pass) return Fail(pass.error());
      if (*pass) out.push_back({path::Join(entry, c.name), Facts::Of(c.st)});
    }
    return out;
  }
  // A recursive match walks the whole subtree: a restore leftover or a folder whose name the
  // exclude pattern matches is pruned with everything below it, and every other folder is
  // descended into whether or not its own name passes the include test.
  Error err = WalkTree(entry, [&](const std::string& p, const struct stat& st, bool is_root) -> Result<WalkStep> {
    if (is_root) return WalkStep::kContinue;
    std::string name = path::Base(p);
    if (IsRestoreArtifact(name)) return WalkStep::kSkip;
    if (S_ISDIR(st.st_mode)) {
      auto ex = nm.ExcludedByName(name);
      if (!ex) return Fail(ex.error());
      if (*ex) return WalkStep::kSkip;
      // step runs at each folder before the walk reads it, which lets a caller stop a long scan.
      if (Error stop = step(p)) return Fail(stop);
    }
    if (wanted(st)) {
      auto pass = nm.Passes(name);
      if (!pass) return Fail(pass.error());
      if (*pass) out.push_back({p, Facts::Of(st)});
    }
    return WalkStep::kContinue;
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<MatchedPath>> MatchSiblings(const std::string& entry, const NameMatcher& nm, bool same_stem,
                                               const StepFn& step) {
  // Example: entry "/g/saves/slot1.sav" gives parent "/g/saves" and self "slot1.sav"; with
  // same_stem, "slot1.bak" qualifies but "slot1.sav.bak", whose stem is "slot1.sav", does not.
  std::string parent = path::Dir(entry);
  std::string self = path::Base(entry);
  if (Error stop = step(parent)) return Fail(stop);
  // The entry's parent may itself be a link (a save root moved elsewhere); only its children are
  // examined without following.
  auto children = ReadDirSorted(parent, /*follow_link=*/true);
  if (!children) return Fail(Errorf("read sibling dir %s: %w", parent, children.error()));
  std::vector<MatchedPath> out;
  for (const DirChild& c : *children) {
    // The entry is never its own sibling, and only regular files qualify.
    if (c.name == self || IsRestoreArtifact(c.name) || !S_ISREG(c.st.st_mode)) continue;
    if (same_stem && Stem(c.name) != Stem(self)) continue;
    auto pass = nm.Passes(c.name);
    if (!pass) return Fail(pass.error());
    if (*pass) out.push_back({path::Join(parent, c.name), Facts::Of(c.st)});
  }
  return out;
}

Result<std::vector<MatchedPath>> ApplyClause(const std::string& entry, const struct stat& entry_st,
                                             const PayloadClause& c, const StepFn& step) {
  const bool entry_is_dir = S_ISDIR(entry_st.st_mode);
  // A clause limited to platforms applies only when "linux" is among them; otherwise it yields
  // nothing rather than failing.
  if (!c.Platform.empty() && std::find(c.Platform.begin(), c.Platform.end(), "linux") == c.Platform.end()) {
    return std::vector<MatchedPath>{};
  }
  // A subtree clause yields the entry itself; VisitPayload walks a folder entry whole.
  if (c.Kind == "subtree") return std::vector<MatchedPath>{{entry, Facts::Of(entry_st)}};
  if (c.Kind == "named") {
    if (!entry_is_dir) return std::vector<MatchedPath>{};
    // Clean folds ".." segments, so with entry "/e" the name "a/../../x" becomes "/x", Rel gives
    // "../x" and the clause is refused before anything is examined.
    std::string target = path::Clean(path::Join(entry, c.Name));
    auto rel = path::Rel(entry, target);
    if (!rel || *rel == ".." || rel->starts_with("../")) {
      return Fail(Errorf("payload: named target %q escapes the discovered entry", c.Name));
    }
    struct stat st {};
    // The target is examined without following a link, so a named link fails the type check below.
    if (::fstatat(AT_FDCWD, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e == ENOENT) {
        if (c.Optional) return std::vector<MatchedPath>{};
        return Fail(Errorf("payload: named target %q not found under %s", c.Name, entry));
      }
      return Fail(Errorf("stat named target %s: %w", target, Error::Sys("lstat", target, e)));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return Fail(Errorf("payload: named target %q is not a regular file or directory", c.Name));
    }
    return std::vector<MatchedPath>{{target, Facts::Of(st)}};
  }
  // On a file entry a files or dirs clause matches nothing, as a named clause does.
  if (c.Kind == "files" || c.Kind == "dirs") {
    if (!entry_is_dir) return std::vector<MatchedPath>{};
    auto nm = NameMatcher::Build(c.Matcher);
    if (!nm) return Fail(nm.error());
    return MatchChildren(entry, *nm, c.Kind == "dirs", c.Recursive, step);
  }
  // Sibling clauses look beside the entry, so they work for file entries as well as folders.
  if (c.Kind == "sibling_files" || c.Kind == "sibling_files_same_stem") {
    auto nm = NameMatcher::Build(c.Matcher);
    if (!nm) return Fail(nm.error());
    return MatchSiblings(entry, *nm, c.Kind == "sibling_files_same_stem", step);
  }
  return Fail(Errorf("payload: unsupported clause kind %q", c.Kind));
}

// One entry as the scan found it: its absolute path, its path relative to the anchor (the entry's
// parent folder), checked, and what the scan saw of it.
struct Found {
  // abs refers to the caller's string and rel may point into the shared scratch string that the
  // next path overwrites, so a Found is valid only during the call it is passed to.
  const std::string& abs;
  std::string_view rel;
  const Facts& facts;
};
using FoundFn = std::function<Error(const Found&)>;

// The checked path of `abs` relative to `anchor`. Scanned paths are clean, so a path below the
// anchor is its tail; anything else is related lexically into `scratch`.
Result<std::string_view> RelOf(const std::string& anchor, const std::string& abs, std::string& scratch) {
  std::string_view rel;
  // Example: anchor "/g" and abs "/g/s/a" take the second branch and give "s/a"; with anchor "/"
  // the leading slash alone is cut.
  if (anchor == "/" && abs.size() > 1 && abs[0] == '/') {
    rel = std::string_view(abs).substr(1);
  } else if (abs.size() > anchor.size() + 1 && abs.starts_with(anchor) && abs[anchor.size()] == '/') {
    rel = std::string_view(abs).substr(anchor.size() + 1);
  } else {
    // Paths not below the anchor take the lexical route, for instance the relative entries whose
    // anchor is ".".
    auto r = path::Rel(anchor, abs);
    if (!r) return Fail(Errorf("rel path: %w", r.error()));
    scratch = std::move(*r);
    rel = scratch;
  }
  if (!ValidUTF8(rel)) return Fail(Errorf("non-UTF-8 path: %q", rel));
  if (rel.starts_with("/")) return Fail(Errorf("absolute path not allowed: %q", rel));
  // Each '/'-separated segment is tested, and the loop runs once past the last '/', so a final
  // ".." is caught as well; "a/../b" fails at its second segment.
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return Fail(Errorf("path traversal not allowed in: %q", rel));
    start = end + 1;
  }
  return rel;
}

// Scans the payload of the entry and hands every file and folder of it to `fn` in scan order,
// except the root entry "save/". A path may come more than once (the first occurrence counts).
// `each` (when given) runs at every path before the scan reads it.
Error VisitPayload(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                   const std::vector<PayloadClause>& excludes, std::string* anchor_out, const FoundFn& fn,
                   const StepFn& each = nullptr) {
  const std::string entry = path::Clean(entry_path);
  const StepFn step = each ? each : [](const std::string&) { return Error(); };
  // step runs first at the entry, then at the folders the clauses read and at each path the walks
  // visit.
  if (Error stop = step(entry)) return stop;
  struct stat st {};
  if (::fstatat(AT_FDCWD, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errorf("stat monitored location: %w", Error::Sys("lstat", entry, errno));
  }
  // fstatat did not follow a link here, so a link at the monitored location itself is refused.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Errorf("unsupported file type at monitored location %s", entry);
  }

  static const std::vector<PayloadClause> kWholeEntry{PayloadClause{.Kind = "subtree"}};
  const auto& incs = includes.empty() ? kWholeEntry : includes;
  std::vector<MatchedPath> included;
  for (const PayloadClause& c : incs) {
    auto m = ApplyClause(entry, st, c, step);
    if (!m) return m.error();
    included.insert(included.end(), std::make_move_iterator(m->begin()), std::make_move_iterator(m->end()));
  }
  // Excluded files match by exact path; an excluded folder also removes everything below it, and
  // the '/' check keeps excluding "/g/a" from dropping "/g/ab".
  std::unordered_set<std::string> excluded_files;
  std::vector<std::string> excluded_dirs;
  for (const PayloadClause& c : excludes) {
    auto m = ApplyClause(entry, st, c, step);
    if (!m) return m.error();
    for (auto& p : *m) {
      if (p.facts.is_dir) {
        excluded_dirs.push_back(std::move(p.path));
      } else {
        excluded_files.insert(std::move(p.path));
      }
    }
  }
  auto is_excluded = [&](const std::string& p) {
    if (!excluded_files.empty() && excluded_files.count(p)) return true;
    for (const auto& d : excluded_dirs) {
      if (p == d || (p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/')) return true;
    }
    return false;
  };

  // Paths are relative to the entry's parent, so each starts with the entry's own name: entry
  // "/g/Profile1" gives archive paths like "save/Profile1/a.dat".
  const std::string anchor = path::Dir(entry);
  if (anchor_out != nullptr) *anchor_out = anchor;
  std::string scratch;
  auto emit = [&](const std::string& abs, const Facts& facts) -> Error {
    auto rel = RelOf(anchor, abs, scratch);
    if (!rel) return rel.error();
    return fn(Found{abs, *rel, facts});
  };
  // Included paths are handled in clause order, so a path matched by two clauses, or lying in two
  // included folders, is emitted twice; the callers keep the first.
  for (const MatchedPath& m : included) {
    if (is_excluded(m.path)) continue;
    if (!m.facts.is_dir) {
      if (Error err = emit(m.path, m.facts)) return err;
      continue;
    }
    Error err = WalkTree(m.path, [&](const std::string& p, const struct stat& s, bool is_root) -> Result<WalkStep> {
      if (!is_root) {
        std::string_view name(p);
        // npos plus one wraps to 0 when no '/' is found, leaving the whole path as the name.
        name.remove_prefix(name.rfind('/') + 1);
        if (IsRestoreArtifact(name) || is_excluded(p)) return WalkStep::kSkip;
      }
      // The entry was already passed to step at the start; other included roots and every path
      // below are stepped here.
      if (p != entry) {
        if (Error stop = step(p)) return Fail(stop);
      }
      if (S_ISDIR(s.st_mode) || S_ISREG(s.st_mode)) {
        if (Error e = emit(p, Facts::Of(s))) return Fail(e);
        return WalkStep::kContinue;
      }
      // Anything but a folder or regular file met in a walk ends the whole scan, a link included;
      // a link shows as "L---------".
      return Fail(Errorf("unsupported file type %v at path %s", TypeLetters(s.st_mode), p));
    });
    if (err) return err;
  }
  return {};
}

// Example: rel "Profile1/a.dat" gives "save/Profile1/a.dat" and the folder "Profile1" gives
// "save/Profile1/"; six extra bytes cover the prefix and the slash.
std::string ArchivePathOf(std::string_view rel, bool is_dir) {
  std::string out;
  out.reserve(rel.size() + 6);
  out += "save/";
  out += rel;
  if (is_dir) out += '/';
  return out;
}

}  // namespace

// Collects a PayloadList: paths appended to one text in scan order, then sorted, keeping the
// first occurrence of each.
class PayloadListBuilder {
 public:
  // The root "save/" is added first at offset 0, so the list holds it even when nothing matched.
  explicit PayloadListBuilder(PayloadList& list) : l_(list) {
    l_.text_ = "save/";
    l_.items_.push_back({.offset = 0, .length = 5, .is_dir = true});
  }

  Error Add(const Found& f) {
    PayloadList::Item item;
    item.offset = static_cast<uint32_t>(l_.text_.size());
    l_.text_ += "save/";
    l_.text_ += f.rel;
    if (f.facts.is_dir) l_.text_ += '/';
    // Offsets and lengths are stored as 32 bits, so text longer than UINT32_MAX bytes is refused;
    // the check follows the append and comes before the length is cast.
    if (l_.text_.size() > UINT32_MAX) return Errorf("payload: archive paths too long at %s", f.abs);
    item.length = static_cast<uint32_t>(l_.text_.size() - item.offset);
    item.mtime_seconds = f.facts.mtime.unix_seconds;
    item.mtime_nanos = f.facts.mtime.nanos;
    item.is_dir = f.facts.is_dir;
    l_.items_.push_back(item);
    return {};
  }

  void Finish(std::string anchor) {
    l_.anchor_ = std::move(anchor);
    auto path = [this](const PayloadList::Item& it) {
      return std::string_view(l_.text_).substr(it.offset, it.length);
    };
    // Items were added in scan order, so ordering equal paths by offset keeps the first
    // occurrence first (a stable sort without its buffer).
    std::sort(l_.items_.begin(), l_.items_.end(), [&](const PayloadList::Item& a, const PayloadList::Item& b) {
      // Every archive path starts with "save/", so the root item, the shortest, stays first after
      // sorting.
      int c = path(a).compare(path(b));
      return c != 0 ? c < 0 : a.offset < b.offset;
    });
    // unique keeps the first item of each run of equal paths, which the sort made the earliest
    // added; text of dropped items stays in text_ unreferenced.
    auto last = std::unique(l_.items_.begin(), l_.items_.end(),
                            [&](const PayloadList::Item& a, const PayloadList::Item& b) { return path(a) == path(b); });
    l_.items_.erase(last, l_.items_.end());
  }

 private:
  PayloadList& l_;
};

std::string PayloadList::AbsPath(size_t i) const {
  // Cutting "save/" and a folder's trailing '/': anchor "/g" and "save/P/sub/" give "/g/P/sub",
  // anchor "." gives "P/sub", and the root gives an empty path.
  std::string_view rel = ArchivePath(i).substr(5);
  if (rel.empty()) return {};
  if (items_[i].is_dir) rel.remove_suffix(1);
  if (anchor_ == ".") return std::string(rel);
  std::string out;
  out.reserve(anchor_.size() + 1 + rel.size());
  out += anchor_;
  // With anchor "/" no second slash is added, so "save/P" gives "/P".
  if (anchor_ != "/") out += '/';
  out += rel;
  return out;
}

Time PayloadList::Mtime(size_t i) const {
  Time t;
  t.unix_seconds = items_[i].mtime_seconds;
  t.nanos = items_[i].mtime_nanos;
  return t;
}

void PayloadList::SetMtime(size_t i, Time t) {
  items_[i].mtime_seconds = t.unix_seconds;
  items_[i].mtime_nanos = t.nanos;
}

bool IsRestoreArtifact(std::string_view name) {
  // Names ending in either temporary suffix, or starting with "vn-restore-", are restore leftovers
  // and are left out of every scan.
  return EndsWith(name, ".__vn_tmp_old__") || EndsWith(name, ".__vn_tmp_new__") || name.starts_with("vn-restore-");
}

Time MtimeOf(const struct stat& st) {
  Time t;
  t.unix_seconds = st.st_mtim.tv_sec;
  t.nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return t;
}

Result<std::vector<PayloadEntry>> ScanPayload(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                              const std::vector<PayloadClause>& excludes) {
  // The root "save/" comes first with an empty absolute path; seen keeps the first occurrence of
  // each archive path, and entries stay in scan order, unsorted unlike ScanPayloadList.
  std::vector<PayloadEntry> entries{{"save/", "", true}};
  std::unordered_set<std::string> seen{"save/"};
  Error err = VisitPayload(entry_path, includes, excludes, nullptr, [&](const Found& f) -> Error {
    std::string archive = ArchivePathOf(f.rel, f.facts.is_dir);
    if (seen.insert(archive).second) entries.push_back({std::move(archive), f.abs, f.facts.is_dir});
    return {};
  });
  if (err) return Fail(err);
  return entries;
}

Result<PayloadList> ScanPayloadList(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                    const std::vector<PayloadClause>& excludes,
                                    const std::function<Error(const std::string& path)>& each) {
  PayloadList list;
  PayloadListBuilder builder(list);
  std::string anchor;
  Error err = VisitPayload(
      entry_path, includes, excludes, &anchor, [&](const Found& f) { return builder.Add(f); }, each);
  if (err) return Fail(err);
  builder.Finish(std::move(anchor));
  return list;
}

Result<std::vector<std::string>> PayloadPaths(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                              const std::vector<PayloadClause>& excludes) {
  auto entries = ScanPayload(entry_path, includes, excludes);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    // Folders, the root "save/" included, are left out.
    if (!e.IsDir) out.push_back(e.AbsPath);
  }
  return out;
}

Result<NewestMtime> PayloadNewestMtime(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                       const std::vector<PayloadClause>& excludes,
                                       const std::function<Error(const std::string& path)>& each) {
  NewestMtime out;
  Error err = VisitPayload(
      entry_path, includes, excludes, nullptr,
      [&](const Found& f) -> Error {
        // Folder times are ignored; Found stays false when the payload holds no file, and Newest
        // then is left at its default.
        if (f.facts.is_dir) return {};
        if (!out.Found || f.facts.mtime > out.Newest) out.Newest = f.facts.mtime;
        out.Found = true;
        return {};
      },
      each);
  if (err) return Fail(err);
  return out;
}

// Each path is examined without following links; one that cannot be examined fails the whole call,
// while a folder, link or other non-regular entry is skipped.
Result<NewestMtime> PayloadMaxMtimePaths(const std::vector<std::string>& paths) {
  NewestMtime out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Errorf("stat %s: %w", p, Error::Sys("lstat", p, errno)));
    }
    if (!S_ISREG(st.st_mode)) continue;
    Time t = MtimeOf(st);
    if (!out.Found || t > out.Newest) out.Newest = t;
    out.Found = true;
  }
  return out;
}

}  // namespace vn::snapshot
