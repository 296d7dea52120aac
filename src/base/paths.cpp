/*
 * Handles slash-separated paths lexically, plus two calls that read the system: Abs asks for the
 * working folder, and EvalSymlinks walks the file system with lstat and readlink. Clean is the
 * core the others funnel through. Join concatenates non-empty elements and cleans the result, Rel
 * cleans both inputs before matching their leading elements, Dir cleans what comes before the last
 * slash, and EvalSymlinks cleans the path it built. No state is kept between calls.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vn::path {

// One forward pass: r reads p one element at a time, and out only grows by whole elements or
// shrinks back to a slash. Example "a/b/../../../c": out becomes "a", "a/b", "a", "", then ".."
// with dotdot = 2, then "../c".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be taken back by ".."
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // The last element is cut back to its slash, but never into the protected prefix. For "/a",
      // w stops at 1 and out becomes "/"; for "a", it stops at 0 and out becomes "".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Leading ".." elements are protected, so a later ".." appends another one instead of
        // removing them.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
// Empty elements are skipped, so Join({"", "a"}) stays "a" instead of becoming "/a". If no element
// is non-empty the result is "", not Clean's ".".
template <typename Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (std::string_view(e).empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}
}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }
std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  // An empty path shares no element with anything and counts as zero elements: base "" returns
  // target whole, and target "" leaves one ".." per base element.
  if (targ == ".") targ.clear();  // so that Rel("a", ".") is "..", not "../."
  auto impossible = [&] {
    std::string text = "Rel: can't make ";
    text.append(target_path).append(" relative to ").append(base_path);
    return Fail(Error::New(std::move(text)));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return impossible();
  // Skip the common leading elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // b0..bi and t0..ti frame the current element of each path, and the loop stops at the first pair
  // that differs. It ends because equal paths returned above. Example: for "a/b/c" against
  // "a/c/d", "a" matches, then b0 points at "b/c" and t0 at "c/d".
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Clean leaves ".." only at the start of a relative path, so checking the first unmatched base
  // element is enough. Stepping back out of ".." would need the unknown name of the folder above.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return impossible();
  // Each slash in base's remainder adds another "..": "b/c" gives "../..", then "/c/d" is
  // appended.
  if (b0 != bl) {
    // One ".." for every element left in base, then the rest of target.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // Keeping the slash before cleaning makes "/a" give "/" rather than ".", and "a/" give "a".
  return Clean(p.substr(0, i + 1));
}

std::string Ext(std::string_view p) {
  // The scan stops at the last slash, so a dot in a folder name, as in "a.d/file", is not an
  // extension.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return {};
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string cwd(PATH_MAX, '\0');
  // getcwd fails with ERANGE when the buffer is too small, so the buffer starts at PATH_MAX and
  // doubles until it fits.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::Sys("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  // Join skips an empty p, so Abs("") is the cleaned working folder.
  return Join(cwd, p);
}

// dest holds the resolved prefix, each element checked by lstat as it is added, and p holds what
// is left to walk. When a link is met, its target is spliced into p ahead of the unwalked rest and
// the walk restarts: from the root for an absolute target, or from the link's folder for a
// relative one.
Result<std::string> EvalSymlinks(std::string_view input) {
  std::string p(input);
  size_t vol_len = !p.empty() && p[0] == '/' ? 1 : 0;  // length of the root ("/" or nothing)
  std::string vol = p.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  size_t end = vol_len;
  for (size_t start = vol_len; start < p.size(); start = end) {
    while (start < p.size() && p[start] == '/') ++start;
    end = start;
    while (end < p.size() && p[end] != '/') ++end;
    if (end == start) break;  // no more elements
    std::string_view elem = std::string_view(p).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // Drop the last element of dest, unless there is none or it is a ".." we had to keep.
      size_t r = dest.size();
      while (r > vol_len && dest[r - 1] != '/') --r;
      // With only one element after the root, or in a relative path, there is no slash to cut at.
      // Then ".." is appended, and the final Clean removes it along with that element.
      bool has_slash = r > vol_len;  // dest[r-1] is a slash after the root
      if (!has_slash || std::string_view(dest).substr(r) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r - 1);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += elem;

    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return Fail(Error::Sys("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      // end < p.size() means more follows, even just a trailing slash, and only a folder can have
      // anything after it.
      if (!S_ISDIR(st.st_mode) && end < p.size()) return Fail(Error::Sys("lstat", dest, ENOTDIR));
      continue;
    }
    // Every link followed counts, across restarts too, so loop1 -> loop2 -> loop1 fails here
    // instead of spinning.
    if (++links > 255) return Fail(Error::New("EvalSymlinks: too many links"));
    // readlink truncates silently, so a result that fills the buffer may be cut short and the
    // buffer is doubled. PATH_MAX is the first guess when st_size is 0.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    for (;;) {
      ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
      if (n < 0) return Fail(Error::Sys("readlink", dest, errno));
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);  // the link grew or st_size was not reliable
    }
    // The target replaces the link's own element in p; the indexes that follow refer to this new
    // string.
    p = link + p.substr(end);
    if (!link.empty() && link[0] == '/') {
      // Absolute link: start again from the root.
      dest = "/";
      end = 1;
      vol = "/";
      vol_len = 1;
    } else {
      // Relative link: it replaces the last element of dest.
      size_t r = dest.size();
      while (r > vol_len && dest[r - 1] != '/') --r;
      if (r > vol_len) {
        dest.resize(r - 1);
      } else {
        dest = vol;
      }
      // Walking restarts at the first character of the new p, relative to dest, which no longer
      // holds the link.
      end = 0;
    }
  }
  return Clean(dest);
}

}  // namespace vn::path
