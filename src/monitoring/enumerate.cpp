#include "monitoring/enumerate.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/format.h"
#include "base/glob.h"
#include "base/log.h"
#include "base/paths.h"
#include "monitor/watcher.h"
#include "monitoring/layoutvalidate/regex.h"

namespace vn::monitoring {

const Error ErrDiscoveryPathEscapes = Error::New("monitoring: discovery path escapes the save root");
const Error ErrUnsafeSaveRoot = Error::New("monitoring: save root would cover the home folder");

namespace {

struct Child {
  std::string name;
  bool isDir = false;
  bool isLink = false;
};

// The folder's entries in name order, without following links.
Result<std::vector<Child>> ReadChildren(const std::string& dir, const monitor::WalkControl& walk) {
  if (Error stop = walk.Step(dir)) return Fail(stop);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::Sys("open", dir, errno));
  std::vector<Child> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Child c{std::string(name), e->d_type == DT_DIR, e->d_type == DT_LNK};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = path::Join(dir, c.name);
      if (::lstat(full.c_str(), &st) != 0) {
        int err = errno;
        ::closedir(d);
        return Fail(Error::Sys("lstat", full, err));
      }
      c.isDir = S_ISDIR(st.st_mode);
      c.isLink = S_ISLNK(st.st_mode);
    }
    out.push_back(std::move(c));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::Sys("readdir", dir, err));
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return out;
}

// A discovery matcher with its regular expressions compiled once per enumeration.
class NameMatcher {
 public:
  // `kind` is the discovery kind, for the debug record only.
  NameMatcher(const layoutcompile::Matcher& m, std::string kind) : m_(m), kind_(std::move(kind)) {
    if (m.Lang == "regex") {
      if (!m.Include.empty()) include_ = layoutvalidate::CompileRegex(m.Include);
      if (!m.Exclude.empty()) exclude_ = layoutvalidate::CompileRegex(m.Exclude);
    }
  }

  // The reason: "match", "no_include", "include_err", "excluded" or "exclude_err"; a pattern
  // error goes to `err`.
  std::string_view Evaluate(std::string_view name, Error* err = nullptr) const {
    if (!m_.Include.empty()) {
      auto r = One(m_.Include, include_, name);
      if (!r) {
        if (err) *err = r.error();
        return "include_err";
      }
      if (!*r) return "no_include";
    }
    if (!m_.Exclude.empty()) {
      auto r = One(m_.Exclude, exclude_, name);
      if (!r) {
        if (err) *err = r.error();
        return "exclude_err";
      }
      if (*r) return "excluded";
    }
    return "match";
  }
  bool Passes(std::string_view name) const {
    Error err;
    std::string_view reason = Evaluate(name, &err);
    if (Log().Enabled(LogLevel::kDebug)) {
      std::vector<Field> fields{F("name", name),         F("kind", kind_),       F("lang", m_.Lang),
                                F("include", m_.Include), F("exclude", m_.Exclude), F("match", reason == "match"),
                                F("reason", reason)};
      if (err) fields.push_back(F("err", err.Text()));
      Log().Log(LogLevel::kDebug, "monitoring: discovery match", fields);
    }
    return reason == "match";
  }
  // The exclude pattern alone, with its error: the recursive "files" walk prunes folders by it.
  Result<bool> Excluded(std::string_view name) const {
    if (m_.Exclude.empty()) return false;
    auto r = One(m_.Exclude, exclude_, name);
    if (!r) return Fail(r.error());
    return *r;
  }

 private:
  Result<bool> One(const std::string& pattern, const std::shared_ptr<const re2::RE2>& re,
                   std::string_view name) const {
    if (m_.Lang == "regex") {
      if (!re || !re->ok()) return Fail(Errorf("bad regex %q: %s", pattern, re ? re->error() : std::string()));
      return re2::RE2::PartialMatch(name, *re);
    }
    return path::Match(pattern, name);
  }

  layoutcompile::Matcher m_;
  std::string kind_;
  std::shared_ptr<const re2::RE2> include_, exclude_;
};

void DebugChild(const std::string& root, std::string_view name, const Child& c, bool wantDir,
                std::string_view decision) {
  if (!Log().Enabled(LogLevel::kDebug)) return;
  Log().Debug("monitoring: enumerate child", {F("root", root), F("name", name),
                                              F("kind", c.isLink ? "symlink" : c.isDir ? "dir" : "file"),
                                              F("want_dir", wantDir), F("decision", decision)});
}

void DebugWalk(const std::string& root, const std::string& rel, const Child& c, std::string_view scope,
               std::string_view decision) {
  if (!Log().Enabled(LogLevel::kDebug)) return;
  Log().Debug("monitoring: enumerate child", {F("root", root), F("path", rel),
                                              F("kind", c.isLink ? "symlink" : c.isDir ? "dir" : "file"),
                                              F("scope", scope), F("decision", decision)});
}

DiscoveredEntry EntryAt(std::string rel) {
  return {layoutcompile::NewEntryContext(rel), rel};
}

// Walks below `root` in lexical order without following links.
Error Walk(const std::string& root, const std::string& rel, bool dirs, const NameMatcher& m, Enumeration& out,
           const monitor::WalkControl& walk) {
  std::string dir = rel.empty() ? root : path::Join(root, rel);
  auto children = ReadChildren(dir, walk);
  if (!children) return children.error();
  std::string_view scope = dirs ? "recursive_dirs" : "recursive_files";
  for (const Child& c : *children) {
    std::string childRel = rel.empty() ? c.name : rel + "/" + c.name;
    if (c.isLink) {
      DebugWalk(root, childRel, c, scope, "skipped:symlink");
      continue;
    }
    if (monitor::IsRestoreArtifact(c.name)) {
      DebugWalk(root, childRel, c, scope, "skipped:restore_artifact");
      continue;
    }
    if (!dirs) {
      if (!c.isDir) {
        out.Seen++;
        bool match = m.Passes(c.name);
        DebugWalk(root, childRel, c, scope, match ? "considered" : "skipped:no_match");
        if (match) out.Entries.push_back(EntryAt(childRel));
        continue;
      }
      auto excluded = m.Excluded(c.name);
      if (!excluded) return excluded.error();
      if (*excluded) {
        DebugWalk(root, childRel, c, scope, "skipped:excluded");
        continue;
      }
      DebugWalk(root, childRel, c, scope, "descend");
      if (Error e = Walk(root, childRel, dirs, m, out, walk)) return e;
      continue;
    }
    if (!c.isDir) {
      DebugWalk(root, childRel, c, scope, "skipped:not_dir");
      continue;
    }
    out.Seen++;
    if (!m.Passes(c.name)) {
      DebugWalk(root, childRel, c, scope, "skipped:no_match");
      continue;
    }
    DebugWalk(root, childRel, c, scope, "descend");
    out.Entries.push_back(EntryAt(childRel));
    if (Error e = Walk(root, childRel, dirs, m, out, walk)) return e;
  }
  return kOk;
}

Error CheckDuplicates(const Enumeration& en) {
  std::map<std::string, int> seen;
  for (const auto& e : en.Entries) {
    std::string key = e.Context.Relpath.empty() ? e.Context.Basename : e.Context.Relpath;
    if (++seen[key] > 1) return Errorf("monitoring: duplicate save_id %q from discovery (use distinct paths or error)", key);
  }
  return kOk;
}

std::string HomeFolder(const Getenv& getenv) {
  std::string home = getenv("HOME");
  if (!home.empty()) return home;
  struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

bool Covers(const std::string& root, const std::string& home) {
  return root == "/" || root == home || home.starts_with(root + "/");
}

}  // namespace

bool DiscoveryMatch(const layoutcompile::Matcher& m, std::string_view name) {
  return NameMatcher(m, "").Passes(name);
}

Result<std::string> ContainedDiscoveryPath(std::string_view layoutPath) {
  std::string clean = path::Clean(layoutPath);
  if (path::IsAbs(layoutPath) || clean == ".." || clean.starts_with("../")) {
    return Fail(Errorf("%w: %q", ErrDiscoveryPathEscapes, std::string(layoutPath)));
  }
  return clean;
}

std::string SavePathOf(const std::string& root, const layoutcompile::Plan& plan, const DiscoveredEntry& entry) {
  if (plan.Discovery.Kind == "singleton" || entry.Path.empty()) return root;
  return path::Join(root, entry.Path);
}

Result<Enumeration> EnumerateEntries(const std::string& root, const layoutcompile::Plan* plan,
                                     const monitor::WalkControl& walk) {
  Enumeration out;
  if (plan == nullptr) return out;
  const auto& d = plan->Discovery;
  struct stat st;
  if (d.Kind == "singleton") {
    if (::lstat(root.c_str(), &st) == 0) out.Entries.push_back({layoutcompile::NewSingletonEntryContext(root), ""});
    return out;
  }
  if (d.Kind == "file" || d.Kind == "dir") {
    auto rel = ContainedDiscoveryPath(d.Path);
    if (!rel) return Fail(rel.error());
    std::string target = path::Join(root, *rel);
    if (::lstat(target.c_str(), &st) != 0) return out;
    // A symbolic link counts as the file for "file" (it is not a folder) and gives nothing for "dir".
    bool isDir = S_ISDIR(st.st_mode);
    if (isDir != (d.Kind == "dir")) return out;
    out.Entries.push_back({layoutcompile::NewEntryContext(path::Base(*rel)), *rel});
    return out;
  }
  if (d.Kind != "files" && d.Kind != "dirs") return out;
  bool dirs = d.Kind == "dirs";
  NameMatcher m(d.Matcher, d.Kind);
  if (d.Recursive) {
    if (Error e = Walk(root, "", dirs, m, out, walk)) return Fail(e);
  } else {
    auto children = ReadChildren(root, walk);
    if (!children) {
      if (walk.ctx.IsDone()) return Fail(children.error());
      return Fail(Errorf("readdir %s: %w", root, children.error()));
    }
    for (const Child& c : *children) {
      std::string_view decision = "considered";
      if (c.isLink) {
        decision = "skipped:symlink";
      } else if (monitor::IsRestoreArtifact(c.name)) {
        decision = "skipped:restore_artifact";
      } else if (c.isDir != dirs) {
        decision = "skipped:type_mismatch";
      }
      if (decision != "considered") {
        DebugChild(root, c.name, c, dirs, decision);
        continue;
      }
      out.Seen++;
      bool match = m.Passes(c.name);
      DebugChild(root, c.name, c, dirs, match ? "considered" : "skipped:no_match");
      if (match) out.Entries.push_back(EntryAt(c.name));
    }
  }
  if (Error e = CheckDuplicates(out)) return Fail(e);
  return out;
}

Error CheckSaveRoot(const std::string& root, const Getenv& getenv) {
  std::string clean = path::Clean(root);
  std::string home = HomeFolder(getenv);
  std::vector<std::string> homes;
  if (!home.empty()) {
    homes.push_back(path::Clean(home));
    if (auto real = path::EvalSymlinks(home)) homes.push_back(*real);
  }
  std::vector<std::string> roots{clean};
  if (auto real = path::EvalSymlinks(clean)) roots.push_back(*real);
  for (const auto& r : roots) {
    if (r == "/") return Errorf("%w: refusing %s", ErrUnsafeSaveRoot, clean);
    for (const auto& h : homes) {
      if (Covers(r, h)) return Errorf("%w: refusing %s", ErrUnsafeSaveRoot, clean);
    }
  }
  return kOk;
}

}  // namespace vn::monitoring
