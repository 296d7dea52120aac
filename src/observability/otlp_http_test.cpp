/*
 * Runs exports end to end through the real HTTP sender against a loopback server that accepts one
 * connection. The server records the request line, lower-cased headers and body, then answers 200.
 * Each test sets real exporter variables, calls InitClientMetrics, records one measurement and
 * shuts down, which forces the single export. It then checks what arrived.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <thread>

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "observability/metrics.h"
#include "observability/otlp_metrics.pb.h"

namespace vn::observability {
namespace {

// A collector stand-in on loopback: answers one request with 200 and keeps what it received.
class StubCollector {
 public:
  struct Received {
    std::string request_line;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // Binding to port zero lets the kernel choose, and getsockname reads back the chosen port. On
  // any failure port_ stays 0, the value the tests assert against, and no serving thread starts.
  StubCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StubCollector() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits (bounded) for the one request to have been answered.
  std::optional<Received> Take() {
    // Joining the thread is what makes the wait bounded: Serve gives up after 30 seconds of
    // silence, either on accept or on any read.
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  // Reads until the header block and a Content-Length worth of body have arrived. For example,
  // with headers ending at index 120 and a length of 50, it stops once 174 bytes are held.
  void Serve() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t need = 0;
    while (true) {
      struct pollfd cp = {c, POLLIN, 0};
      if (::poll(&cp, 1, 30000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        Received r;
        size_t line_end = data.find("\r\n");
        r.request_line = data.substr(0, line_end);
        size_t pos = line_end + 2;
        while (pos < header_end) {
          size_t eol = data.find("\r\n", pos);
          std::string line = data.substr(pos, eol - pos);
          size_t colon = line.find(':');
          std::string name = line.substr(0, colon);
          for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          size_t v = colon + 1;
          while (v < line.size() && line[v] == ' ') v++;
          r.headers[name] = line.substr(v);
          pos = eol + 2;
        }
        // Without a Content-Length header the body is taken to be empty.
        need = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        got_ = r;
      }
      if (data.size() >= header_end + 4 + need) break;
    }
    // Anything read beyond the declared length is ignored.
    if (got_) got_->body = data.substr(header_end + 4, need);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\n\r\n";
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::optional<Received> got_;
};

// Every test here sets the exporter variables it needs; none outlives its test.
class OtlpHttpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Reinstalls the do-nothing recorder and unsets the variables the tests set, so later tests
    // start without an endpoint.
    SetClientMetrics(nullptr);
    for (const char* v : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "NEW_RELIC_LICENSE_KEY",
                          "OTEL_EXPORTER_OTLP_COMPRESSION"}) {
      ::unsetenv(v);
    }
  }
};

TEST_F(OtlpHttpTest, CollectorReceivesProtobufWithIngestKeyAtShutdown) {
  StubCollector collector;
  ASSERT_NE(collector.port(), 0);
  // Variables that would change the URL, the headers or the resource are cleared first.
  for (const char* v : {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS",
                        "OTEL_EXPORTER_OTLP_METRICS_HEADERS", "OTEL_RESOURCE_ATTRIBUTES"}) {
    ::unsetenv(v);
  }
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", ("http://127.0.0.1:" + std::to_string(collector.port())).c_str(), 1);
  ::setenv("NEW_RELIC_LICENSE_KEY", " lic-123 ", 1);

  // The generic endpoint has no path, so the request goes to "/v1/metrics". The key " lic-123 "
  // arrives trimmed as "lic-123".
  auto h = InitClientMetrics(Background(), false);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(h->OTLPEnabled);
  EXPECT_EQ(::getenv("OTEL_EXPORTER_OTLP_HEADERS"), nullptr);  // the key never enters the environment
  globalClientMetrics().RecordSnapshotsCreated();
  ASSERT_FALSE(h->Shutdown(Background()));

  auto got = collector.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request_line, "POST /v1/metrics HTTP/1.1");
  EXPECT_EQ(got->headers["api-key"], "lic-123");
  EXPECT_EQ(got->headers["content-type"], "application/x-protobuf");
  vn::otlp::ExportMetricsServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(got->body));
  ASSERT_EQ(req.resource_metrics(0).scope_metrics(0).metrics_size(), 1);
  const auto& metric = req.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_EQ(metric.name(), "vn.client.save.snapshots_created");
  EXPECT_EQ(metric.sum().data_points(0).as_int(), 1);
}

// The metrics-specific endpoint is used as given, so the path stays "/custom". With no license key
// set, no api-key header is sent.
TEST_F(OtlpHttpTest, GzipWhenAsked) {
  StubCollector collector;
  ASSERT_NE(collector.port(), 0);
  for (const char* v : {"OTEL_EXPORTER_OTLP_ENDPOINT", "NEW_RELIC_LICENSE_KEY", "OTEL_RESOURCE_ATTRIBUTES"}) ::unsetenv(v);
  ::setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
           ("http://127.0.0.1:" + std::to_string(collector.port()) + "/custom").c_str(), 1);
  ::setenv("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip", 1);
  auto h = InitClientMetrics(Background(), false);
  ASSERT_TRUE(h) << h.error().Text();
  globalClientMetrics().RecordUploadShortCircuit();
  ASSERT_FALSE(h->Shutdown(Background()));
  auto got = collector.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request_line, "POST /custom HTTP/1.1");
  EXPECT_EQ(got->headers["content-encoding"], "gzip");
  EXPECT_FALSE(got->headers.count("api-key"));
  // The body is gzip data and must be decompressed before it can be parsed as the export request.
  google::protobuf::io::ArrayInputStream raw(got->body.data(), static_cast<int>(got->body.size()));
  google::protobuf::io::GzipInputStream gz(&raw);
  vn::otlp::ExportMetricsServiceRequest req;
  ASSERT_TRUE(req.ParseFromZeroCopyStream(&gz));
  EXPECT_EQ(req.resource_metrics(0).scope_metrics(0).metrics(0).name(), "vn.client.upload.short_circuits");
}

}  // namespace
}  // namespace vn::observability
