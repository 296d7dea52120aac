/*
 * Parses URL references into their parts, resolves one reference against a base following RFC 3986
 * section 5.2, and percent-encodes path segments and query components. ParseUrl cuts the text from
 * the outside in: first the fragment, then the scheme, then the query, then the authority, and it
 * escapes what is left as the path. ResolveReference combines two parsed Urls and uses MergePaths
 * and RemoveDotSegments for relative paths. EncodeQuery sorts the pairs by name and escapes each
 * name and value with QueryEscape.
 */
#include "openapi/url.h"

#include <algorithm>

#include "base/text.h"
#include "base/format.h"

namespace vn::openapi {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// The high nibble gives the first digit and the low nibble the second: a space, 0x20, becomes
// "%20".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Escapes the bytes that may not appear raw in a path, keeping existing escapes.
std::string NormalizePath(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    // A "%" followed by two hex digits is copied as is, so text that is already escaped is not
    // escaped twice; a lone "%" becomes "%25".
    if (c == '%' && i + 2 < p.size() && HexDigitValue(p[i + 1]) >= 0 && HexDigitValue(p[i + 2]) >= 0) {
      out += p.substr(i, 3);
      i += 2;
      continue;
    }
    // Unreserved characters, the RFC 3986 sub-delimiters, ":", "@" and "/" stay raw; every other
    // byte, including a space and any non-ASCII byte, is escaped.
    if (IsUnreserved(static_cast<char>(c)) || std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                                                   std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Drops "." segments and lets ".." remove the previous segment, never climbing above the first
// segment. For example, "/a/b/../c/." gives out [a, c] with a trailing slash, which yields
// "/a/c/". Empty segments are kept, so "/a/" stays "/a/".
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path[0] == '/';
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing_slash = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result;
  if (absolute) result += '/';
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // The check on the last character avoids a second "/" when the last kept segment is empty.
  if (trailing_slash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

// The reference replaces everything after the base's last "/": a base of "/v1/users" with "items"
// gives "/v1/items". A base with an authority but no path gives "/" + ref.
std::string MergePaths(const Url& base, std::string_view ref_path) {
  if (base.has_authority && base.path.empty()) return "/" + std::string(ref_path);
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, slash + 1) + std::string(ref_path);
}

}  // namespace

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) out += "//" + authority;
  out += path;
  // A query is written only when it is non-empty, so a lone "?" is dropped, while an empty
  // fragment still writes "#".
  if (has_query && !query.empty()) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(Errorf("parse %q: invalid control character in URL", text));
  }
  Url url;
  std::string_view rest = text;
  // The fragment is cut first, so a "?" or ":" inside it is never taken as a query or a scheme.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    // A scheme is taken only when ":" ends a run of scheme characters; any other character ends
    // the loop without one, so "a/b:c" and "1:x" have no scheme.
    if (c == ':') {
      if (i == 0) return Fail(Errorf("parse %q: missing protocol scheme", text));
      url.scheme = std::string(rest.substr(0, i));
      url.scheme = ToLowerASCII(url.scheme);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The authority runs up to the next "/" and the path keeps that "/". A space is refused here,
  // whereas a space in the path is escaped by NormalizePath.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    url.has_authority = true;
    url.authority = std::string(rest.substr(0, slash));
    if (url.authority.find(' ') != std::string::npos) {
      return Fail(Errorf("parse %q: invalid character \" \" in host name", text));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = NormalizePath(rest);
  return url;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.has_authority) {
    t.has_authority = true;
    t.authority = ref.authority;
    t.path = RemoveDotSegments(ref.path);
    t.has_query = ref.has_query;
    t.query = ref.query;
  } else {
    t.has_authority = base.has_authority;
    t.authority = base.authority;
    if (ref.path.empty()) {
      t.path = base.path;
      t.has_query = ref.has_query ? true : base.has_query;
      t.query = ref.has_query ? ref.query : base.query;
    } else {
      t.path = RemoveDotSegments(ref.path[0] == '/' ? ref.path : MergePaths(base, ref.path));
      t.has_query = ref.has_query;
      t.query = ref.query;
    }
  }
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

// Apart from unreserved characters, only "$&+:=@" stay raw, so "a/b c" becomes "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Inside one segment only these reserved characters may stay raw.
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += c;
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// For example, "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string EncodeQuery(const QueryPairs& pairs) {
  QueryPairs sorted = pairs;
  // A stable sort keeps pairs of the same name in the order they were added; {("b","1"),("a","x
  // y")} encodes as "a=x+y&b=1".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace vn::openapi
