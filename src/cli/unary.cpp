/*
 * Runs unary gRPC calls to vn-service over one HTTP/2 connection driven directly with nghttp2 on a
 * socket. UnaryConn::Invoke frames the serialized request, replaces a session that broke or
 * received GOAWAY, and hands the request to Session::Call. Call submits the request, then loops
 * sending, polling the socket and the context's descriptor, and feeding what arrives to nghttp2
 * until the stream closes. The nghttp2 callbacks fill the Reply only for the running stream, and
 * Finish turns its headers, trailers and body into a grpc::Status. mu_ lets one call at a time use
 * the session.
 */
#include "cli/unary.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <google/protobuf/message_lite.h>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::cli {

namespace {

using grpc::StatusCode;

// Replies up to the limit arrive without waiting for window updates.
constexpr int32_t kStreamWindow = kMaxReplyBytes + 1024 * 1024;
// Twice the stream window, so the connection's window is not used up by one reply.
constexpr int32_t kConnectionWindow = 2 * kStreamWindow;
constexpr size_t kFrameHeader = 5;  // compressed flag and big-endian length before each message

// Only a deadline counts as DEADLINE_EXCEEDED; any other end of the context is CANCELLED.
grpc::Status ContextStatus(const Context& ctx) {
  if (Is(ctx.Err(), ErrDeadlineExceeded)) return grpc::Status(StatusCode::DEADLINE_EXCEEDED, ctx.Err().Text());
  return grpc::Status(StatusCode::CANCELLED, ctx.Err().Text());
}

// grpc-message is percent-encoded; a malformed escape stays as it is.
std::string PercentDecode(std::string_view in) {
  // Maps a hex digit to its value 0 to 15, and anything else to -1.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Decodes only a '%' followed by two hex digits: "a%20b" gives "a b", while "100%" and "%zz"
    // stay as they are.
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte '/'.
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// What the RPC runtime reports for a reply without a gRPC status.
StatusCode FromHttpStatus(int status) {
  // 404 maps to UNIMPLEMENTED, 429 and the 502 to 504 gateway codes to UNAVAILABLE, and any other
  // code to UNKNOWN.
  switch (status) {
    case 400: return StatusCode::INTERNAL;
    case 401: return StatusCode::UNAUTHENTICATED;
    case 403: return StatusCode::PERMISSION_DENIED;
    case 404: return StatusCode::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504: return StatusCode::UNAVAILABLE;
    default: return StatusCode::UNKNOWN;
  }
}

// Resets not listed here, including PROTOCOL_ERROR, become INTERNAL.
StatusCode FromResetCode(uint32_t code) {
  switch (code) {
    case NGHTTP2_REFUSED_STREAM: return StatusCode::UNAVAILABLE;
    case NGHTTP2_CANCEL: return StatusCode::CANCELLED;
    case NGHTTP2_ENHANCE_YOUR_CALM: return StatusCode::RESOURCE_EXHAUSTED;
    case NGHTTP2_INADEQUATE_SECURITY: return StatusCode::PERMISSION_DENIED;
    default: return StatusCode::INTERNAL;
  }
}

// The length in a message's frame header; the body holds at least the header.
size_t MessageLength(std::string_view body) {
  // A body shorter than the header yields its own size instead of reading past its end.
  if (body.size() < kFrameHeader) return body.size();
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  // Bytes 1 to 4 form a big-endian length: 00 00 00 01 00 gives 256.
  return (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | size_t{b[4]};
}

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

// The HTTP/2 session on one connection, and the one call running on it.
class UnaryConn::Session {
 public:
  static Result<std::unique_ptr<Session>> Open(UniqueFd fd) {
    // The Session lives on the heap, so the address handed to nghttp2 as user_data stays fixed
    // while the pointer moves.
    std::unique_ptr<Session> s(new Session(std::move(fd)));
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail(Error::New("http2: out of memory"));
    nghttp2_session_callbacks_set_send_callback(cbs, OnSend);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    int rv = nghttp2_session_client_new(&s->h2_, cbs, s.get());
    // nghttp2 keeps its own copy of the callbacks, so the set can be freed once the session
    // exists.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Fail(Errorf("http2: %s", nghttp2_strerror(rv)));
    // Server push is off, and each stream's window is raised so a reply up to the limit need not
    // wait for WINDOW_UPDATE.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
    };
    rv = nghttp2_submit_settings(s->h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream 0 is the connection itself; these frames are only queued, and go out with the first
    // nghttp2_session_send in Call.
    if (rv == 0) rv = nghttp2_session_set_local_window_size(s->h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    if (rv != 0) return Fail(Errorf("http2: %s", nghttp2_strerror(rv)));
    return s;
  }

  ~Session() { nghttp2_session_del(h2_); }

  // Takes in what arrived while no call ran: false once the service closed the connection or
  // said it goes away, so that the next call dials afresh.
  bool Usable() {
    // Drains what arrived between calls, such as a GOAWAY or the socket's close, so a dead session
    // is replaced before use.
    while (!broken_ && !goaway_) {
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      // A zero timeout only looks: with nothing readable, the loop ends at once.
      if (::poll(&p, 1, 0) <= 0 || p.revents == 0) break;
      Receive();
    }
    return !broken_ && !goaway_;
  }

  bool Broken() const { return broken_ || goaway_; }

  // Sends one framed request to `method` and waits for the call's end; the reply message, without
  // its frame, goes to `reply`.
  grpc::Status Call(const Context& ctx, std::string_view method, std::string request, std::string* reply) {
    // The per-call state is reset before the request is submitted, so the callbacks never see the
    // last call's reply.
    request_ = std::move(request);
    sent_ = 0;
    call_ = Reply();
    const std::string path(method);
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    // The headers a gRPC server expects of a call, including te: trailers.
    const nghttp2_nv headers[] = {
        nv(":method", "POST"),
        nv(":scheme", "http"),
        nv(":path", path),
        nv(":authority", "localhost"),
        nv("content-type", "application/grpc"),
        nv("te", "trailers"),
    };
    nghttp2_data_provider body{};
    body.read_callback = ReadRequest;
    // The body is pulled from request_ by ReadRequest as the flow-control windows allow.
    stream_ = nghttp2_submit_request(h2_, nullptr, headers, std::size(headers), &body, nullptr);
    if (stream_ < 0) {
      goaway_ = true;  // no new stream fits on this connection (ids used up): use another one
      return grpc::Status(StatusCode::UNAVAILABLE, Sprintf("http2: %s", nghttp2_strerror(stream_)));
    }
    // The context's descriptor, when it has one, is polled next to the socket so a cancel wakes
    // the wait.
    const int ctx_fd = ctx.CanBeDone() ? ctx.Fd() : -1;
    while (!call_.closed) {
      // A cancel resets the stream; with stream_ at -1 the callbacks ignore whatever still arrives
      // for it.
      if (ctx.IsDone()) {
        (void)nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream_, NGHTTP2_CANCEL);
        (void)nghttp2_session_send(h2_);  // as far as the socket takes it; the rest goes with the next call
        stream_ = -1;
        return ContextStatus(ctx);
      }
      if (nghttp2_session_send(h2_) != 0) broken_ = true;
      // After a protocol error of the peer the session has sent its GOAWAY and reads no more: the
      // stream would never close.
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) broken_ = true;
      if (broken_) break;
      std::array<pollfd, 2> fds{};
      // POLLOUT is asked for only while nghttp2 has output pending, so poll does not return at
      // once for a writable socket.
      fds[0] = {.fd = fd_.get(), .events = static_cast<short>(POLLIN | (nghttp2_session_want_write(h2_) ? POLLOUT : 0)),
                .revents = 0};
      fds[1] = {.fd = ctx_fd, .events = POLLIN, .revents = 0};
      // Without the context's descriptor, look at it now and then.
      const int timeout = ctx.CanBeDone() && ctx_fd < 0 ? 10 : -1;
      // Only the socket is polled when the context has no descriptor.
      int n = ::poll(fds.data(), ctx_fd >= 0 ? 2 : 1, timeout);
      // An interrupted poll just goes round the loop again.
      if (n < 0 && errno != EINTR) {
        errno_ = errno;
        broken_ = true;
        break;
      }
      // POLLHUP and POLLERR also lead to Receive, whose read then reports the close or error and
      // marks the session broken.
      if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Receive();
    }
    stream_ = -1;
    // Leaving the loop before the stream closed means the connection failed, whatever headers had
    // arrived.
    if (!call_.closed) return Lost();
    return Finish(reply);
  }

 private:
  // What came back for the call.
  struct Reply {
    // 0 until :status arrives, and also when its value does not parse.
    int http_status = 0;
    // Empty until a grpc-status header arrives, so an absent status differs from "0".
    std::optional<std::string> grpc_status;
    std::string grpc_message;
    std::string details;  // still base64
    std::string body;
    // Set by OnData once the body passed the limit; the stream is reset at that point.
    bool too_large = false;
    bool closed = false;
    // Stays 0 when the stream closed without an error code.
    uint32_t reset_code = 0;
  };

  explicit Session(UniqueFd fd) : fd_(std::move(fd)) {}

  // Reads what the socket has and hands it to the session.
  void Receive() {
    // Reads up to 64 KiB at a time.
    std::array<uint8_t, 64 * 1024> buf;
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN means the socket has nothing more for now.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        // A read of 0 is the service closing the connection; errno_ stays 0 and Lost reports
        // "closed by the service".
        errno_ = n < 0 ? errno : 0;
        broken_ = true;
        return;
      }
      if (nghttp2_session_mem_recv(h2_, buf.data(), static_cast<size_t>(n)) < 0) {
        broken_ = true;  // the service broke the protocol: this connection is done
        return;
      }
      // A read shorter than the buffer took everything there was; a full one reads again.
      if (static_cast<size_t>(n) < buf.size()) return;
    }
  }

  grpc::Status Lost() const {
    // errno_ from a failed read, send or poll gives the system's text; otherwise the service
    // closed the connection.
    std::string why = errno_ != 0 ? Error::Sys("", errno_).Text() : "closed by the service";
    return grpc::Status(StatusCode::UNAVAILABLE, "connection to vn-service lost: " + why);
  }

  // The call's status from its headers and trailers, as the RPC runtime reads them.
  grpc::Status Finish(std::string* reply) const {
    const Reply& r = call_;
    // The announced length in the kept frame header goes into the text, not the bytes actually
    // received.
    if (r.too_large) {
      return grpc::Status(StatusCode::RESOURCE_EXHAUSTED,
                          Sprintf("received message larger than max (%d vs. %d)", MessageLength(r.body), kMaxReplyBytes));
    }
    // Without grpc-status, a reset code counts first, then a non-200 HTTP status, and anything
    // else is INTERNAL.
    if (!r.grpc_status) {
      if (r.reset_code != 0) {
        return grpc::Status(FromResetCode(r.reset_code),
                            Sprintf("stream reset by the service (code %d)", r.reset_code));
      }
      if (r.http_status != 200) {
        return grpc::Status(FromHttpStatus(r.http_status), Sprintf("http2 reply with status %d", r.http_status));
      }
      return grpc::Status(StatusCode::INTERNAL, "the service ended the call without a status");
    }
    int64_t code = 0;
    // Only codes 0 to 16 are accepted: "14" gives UNAVAILABLE, while "17" or "abc" give UNKNOWN.
    if (auto parsed = ParseInt(*r.grpc_status); parsed && *parsed >= 0 && *parsed <= 16) {
      code = *parsed;
    } else {
      return grpc::Status(StatusCode::UNKNOWN, "invalid grpc-status " + Quote(*r.grpc_status));
    }
    if (code != 0) {
      // Details that fail to decode are passed on as an empty string.
      auto details = DecodeBase64(r.details, Base64Alphabet::kStd);
      return grpc::Status(static_cast<StatusCode>(code), PercentDecode(r.grpc_message), details.value_or(""));
    }
    // A success must carry exactly one uncompressed message: with a length of 10, 15 bytes pass,
    // 13 are truncated and 17 hold more than one.
    if (r.body.empty()) return grpc::Status(StatusCode::INTERNAL, "no message returned for unary request");
    if (r.body.size() < kFrameHeader) return grpc::Status(StatusCode::INTERNAL, "truncated reply message");
    const size_t len = MessageLength(r.body);
    if (r.body[0] != 0) return grpc::Status(StatusCode::INTERNAL, "compressed reply message");
    if (r.body.size() - kFrameHeader != len) {
      return grpc::Status(StatusCode::INTERNAL, r.body.size() - kFrameHeader < len ? "truncated reply message"
                                                                                    : "more than one reply message");
    }
    // Copies the message without its five-byte header.
    reply->assign(r.body, kFrameHeader, len);
    return grpc::Status();
  }

  static Session& Self(void* user_data) { return *static_cast<Session*>(user_data); }

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user_data) {
    Session& s = Self(user_data);
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
      ssize_t n = ::send(s.fd_.get(), data, length, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      // WOULDBLOCK makes nghttp2 keep the data and try again on a later send.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return NGHTTP2_ERR_WOULDBLOCK;
      // Kept so Lost can name the system's error.
      s.errno_ = errno;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static ssize_t ReadRequest(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user_data) {
    Session& s = Self(user_data);
    // The temporal failure makes nghttp2 reset only that stream, leaving the session usable.
    if (stream_id != s.stream_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // a cancelled call's body
    // Continues from sent_, and sets EOF once the whole request went out, ending the stream's
    // sending side.
    size_t n = std::min(length, s.request_.size() - s.sent_);
    std::memcpy(buf, s.request_.data() + s.sent_, n);
    s.sent_ += n;
    if (s.sent_ == s.request_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // A GOAWAY on any stream stops new calls on this connection; the running call can still
    // finish.
    if (frame->hd.type == NGHTTP2_GOAWAY) Self(user_data).goaway_ = true;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    Session& s = Self(user_data);
    // Only HEADERS frames of the running stream count; gRPC trailers come as a second HEADERS
    // frame, so grpc-status may come in either.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.stream_) return 0;
    std::string_view n = View(name, namelen), v = View(value, valuelen);
    Reply& r = s.call_;
    if (n == ":status") {
      r.http_status = static_cast<int>(ParseInt(v).value_or(0));
    } else if (n == "grpc-status") {
      r.grpc_status = std::string(v);
    } else if (n == "grpc-message") {
      r.grpc_message = std::string(v);
    } else if (n == "grpc-status-details-bin") {
      r.details = std::string(v);
    }
    return 0;
  }

  static int OnData(nghttp2_session* h2, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user_data) {
    Session& s = Self(user_data);
    // Once too_large is set, the rest of the body is dropped.
    if (stream_id != s.stream_ || s.call_.too_large) return 0;
    Reply& r = s.call_;
    // The limit is the five-byte frame header plus kMaxReplyBytes of message.
    if (r.body.size() + len > kFrameHeader + kMaxReplyBytes) {
      // Stop the transfer; the message's announced length goes into the status.
      r.body.append(View(data, std::min(len, kFrameHeader - std::min(r.body.size(), kFrameHeader))));
      r.too_large = true;
      (void)nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      return 0;
    }
    r.body.append(View(data, len));
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    Session& s = Self(user_data);
    if (stream_id != s.stream_) return 0;
    // Ends Call's loop, whichever side closed the stream.
    s.call_.closed = true;
    // A reset after the status arrived (the service cancelling the rest of the call) changes nothing.
    if (error_code != NGHTTP2_NO_ERROR) s.call_.reset_code = error_code;
    return 0;
  }

  UniqueFd fd_;
  nghttp2_session* h2_ = nullptr;
  // -1 between calls, so every callback ignores all streams then.
  int32_t stream_ = -1;  // the running call's stream
  std::string request_;
  size_t sent_ = 0;
  Reply call_;
  bool broken_ = false;  // the socket failed or closed, or the service broke the protocol
  bool goaway_ = false;  // the service takes no new calls on this connection
  // The last socket error seen, used by Lost.
  int errno_ = 0;
};

// options_ are kept so Invoke can dial again after the session breaks.
UnaryConn::UnaryConn(ipc::DialOptions options, std::unique_ptr<Session> session)
    : options_(std::move(options)), session_(std::move(session)) {}

UnaryConn::~UnaryConn() = default;

// Connects once up front, so a service that cannot be reached fails Dial instead of the first
// call.
Result<std::unique_ptr<UnaryConn>> UnaryConn::Dial(const ipc::DialOptions& options) {
  auto fd = ipc::DialSocket(options);
  if (!fd) return Fail(fd.error());
  auto session = Session::Open(std::move(*fd));
  if (!session) return Fail(session.error());
  return std::unique_ptr<UnaryConn>(new UnaryConn(options, std::move(*session)));
}

grpc::Status UnaryConn::Invoke(const Context& ctx, std::string_view method, const google::protobuf::MessageLite& req,
                               google::protobuf::MessageLite* resp) {
  // resp is cleared first, so every error return leaves it empty.
  resp->Clear();
  if (ctx.IsDone()) return ContextStatus(ctx);
  // Five zero bytes are reserved: flag 0 means uncompressed, and the length is filled in once the
  // size is known.
  std::string request(kFrameHeader, '\0');
  if (!req.AppendToString(&request)) return grpc::Status(StatusCode::INTERNAL, "failed to serialize the request");
  const size_t len = request.size() - kFrameHeader;
  // Writes the length big-endian: 300 bytes give 00 00 01 2C.
  for (int i = 0; i < 4; ++i) request[1 + i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);

  // One call at a time uses the session and its per-call state.
  std::lock_guard lock(mu_);
  if (session_ && !session_->Usable()) session_.reset();
  if (!session_) {
    auto fd = ipc::DialSocket(options_);
    // A failed dial is UNAVAILABLE; a session that fails to open is INTERNAL.
    if (!fd) return grpc::Status(StatusCode::UNAVAILABLE, fd.error().Text());
    auto session = Session::Open(std::move(*fd));
    if (!session) return grpc::Status(StatusCode::INTERNAL, session.error().Text());
    session_ = std::move(*session);
  }
  std::string reply;
  grpc::Status st = session_->Call(ctx, method, std::move(request), &reply);
  // A session broken or told to go away during the call is dropped, whatever the status, so the
  // next call dials afresh.
  if (session_->Broken()) session_.reset();
  if (!st.ok()) return st;
  // A reply that does not parse is INTERNAL, and resp is cleared again so no partial message is
  // left.
  if (!resp->ParseFromString(reply)) {
    resp->Clear();
    return grpc::Status(StatusCode::INTERNAL, "failed to parse the service's reply");
  }
  return st;
}

// Each (Name, Req, Resp) entry defines a UnaryVarnelClient method that invokes
// "/vn.client.v2.Varnel/Name" on the shared connection.
#define VN_DEFINE_CALL(Name, Req, Resp)                                                                     \
  grpc::Status UnaryVarnelClient::Name(const Context& ctx, const client::v2::Req& req, client::v2::Resp* resp) { \
    return conn_->Invoke(ctx, "/vn.client.v2.Varnel/" #Name, req, resp);                                     \
  }
VN_VARNEL_UNARY_CALLS(VN_DEFINE_CALL)
#undef VN_DEFINE_CALL

}  // namespace vn::cli
