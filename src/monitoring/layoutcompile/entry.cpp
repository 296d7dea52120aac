/*
 * Builds the per-entry context of a discovered save (relative path, base name and stem) and
 * evaluates an extractor plan on it. Eval dispatches on the plan's kind, and only regex_capture
 * reaches EvalRegexCapture. That function picks the source string from the context and gets its
 * compiled pattern from one cache shared by all threads. Patterns are compiled through
 * layoutvalidate::CompileRegex, so extraction reads the same syntax that validation accepted.
 */
#include "monitoring/layoutcompile/entry.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "monitoring/layoutvalidate/regex.h"

namespace vn::layoutcompile {
namespace {

// Cuts off whatever path::Ext reports as the extension. Per the tests, "backup.tar.gz" gives
// "backup.tar", ".config" gives "" and "profile." gives "profile".
std::string StemOf(std::string_view basename) {
  std::string base(basename);
  std::string ext(path::Ext(base));
  return base.substr(0, base.size() - ext.size());
}

// Compiled patterns, shared across calls and threads. Every enumeration of a save root evaluates
// the same few patterns once per entry; the bound keeps hostile layouts from growing it.
class PatternCache {
 public:
  // Looks up under the lock, compiles with the lock released, then takes the lock again to insert.
  // Two threads may compile the same pattern at once; emplace keeps the first entry, and each
  // caller gets its own compiled object. Failed compiles are cached too, so callers must check
  // ok().
  std::shared_ptr<const RE2> Get(const std::string& pattern) {
    {
      std::lock_guard lock(mu_);
      if (auto it = patterns_.find(pattern); it != patterns_.end()) return it->second;
    }
    std::shared_ptr<const RE2> re = layoutvalidate::CompileRegex(pattern);
    std::lock_guard lock(mu_);
    // At the bound the whole map is dropped rather than one entry: inserting a new pattern into a
    // full map of 64 leaves a map of one. Callers still holding earlier shared_ptrs keep those
    // objects alive.
    if (patterns_.size() >= kCapacity) patterns_.clear();
    patterns_.emplace(pattern, re);
    return re;
  }

 private:
  static constexpr size_t kCapacity = 64;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> patterns_;
};

PatternCache& Patterns() {
  // As a function-local static it is constructed once, on first use, even when the first calls are
  // concurrent.
  static PatternCache cache;
  return cache;
}

Result<std::string> EvalRegexCapture(const ExtractorPlan& plan, const EntryContext& ctx) {
  const std::string* source = nullptr;
  if (plan.From.empty() || plan.From == "basename") {
    source = &ctx.Basename;
  } else if (plan.From == "stem") {
    source = &ctx.Stem;
  } else if (plan.From == "relpath") {
    source = &ctx.Relpath;
  } else {
    // The source is checked before any compile, so a bad From is reported even when the pattern is
    // also bad.
    return Fail(Errorf("layoutcompile: extractor regex.from %q invalid; expected basename|stem|relpath", plan.From));
  }
  std::shared_ptr<const RE2> re = Patterns().Get(plan.Pattern);
  if (!re->ok()) return Fail(Error::New("layoutcompile: extractor regex compile: " + re->error()));
  // Asking for more groups than the pattern has makes the match fail.
  const int groups = 1 + re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> match(groups);
  if (!re->Match(*source, 0, source->size(), RE2::UNANCHORED, match.data(), groups)) return std::string();
  // Group is a 64-bit value compared with the group count. For "slot(\d+)" on "slot12_34.sav",
  // groups is 2, so Group 1 gives "12" and Group 3 or -1 gives "".
  if (plan.Group < 0 || plan.Group >= groups) return std::string();
  const re2::StringPiece& group = match[static_cast<size_t>(plan.Group)];
  if (group.data() == nullptr) return std::string();  // the group took no part in the match
  return std::string(group.data(), group.size());
}

}  // namespace

EntryContext NewEntryContext(std::string_view relpath) {
  std::string base(path::Base(relpath));
  std::string stem = StemOf(base);
  return EntryContext{std::string(relpath), std::move(base), std::move(stem)};
}

EntryContext NewSingletonEntryContext(std::string_view rootPath) {
  std::string base(path::Base(rootPath));
  if (base == "." || base == "/") base.clear();
  std::string stem = StemOf(base);
  return EntryContext{"", std::move(base), std::move(stem)};
}

Result<std::string> Eval(const ExtractorPlan& plan, const EntryContext& ctx) {
  if (plan.Kind == "stem") return ctx.Stem;
  if (plan.Kind == "basename") return ctx.Basename;
  if (plan.Kind == "constant") return plan.Value;
  if (plan.Kind == "normalized_relative_path") return ctx.Relpath;
  if (plan.Kind == "regex_capture") return EvalRegexCapture(plan, ctx);
  return Fail(Errorf("layoutcompile: unknown extractor kind %q", plan.Kind));
}

}  // namespace vn::layoutcompile
