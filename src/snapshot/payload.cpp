#include "snapshot/payload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

struct MatchedPath {
  std::string path;
  bool is_dir = false;
};

// A clause's name test with its regular expressions compiled.
class NameMatcher {
 public:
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
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

Result<std::vector<MatchedPath>> MatchChildren(const std::string& entry, const NameMatcher& nm, bool want_dirs,
                                               bool recursive) {
  std::vector<MatchedPath> out;
  auto wanted = [&](const struct stat& st) { return want_dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode); };
  if (!recursive) {
    auto children = ReadDirSorted(entry);
    if (!children) return Fail(Errorf("read dir %s: %w", entry, children.error()));
    for (const DirChild& c : *children) {
      if (IsRestoreArtifact(c.name) || !wanted(c.st)) continue;
      auto pass = nm.Passes(c.name);
      if (!pass) return Fail(pass.error());
      if (*pass) out.push_back({path::Join(entry, c.name), want_dirs});
    }
    return out;
  }
  Error err = WalkTree(entry, [&](const std::string& p, const struct stat& st, bool is_root) -> Result<WalkStep> {
    if (is_root) return WalkStep::kContinue;
    std::string name = path::Base(p);
    if (IsRestoreArtifact(name)) return WalkStep::kSkip;
    if (S_ISDIR(st.st_mode)) {
      auto ex = nm.ExcludedByName(name);
      if (!ex) return Fail(ex.error());
      if (*ex) return WalkStep::kSkip;
    }
    if (wanted(st)) {
      auto pass = nm.Passes(name);
      if (!pass) return Fail(pass.error());
      if (*pass) out.push_back({p, want_dirs});
    }
    return WalkStep::kContinue;
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<MatchedPath>> MatchSiblings(const std::string& entry, const NameMatcher& nm, bool same_stem) {
  std::string parent = path::Dir(entry);
  std::string self = path::Base(entry);
  // The entry's parent may itself be a link (a save root moved elsewhere); only its children are
  // examined without following.
  auto children = ReadDirSorted(parent, /*follow_link=*/true);
  if (!children) return Fail(Errorf("read sibling dir %s: %w", parent, children.error()));
  std::vector<MatchedPath> out;
  for (const DirChild& c : *children) {
    if (c.name == self || IsRestoreArtifact(c.name) || !S_ISREG(c.st.st_mode)) continue;
    if (same_stem && Stem(c.name) != Stem(self)) continue;
    auto pass = nm.Passes(c.name);
    if (!pass) return Fail(pass.error());
    if (*pass) out.push_back({path::Join(parent, c.name), false});
  }
  return out;
}

Result<std::vector<MatchedPath>> ApplyClause(const std::string& entry, bool entry_is_dir, const PayloadClause& c) {
  if (!c.Platform.empty() && std::find(c.Platform.begin(), c.Platform.end(), "linux") == c.Platform.end()) {
    return std::vector<MatchedPath>{};
  }
  if (c.Kind == "subtree") return std::vector<MatchedPath>{{entry, entry_is_dir}};
  if (c.Kind == "named") {
    if (!entry_is_dir) return std::vector<MatchedPath>{};
    std::string target = path::Clean(path::Join(entry, c.Name));
    auto rel = path::Rel(entry, target);
    if (!rel || *rel == ".." || rel->starts_with("../")) {
      return Fail(Errorf("payload: named target %q escapes the discovered entry", c.Name));
    }
    struct stat st {};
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
    return std::vector<MatchedPath>{{target, S_ISDIR(st.st_mode)}};
  }
  if (c.Kind == "files" || c.Kind == "dirs") {
    if (!entry_is_dir) return std::vector<MatchedPath>{};
    auto nm = NameMatcher::Build(c.Matcher);
    if (!nm) return Fail(nm.error());
    return MatchChildren(entry, *nm, c.Kind == "dirs", c.Recursive);
  }
  if (c.Kind == "sibling_files" || c.Kind == "sibling_files_same_stem") {
    auto nm = NameMatcher::Build(c.Matcher);
    if (!nm) return Fail(nm.error());
    return MatchSiblings(entry, *nm, c.Kind == "sibling_files_same_stem");
  }
  return Fail(Errorf("payload: unsupported clause kind %q", c.Kind));
}

// Builds the entry list: archive paths relative to the anchor (the entry's parent folder).
class EntryList {
 public:
  explicit EntryList(std::string anchor) : anchor_(std::move(anchor)) {
    entries_.push_back({"save/", "", true});
    seen_.insert("save/");
  }

  Error Add(const std::string& abs, bool is_dir) {
    auto rel = path::Rel(anchor_, abs);
    if (!rel) return Errorf("rel path: %w", rel.error());
    if (!ValidUTF8(*rel)) return Errorf("non-UTF-8 path: %q", *rel);
    if (rel->starts_with("/")) return Errorf("absolute path not allowed: %q", *rel);
    std::string_view r = *rel;
    for (size_t start = 0; start <= r.size();) {
      size_t end = r.find('/', start);
      if (end == std::string_view::npos) end = r.size();
      if (r.substr(start, end - start) == "..") return Errorf("path traversal not allowed in: %q", *rel);
      start = end + 1;
    }
    std::string archive = "save/" + *rel + (is_dir ? "/" : "");
    if (seen_.insert(archive).second) entries_.push_back({std::move(archive), abs, is_dir});
    return {};
  }

  std::vector<PayloadEntry> Take() { return std::move(entries_); }

 private:
  std::string anchor_;
  std::vector<PayloadEntry> entries_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

bool IsRestoreArtifact(std::string_view name) {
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
  const std::string entry = path::Clean(entry_path);
  struct stat st {};
  if (::fstatat(AT_FDCWD, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Errorf("stat monitored location: %w", Error::Sys("lstat", entry, errno)));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Fail(Errorf("unsupported file type at monitored location %s", entry));
  }
  const bool entry_is_dir = S_ISDIR(st.st_mode);

  static const std::vector<PayloadClause> kWholeEntry{PayloadClause{.Kind = "subtree"}};
  const auto& incs = includes.empty() ? kWholeEntry : includes;
  std::vector<MatchedPath> included;
  for (const PayloadClause& c : incs) {
    auto m = ApplyClause(entry, entry_is_dir, c);
    if (!m) return Fail(m.error());
    included.insert(included.end(), m->begin(), m->end());
  }
  std::unordered_set<std::string> excluded_files;
  std::vector<std::string> excluded_dirs;
  for (const PayloadClause& c : excludes) {
    auto m = ApplyClause(entry, entry_is_dir, c);
    if (!m) return Fail(m.error());
    for (auto& p : *m) {
      if (p.is_dir) {
        excluded_dirs.push_back(p.path);
      } else {
        excluded_files.insert(p.path);
      }
    }
  }
  auto is_excluded = [&](const std::string& p) {
    if (excluded_files.count(p)) return true;
    for (const auto& d : excluded_dirs) {
      if (p == d || (p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/')) return true;
    }
    return false;
  };

  EntryList list(path::Dir(entry));
  for (const MatchedPath& m : included) {
    if (is_excluded(m.path)) continue;
    if (!m.is_dir) {
      if (Error err = list.Add(m.path, false)) return Fail(err);
      continue;
    }
    Error err = WalkTree(m.path, [&](const std::string& p, const struct stat& s, bool is_root) -> Result<WalkStep> {
      if (!is_root && (IsRestoreArtifact(path::Base(p)) || is_excluded(p))) return WalkStep::kSkip;
      if (S_ISDIR(s.st_mode) || S_ISREG(s.st_mode)) {
        if (Error e = list.Add(p, S_ISDIR(s.st_mode))) return Fail(e);
        return WalkStep::kContinue;
      }
      return Fail(Errorf("unsupported file type %v at path %s", TypeLetters(s.st_mode), p));
    });
    if (err) return Fail(err);
  }
  return list.Take();
}

Result<std::vector<std::string>> PayloadPaths(const std::string& entry_path, const std::vector<PayloadClause>& includes,
                                              const std::vector<PayloadClause>& excludes) {
  auto entries = ScanPayload(entry_path, includes, excludes);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!e.IsDir) out.push_back(e.AbsPath);
  }
  return out;
}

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
