/*
 * Works backwards from a literal path to a portable template. Parametrize builds the same expander
 * chain that expansion uses, then handles the literal in one of three ways. It keeps a literal
 * that already holds a placeholder. Otherwise it picks the candidate root folder that contains the
 * path with the longest resolved spelling and rewrites the path under that root. Whole elements
 * equal to the Steam app id, the account id or its 64-bit form then become their placeholders.
 * contributable, and its public wrapper, flag what still ties a text to this user: no leading
 * placeholder, the login name, or a Steam account id.
 */
#include <array>

#include "base/paths.h"
#include "savefinder/internal.h"
#include "savefinder/savefinder.h"

namespace vn::savefinder {

namespace {

// Most specific first; on equal length the earlier one wins.
constexpr std::array<std::string_view, 9> kRootCandidates = {
    "USERDATA:STEAM", "GAME_DIR", "LIBRARY:STEAM", "LOCALLOW", "LOCALAPPDATA",
    "APPDATA",        "MY_GAMES", "MY_DOCUMENTS",  "HOME",
};

// An empty string means unknown. Every comparison below skips empty ids, so an empty path element
// never matches one.
struct KnownIDs {
  std::string app_id;
  std::string user_id;
  std::string user_id_long;
  std::string login;  // base name of the home folder; "." when unknown
};

std::string first(const Expander& e, const std::string& key) {
  std::vector<std::string> v = e(key);
  return v.empty() ? std::string() : v.front();
}

KnownIDs resolveKnownIDs(const Expander& e) {
  return {first(e, "APP_ID:STEAM"), first(e, "USER_ID:STEAM"), first(e, "USER_ID:STEAM:LONG"),
          path::Base(first(e, "HOME"))};
}

// Only the first and last characters are checked, so "{}" and "{a}b}" count as placeholder
// elements while "x{Y}" does not.
bool isPlaceholderElement(std::string_view el) { return el.size() >= 2 && el.front() == '{' && el.back() == '}'; }

// Keeps empty elements: "a//b" gives "a", "", "b", and a leading slash gives an empty first
// element. tokenizeKnownIDSegments relies on this to rejoin the text with its original slashes.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t slash = s.find('/', at);
    out.emplace_back(s.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

std::vector<std::string> nonEmptySegments(std::string_view s) {
  std::vector<std::string> out;
  for (std::string& el : split(s)) {
    if (!el.empty()) out.push_back(std::move(el));
  }
  return out;
}

// Only whole elements are replaced, so "440x" stays as written. The app id is tried first, so an
// element equal to both the app id and an account id becomes {APP_ID:STEAM}.
std::string tokenizeKnownIDSegments(std::string_view text, const KnownIDs& ids) {
  std::string out;
  bool first_el = true;
  for (const std::string& el : split(text)) {
    if (!first_el) out.push_back('/');
    first_el = false;
    if (isPlaceholderElement(el)) {
      out.append(el);
    } else if (!ids.app_id.empty() && el == ids.app_id) {
      out.append("{APP_ID:STEAM}");
    } else if (!ids.user_id.empty() && el == ids.user_id) {
      out.append("{USER_ID:STEAM}");
    } else if (!ids.user_id_long.empty() && el == ids.user_id_long) {
      out.append("{USER_ID:STEAM:LONG}");
    } else {
      out.append(el);
    }
  }
  return out;
}

// Normalised, then with every symbolic link resolved when the path exists.
std::string canon(std::string_view p) {
  auto n = normalizeAndAbs(p);
  // An empty result never matches, because relUnder rejects an empty root or path.
  if (!n) return "";
  auto resolved = path::EvalSymlinks(*n);
  return resolved ? *resolved : *n;
}

// A relative path of "..", or one starting with "../", means p climbs out of root and is rejected;
// p equal to root yields ".".
std::optional<std::string> relUnder(const std::string& root, const std::string& p) {
  if (root.empty() || p.empty()) return std::nullopt;
  auto rel = path::Rel(root, p);
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

struct BestRoot {
  std::string key;
  std::string rel;
};

// Both sides are resolved through links, so a path spelled through a link still finds its root,
// and rel is taken from the resolved spellings. The strict > keeps the earlier key on equal
// lengths. A key with several values can win with any one of them.
std::optional<BestRoot> findBestRoot(std::string_view literal, const Expander& e) {
  std::string target = canon(literal);
  std::optional<BestRoot> best;
  size_t best_len = 0;
  for (std::string_view key : kRootCandidates) {
    for (const std::string& value : e(std::string(key))) {
      std::string root = canon(value);
      auto rel = relUnder(root, target);
      if (rel && root.size() > best_len) {
        best = BestRoot{std::string(key), *rel};
        best_len = root.size();
      }
    }
  }
  return best;
}

// Rootedness is judged on the first non-empty element, so leading slashes do not matter, while an
// empty text is unrooted with the value "". Flags are deduplicated by kind and value in first-seen
// order. App ids are never flagged, and the login is ignored when it is "." or empty.
Contribution contributable(std::string_view text, const Expander& e) {
  Contribution c;
  auto add = [&](std::string_view kind, const std::string& value) {
    ResidualFlag f{std::string(kind), value};
    for (const ResidualFlag& have : c.flags) {
      if (have == f) return;
    }
    c.flags.push_back(std::move(f));
  };
  std::vector<std::string> els = nonEmptySegments(text);
  if (els.empty() || !isPlaceholderElement(els.front())) add(kResidualUnrooted, std::string(text));
  KnownIDs ids = resolveKnownIDs(e);
  for (const std::string& el : els) {
    if (isPlaceholderElement(el)) continue;
    if (!ids.login.empty() && ids.login != "." && el == ids.login) add(kResidualUsername, el);
    if (!ids.user_id.empty() && el == ids.user_id) add(kResidualSteamID, el);
    if (!ids.user_id_long.empty() && el == ids.user_id_long) add(kResidualSteamID, el);
  }
  c.contributable = c.flags.empty();
  return c;
}

}  // namespace

Contribution Contributable(std::string_view text, const std::optional<ExpansionContext>& ctx, const Getenv& getenv) {
  return contributable(text, NewExpanderWithContext(ctx, DefaultExpander(getenv), getenv));
}

// The residue of the literal and that of the suggested template are computed separately.
// contributable reflects only the literal, while suggestion_residual shows what the template still
// carries.
Parametrization Parametrize(std::string_view literal, const std::optional<ExpansionContext>& ctx,
                            const Getenv& getenv) {
  Expander e = NewExpanderWithContext(ctx, DefaultExpander(getenv), getenv);
  Parametrization out;
  if (!findPlaceholders(literal).empty()) {
    out.tmpl = tokenizeKnownIDSegments(literal, resolveKnownIDs(e));
  } else if (auto best = findBestRoot(literal, e)) {
    std::string root = "{" + best->key + "}";
    out.tmpl = best->rel == "." ? root : tokenizeKnownIDSegments(root + "/" + best->rel, resolveKnownIDs(e));
  } else {
    // No root contains the literal, so it is returned as written and its suggestion carries the
    // same unrooted flag as the literal.
    out.tmpl = std::string(literal);
  }
  Contribution lit = contributable(literal, e);
  Contribution sug = contributable(out.tmpl, e);
  out.contributable = lit.contributable;
  out.residual = std::move(lit.flags);
  out.suggestion_residual = std::move(sug.flags);
  return out;
}

}  // namespace vn::savefinder
