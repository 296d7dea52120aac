// The one HTTP client of the code base (HTTP/1.1 over libcurl): the backend's REST calls, the
// object-storage transfers and the metrics export all go through it.
//
// A Transport is a connection pool with fixed limits; a Client adds an overall time-out per
// request. Separate transports keep separate pools, so a connection (and whatever a caller sends
// on it) never crosses from one pool's users to another's.
//
// Only http and https are spoken, redirects are never followed, TLS peers are always verified,
// and proxies come from the environment (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, either case) but are
// never used for loopback hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vn::httpclient {

using Duration = std::chrono::milliseconds;

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body of known length. Either bytes held in memory or a reader called on the sending
// side until `length` bytes came; a reader fills the buffer from the body's byte `offset` (a
// retry on a fresh connection starts again at 0) and returns the count it put there, or an error,
// which aborts the request.
struct Body {
  using Reader = std::function<Result<size_t>(int64_t offset, std::span<char> buf)>;

  std::string data;
  Reader reader;
  int64_t length = 0;

  static Body FromString(std::string bytes);
  // Streams `length` bytes from the start of an open file; the caller keeps `fd` open until Do
  // returns.
  static Body FromFd(int fd, int64_t length);
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<Body> body;  // absent: the request has no body at all
  // Called on the sending side with the running count of body bytes handed to the connection.
  // Must not block.
  std::function<void(int64_t bytes_sent)> on_upload_progress;
  // When set, the response body is written to this open file instead of `Response::body`.
  int response_fd = -1;
  // When set, the response body is handed to it piece by piece, with the answer's status code,
  // instead of being kept in `Response::body` (so a caller can store only the answer it wants,
  // under limits of its own). An error it returns ends the exchange with that error.
  std::function<Error(int status_code, std::string_view bytes)> on_response_body;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Headers headers;
  std::string body;        // empty when the body went to Request::response_fd
  int64_t body_bytes = 0;  // bytes of body received
};

struct TransportOptions {
  // libcurl bounds the whole connection phase at once: an https connection gets both limits
  // together (the TCP connect and the TLS handshake), a plain one the connect limit.
  Duration connect_timeout = std::chrono::seconds(10);
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // Time allowed from the end of sending the request to the end of the response headers; zero
  // means no limit.
  Duration response_header_timeout = std::chrono::seconds(10);
  // Idle connections kept in all (0: no limit) and per host.
  int max_idle_conns = 0;
  int max_idle_conns_per_host = 2;
  Duration idle_conn_timeout = std::chrono::seconds(90);
  // An exchange that moves no byte either way (request or answer) for this long fails with
  // ErrStalled; zero means no limit. For transfers of any length, where an overall limit cannot
  // tell a slow network from a dead one.
  Duration stall_timeout = Duration::zero();
  // Error texts then show request URLs without their query (presigned credentials live there).
  bool redact_url_query = false;
  // Trust these PEM certificates in place of the system's (tests with a local TLS server).
  std::string ca_file;
};

// Performs one HTTP exchange. The seam that tests replace with scripted answers.
class Doer {
 public:
  virtual ~Doer() = default;
  // Fails when no complete answer came: the request could not be sent, the context ended, a
  // time-out passed, or the body could not be read or stored. Any status is a response.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
};

class Transport : public Doer {
 public:
  static std::shared_ptr<Transport> New(TransportOptions options);
  ~Transport() override;
  Result<Response> Do(const Context& ctx, const Request& req) override;

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A transport plus an overall time-out per request (connect, send, headers and the whole body);
// zero means none.
class Client : public Doer {
 public:
  Client(std::shared_ptr<Doer> transport, Duration timeout) : transport_(std::move(transport)), timeout_(timeout) {}
  Result<Response> Do(const Context& ctx, const Request& req) override;

 private:
  std::shared_ptr<Doer> transport_;
  Duration timeout_;
};

// Time-out kinds, found through the wrapping of a failed Do.
extern const Error ErrResponseHeaderTimeout;  // "httpclient: timeout awaiting response headers"
extern const Error ErrClientTimeout;          // "httpclient: request timeout"
extern const Error ErrStalled;                // "httpclient: transfer stalled"
// A request body that could not be read on this side (found with Is): a local fault, not the network's.
extern const Error ErrRequestBody;            // "read request body"

// Found (with As) on a failure that came after the answer's status line had arrived, such as a
// body cut short: the server has seen and answered the request, with this status.
struct AnswerStatus {
  int code = 0;
};

// `url` with its query replaced by "?[credentials redacted]" (appended also when it had none).
std::string RedactURL(std::string_view url);

}  // namespace vn::httpclient
