/*
 * Rewrites the (?<name> spelling of named groups into RE2's (?P<name> and compiles the result with
 * engine logging off. The rewrite is a single scan that tracks only whether it is inside a
 * character class. It copies escaped characters and \Q...\E literals unchanged, so look-alike text
 * inside them is left as written.
 */
#include "monitoring/layoutvalidate/regex.h"

#include <re2/re2.h>

namespace vn::layoutvalidate {

std::string RewriteNamedGroups(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  const size_t n = p.size();
  bool in_class = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\\') {
      // An unterminated \Q copies the rest of the pattern as it stands.
      if (i + 1 < n && p[i + 1] == 'Q') {  // literal text up to \E
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? n : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      out += c;
      if (i + 1 < n) out += p[++i];
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < n && p[i + 1] == ':') {  // [:alpha:] holds a ']' of its own
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < n && p[i + 1] == '^') out += p[++i];
      if (i + 1 < n && p[i + 1] == ']') out += p[++i];  // a leading ']' is a member
      continue;
    }
    // The lookbehind openers (?<= and (?<! are left alone. "(?<a>\d+)" becomes "(?P<a>\d+)": i is
    // moved onto the '<' already written, so the loop continues with the name.
    if (c == '(' && i + 3 < n && p[i + 1] == '?' && p[i + 2] == '<' && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::shared_ptr<const re2::RE2> CompileRegex(std::string_view pattern) {
  RE2::Options options;  // UTF-8, Perl classes, leftmost-first
  options.set_log_errors(false);
  std::string rewritten = RewriteNamedGroups(pattern);
  return std::make_shared<const RE2>(re2::StringPiece(rewritten), options);
}

}  // namespace vn::layoutvalidate
