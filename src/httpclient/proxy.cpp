/*
 * Chooses the proxy for a request from the environment's proxy variables. The target's scheme
 * selects the HTTP or HTTPS proxy; localhost and loopback addresses never use one. NO_PROXY is
 * then read as comma-separated entries, each "*", an address range in CIDR form, an IP address
 * with an optional port, or a host name with an optional port, where a leading dot or "*." limits
 * it to subdomains. Addresses are compared as 16 bytes with IPv4 mapped into IPv6, so one prefix
 * test serves both families.
 */
#include "httpclient/proxy.h"

#include "base/text.h"
#include "base/env.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace vn::httpclient {

namespace {

// The upper-case name wins; a variable set to the empty text counts as unset, so the lower-case
// one is tried next.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (std::string v = OsGetenv(name); !v.empty()) return v;
  }
  return "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), or nothing when `s` is not one.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view s) {
  std::string text(s);
  // Brackets around an IPv6 literal are dropped before parsing.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<unsigned char, 16> ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4(const std::array<unsigned char, 16>& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const std::array<unsigned char, 16>& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool PrefixMatch(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int bits) {
  // Whole bytes are compared while at least 8 bits remain, then the top bits of one more byte: 105
  // bits compares 13 bytes and the high bit of the 14th.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    int take = bits >= 8 ? 8 : bits;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; no port gives an empty port.
void SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  host = std::string(s);
  port.clear();
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos) {
      host = std::string(s.substr(1, close - 1));
      if (close + 1 < s.size() && s[close + 1] == ':') port = std::string(s.substr(close + 2));
    }
    return;
  }
  size_t colon = s.rfind(':');
  // Only a single colon splits; text with several colons, such as a bare IPv6 address, stays whole
  // as the host with no port.
  if (colon != std::string_view::npos && s.find(':') == colon) {
    host = std::string(s.substr(0, colon));
    port = std::string(s.substr(colon + 1));
  }
}

// True when NO_PROXY exempts host:port from the proxy.
bool Exempt(std::string_view no_proxy, const std::string& host, const std::string& port) {
  auto ip = ParseIP(host);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = ToLowerASCII(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A CIDR entry: the prefix length must be all digits, 0 to 128, and the network a valid
    // address, else the entry is skipped.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIP(entry.substr(0, slash));
      char* end = nullptr;
      long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      if (!net || end == entry.c_str() + slash + 1 || *end != '\0' || bits < 0 || bits > 128) continue;
      // An IPv4 prefix is shifted past the 96 bits of the mapped form, so /8 becomes 104.
      if (IsV4(*net)) bits += 96;
      if (ip && bits >= 0 && bits <= 128 && PrefixMatch(*ip, *net, static_cast<int>(bits))) return true;
      continue;
    }
    std::string ehost, eport;
    // An address entry is kept whole so its colons are not taken for a port separator.
    if (ParseIP(entry)) {
      ehost = entry;  // a bare IPv6 address has colons but no port
    } else {
      SplitHostPort(entry, ehost, eport);
    }
    if (ehost.empty()) continue;
    if (auto eip = ParseIP(ehost)) {
      // An address entry matches only the same address, and only on its port when it gives one; it
      // never matches a host name.
      if (ip && *ip == *eip && (eport.empty() || eport == port)) return true;
      continue;
    }
    // "*.corp.test" is read the same as ".corp.test".
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    bool match_host = false;
    // Without a leading dot an entry matches the host itself and its subdomains: "example.org"
    // covers example.org and api.example.org, while ".corp.test" covers a.corp.test only.
    if (ehost[0] != '.') {
      match_host = true;
      ehost = "." + ehost;
    }
    bool suffix = host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
    if ((suffix || (match_host && host == ehost.substr(1))) && (eport.empty() || eport == port)) return true;
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig{Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"), Env("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const ProxyConfig& config, std::string_view scheme, std::string_view host, int port) {
  const std::string& proxy = scheme == "https" ? config.https_proxy : config.http_proxy;
  if (proxy.empty()) return "";
  // Case and brackets are removed first, so "LOCALHOST" and "[::1]" are caught as well.
  std::string h = ToLowerASCII(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return "";
  if (auto ip = ParseIP(h); ip && IsLoopback(*ip)) return "";
  // The port is compared as text against ports written in NO_PROXY entries.
  if (Exempt(config.no_proxy, h, std::to_string(port))) return "";
  // A proxy given without a scheme is an http proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace vn::httpclient
