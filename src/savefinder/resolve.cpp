/*
 * Turns a game's save-path patterns into paths on this machine. Patterns for another platform are
 * skipped, and each remaining template is expanded. Paths that do not exist are dropped unless
 * filtering is turned off, and the survivors are deduplicated in first-seen order. Debug lines
 * record each skip, expansion and filtered path, followed by a summary of the counts.
 */
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "savefinder/internal.h"
#include "savefinder/savefinder.h"

namespace vn::savefinder {

namespace {

constexpr std::string_view kCurrentPlatform = "linux";

}  // namespace

// Case and surrounding blanks are ignored, and a blank platform or "all" matches every system;
// otherwise the match is exact, so "linux2" fails.
bool platformMatches(std::string_view pattern_platform, std::string_view current) {
  std::string p = ToLowerASCII(TrimSpace(pattern_platform));
  return p.empty() || p == "all" || p == ToLowerASCII(current);
}

// Compares and returns the absolute, cleaned spellings, so "a/" and "a/./" collapse into one.
// Links are not resolved, so a link and its target stay as separate entries.
std::vector<std::string> dedupe(const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    auto abs = path::Abs(p);
    std::string key = abs ? path::Clean(*abs) : path::Clean(p);
    if (seen.insert(key).second) out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> Resolve(const std::vector<Pattern>& patterns, const ResolveOptions& opts,
                                 const Getenv& getenv) {
  // A caller's Expander takes precedence, and ExpansionContext is then ignored.
  Expander expander = opts.Expander;
  if (!expander) {
    expander = opts.ExpansionContext ? NewExpanderWithContext(opts.ExpansionContext, DefaultExpander(getenv), getenv)
                                     : DefaultExpander(getenv);
  }
  bool filter = opts.FilterExisting.value_or(true);

  std::vector<std::string> kept;
  int64_t skipped = 0;
  int64_t expanded_total = 0;
  int64_t missing = 0;
  for (const Pattern& p : patterns) {
    if (!platformMatches(p.Platform, kCurrentPlatform)) {
      logger().Debug("resolve: skip pattern (os mismatch)", {F("pattern", p.Path), F("pattern_platform", p.Platform),
                                                             F("current_platform", kCurrentPlatform)});
      ++skipped;
      continue;
    }
    std::vector<std::string> expanded = Expand(p.Path, expander);
    logger().Debug("resolve: expanded pattern",
                   {F("pattern", p.Path), F("expanded_count", static_cast<int64_t>(expanded.size()))});
    for (std::string& e : expanded) {
      if (e.empty()) continue;
      ++expanded_total;
      if (filter) {
        struct stat st;
        // stat follows links, so a dangling link counts as missing while a link to an existing
        // folder is kept.
        if (::stat(e.c_str(), &st) != 0) {
          logger().Debug("resolve: filter out (does not exist)",
                         {F("path", e), F("stat_err", Error::Sys("stat", e, errno).Text())});
          ++missing;
          continue;
        }
      }
      kept.push_back(std::move(e));
    }
  }
  logger().Debug("resolve: summary",
                 {F("patterns_in", static_cast<int64_t>(patterns.size())), F("patterns_skipped_os", skipped),
                  F("expanded_paths", expanded_total), F("filtered_missing", missing), F("filter_existing", filter),
                  F("kept", static_cast<int64_t>(kept.size()))});
  // Deduplication runs after the logged kept count, so the result can be shorter: in the test, 4
  // kept paths become 3.
  return dedupe(kept);
}

}  // namespace vn::savefinder
