#include "base/glob.h"

#include "base/utf8.h"

namespace vn::path {

const Error ErrBadPattern = Error::New("syntax error in pattern");

namespace {

struct Chunk {
  bool star = false;        // the chunk follows one or more '*'
  std::string_view text;    // up to the next '*' outside a class
};

// Splits off the leading stars and the following chunk of `pattern`.
Chunk ScanChunk(std::string_view& pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing '\' is reported by MatchChunk
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.text = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return c;
}

// Reads one (possibly escaped) rune of a class; false when the class is malformed there.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [rune, n] = DecodeRune(chunk);
  if (rune == kRuneError && n == 1) return false;
  chunk.remove_prefix(n);
  r = rune;
  return !chunk.empty();  // the class still needs its ']'
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Matches `chunk` against the start of `s`; on kMatch `s` is left at the rest. After a mismatch the
// whole chunk is still read, so a malformed chunk is always reported.
ChunkResult MatchChunk(std::string_view chunk, std::string_view& s_io) {
  std::string_view s = s_io;
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetEsc(chunk, lo)) return ChunkResult::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return ChunkResult::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  s_io = s;
  return ChunkResult::kMatch;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk chunk = ScanChunk(pattern);
    if (chunk.star && chunk.text.empty()) {
      // A trailing star matches the rest unless it holds a '/'.
      return name.find('/') == std::string_view::npos;
    }
    // Try the chunk here; as the last chunk it must use up the name.
    std::string_view rest = name;
    ChunkResult res = MatchChunk(chunk.text, rest);
    if (res == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (res == ChunkResult::kBad) return Fail(ErrBadPattern);
    bool matched = false;
    if (chunk.star) {
      // Let the star take one more byte at a time (never a '/'). Only this star is retried: an
      // earlier chunk keeps its first match, which keeps matching linear in the name per chunk.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        rest = name.substr(i + 1);
        res = MatchChunk(chunk.text, rest);
        if (res == ChunkResult::kMatch) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          matched = true;
          break;
        }
        if (res == ChunkResult::kBad) return Fail(ErrBadPattern);
      }
    }
    if (matched) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk c = ScanChunk(pattern);
      std::string_view empty;
      if (MatchChunk(c.text, empty) == ChunkResult::kBad) return Fail(ErrBadPattern);
    }
    return false;
  }
  return name.empty();
}

}  // namespace vn::path
