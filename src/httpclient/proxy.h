// Proxy choice from the environment, read the way common HTTP clients read it.
#pragma once

#include <string>
#include <string_view>

namespace vn::httpclient {

struct ProxyConfig {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy

  static ProxyConfig FromEnvironment();
};

// The proxy URL for a request to scheme://host:port, or the empty text for a direct connection.
// Loopback hosts ("localhost", 127.0.0.0/8, ::1) never go through a proxy. `host` may carry
// IPv6 brackets; `port` is the effective port.
std::string ProxyFor(const ProxyConfig& config, std::string_view scheme, std::string_view host, int port);

}  // namespace vn::httpclient
