/*
 * Tests the HTTP client with no outside server: proxy choice from fixed values and from the
 * environment, requests refused before anything is sent, query redaction in error texts, the stall
 * limit against a loopback server that trickles its answer, and case-blind header names.
 */
#include "httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "httpclient/proxy.h"

namespace vn::httpclient {
namespace {

TEST(ProxyTest, ChoiceFromEnvironmentValues) {
  // One http proxy with a scheme, one https proxy without, and NO_PROXY entries of each form: a
  // host with and without a leading dot, a CIDR range, a bracketed IPv6 address with a port, and
  // an upper-case host with a port.
  ProxyConfig cfg{"http://hp:3128", "secure-proxy:8443", "example.org, .corp.test,10.0.0.0/8, [::2]:8080,HOST9:81"};
  struct Case {
    const char* scheme;
    const char* host;
    int port;
    const char* want;
  };
  const Case cases[] = {
      {"http", "api.example.com", 80, "http://hp:3128"},
      {"https", "api.example.com", 443, "http://secure-proxy:8443"},  // no scheme: an http proxy
      {"https", "localhost", 443, ""},
      {"http", "127.0.0.1", 8080, ""},
      {"http", "127.9.9.9", 8080, ""},
      {"http", "[::1]", 80, ""},
      {"https", "example.org", 443, ""},
      {"https", "api.example.org", 443, ""},
      {"https", "corp.test", 443, "http://secure-proxy:8443"},  // a leading dot matches subdomains only
      {"https", "a.corp.test", 443, ""},
      {"http", "10.1.2.3", 80, ""},
      {"http", "11.1.2.3", 80, "http://hp:3128"},
      {"http", "[::2]", 8080, ""},
      {"http", "[::2]", 80, "http://hp:3128"},
      {"http", "host9", 81, ""},
      {"http", "host9", 82, "http://hp:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(cfg, c.scheme, c.host, c.port), c.want) << c.scheme << "://" << c.host << ":" << c.port;
  }
  // An https target with no https proxy connects directly, even though an http proxy is set.
  EXPECT_EQ(ProxyFor(ProxyConfig{"http://p:1", "", ""}, "https", "x.test", 443), "");
  EXPECT_EQ(ProxyFor(ProxyConfig{"http://p:1", "", "*"}, "http", "x.test", 80), "");
  // A prefix length too large for any address is no match (and no overflow).
  EXPECT_EQ(ProxyFor(ProxyConfig{"http://p:1", "", "11.0.0.0/9223372036854775807"}, "http", "11.1.2.3", 80),
            "http://p:1");
}

TEST(ProxyTest, UpperCaseNamesComeFirst) {
  // The test changes the process environment and clears each variable again at its end; NO_PROXY
  // is unset so the lower-case name is the one found.
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "http://lower:1", 1);
  setenv("no_proxy", "a.test", 1);
  unsetenv("NO_PROXY");
  auto cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.https_proxy, "http://upper:1");
  EXPECT_EQ(cfg.no_proxy, "a.test");
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("no_proxy");
}

TEST(TransportTest, RefusesOtherSchemesAndBadHeadersBeforeSending) {
  auto t = Transport::New(TransportOptions{});
  // Each scheme is refused while checking the URL, before any connection, with a text naming the
  // unsupported scheme.
  for (const char* url : {"file:///etc/passwd", "ftp://example.com/x", "gopher://h/"}) {
    Request req;
    req.url = url;
    auto r = t->Do(Background(), req);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().Text().find("unsupported protocol scheme"), std::string::npos) << r.error().Text();
  }
  Request injected;
  injected.url = "http://127.0.0.1:1/";
  // A CR LF in a value would start a new header line; Do must refuse the request.
  injected.headers.Add("X-A", "v\r\nX-Injected: 1");
  EXPECT_FALSE(t->Do(Background(), injected));
}

TEST(TransportTest, RedactsQueryInErrors) {
  // The fragment is dropped along with the query, and a URL without a query still gets the marker.
  EXPECT_EQ(RedactURL("http://h/o/k?X-Sig=abc&e=1#f"), "http://h/o/k?[credentials redacted]");
  EXPECT_EQ(RedactURL("http://h/o/k"), "http://h/o/k?[credentials redacted]");

  TransportOptions opts;
  opts.redact_url_query = true;
  auto t = Transport::New(opts);
  Request req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:1/bucket/key?X-Signature=s3cr3t";
  req.body = Body::FromString("data");
  auto r = t->Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error().Text();
  // Errors read as the method, the quoted shown URL, then the cause, so the redacted URL sits at
  // the very start.
  EXPECT_EQ(r.error().Text().rfind("PUT \"http://127.0.0.1:1/bucket/key?[credentials redacted]\": ", 0), 0u)
      << r.error().Text();
}

// A one-answer server on a loopback port: reads the request's head, sends `head`, then each of
// `pieces` after `pause`; then, with `hold`, keeps the connection until the client hangs up
// (10 s at most).
class TrickleServer {
 public:
  // The listener binds port zero, so the kernel picks a free port that getsockname then reads
  // back.
  TrickleServer(std::string head, std::vector<std::string> pieces, std::chrono::milliseconds pause, bool hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, head = std::move(head), pieces = std::move(pieces), pause, hold] {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads only until the blank line that ends the request head; a body is not expected.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, head.data(), head.size());
      for (const auto& p : pieces) {
        std::this_thread::sleep_for(pause);
        if (::write(c, p.data(), p.size()) < 0) break;
      }
      pollfd p{c, POLLIN, 0};
      // With hold, keeps reading until the client closes or 10 seconds pass with nothing to read,
      // so the client rather than the server ends the stalled exchange.
      while (hold && ::poll(&p, 1, 10000) > 0 && ::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  // The destructor waits for the server thread, so with hold it can take up to the hold limit
  // after the client stops.
  ~TrickleServer() {
    thread_.join();
    ::close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/o?sig=1"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(TransportTest, AnExchangeThatStopsMovingFailsAsStalled) {
  using namespace std::chrono_literals;
  TransportOptions opts;
  // A 1.5 s limit: the slow server sends a byte every 200 ms (16 bytes, 3.2 s in all), the stuck
  // one sends 2 of the 16 promised bytes and then nothing.
  opts.stall_timeout = 1500ms;
  opts.redact_url_query = true;
  auto t = Transport::New(opts);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n";
  {
    // Slow, but every byte comes well within the limit (a loaded machine may delay a piece by
    // a second): the whole body, over twice the limit's time.
    const std::vector<std::string> bytes = {"a", "b", "c", "d", "e", "f", "g", "h",
                                            "i", "j", "k", "l", "m", "n", "o", "p"};
    TrickleServer slow(head, bytes, 200ms, false);
    Request req;
    req.url = slow.URL();
    auto r = t->Do(Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "abcdefghijklmnop");
  }
  {
    TrickleServer stuck(head, {"ab"}, 0ms, true);
    Request req;
    req.url = stuck.URL();
    auto r = t->Do(Background(), req);
    ASSERT_FALSE(r);
    // The stalled failure must be found with Is, show the limit in its text, and keep the query
    // hidden because redaction is on.
    EXPECT_TRUE(Is(r.error(), ErrStalled)) << r.error().Text();
    EXPECT_NE(r.error().Text().find("httpclient: transfer stalled: no data moved for 1.5s"), std::string::npos)
        << r.error().Text();
    EXPECT_EQ(r.error().Text().find("sig=1"), std::string::npos) << r.error().Text();
  }
}

TEST(HeadersTest, CaseInsensitiveNames) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Two", "1");
  h.Add("x-two", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  // Set removes both "X-Two" fields whatever their case and adds one, leaving two fields in all.
  h.Set("X-TWO", "3");
  EXPECT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.Get("x-two"), "3");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

}  // namespace
}  // namespace vn::httpclient
