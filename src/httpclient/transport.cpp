/*
 * Implements the header list, request bodies and the libcurl transport. Each exchange takes a
 * Slot, a multi handle with its own single cached connection plus an easy handle, from an idle
 * pool keyed by scheme, host and port, checks the request, sets up the easy handle, and drives it
 * in a poll loop that watches for cancellation, stalled transfers and a late response head. The
 * curl callbacks share one Exchange record holding the response, the send offset and the timer
 * flags. Afterwards the handle is removed and the slot goes back to the pool, whether the exchange
 * worked or not. Client wraps a Doer with a per-request deadline.
 */
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "base/format.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/proxy.h"

namespace vn::httpclient {

// Fixed error values, so callers can test the wrapped failure with Is.
const Error ErrResponseHeaderTimeout = Error::New("httpclient: timeout awaiting response headers");
const Error ErrClientTimeout = Error::New("httpclient: request timeout");
const Error ErrStalled = Error::New("httpclient: transfer stalled");
const Error ErrRequestBody = Error::New("read request body");

namespace {

using SteadyClock = std::chrono::steady_clock;

// Used only for streamed transfers, a file descriptor or callback for the answer, or a reader for
// the body; in-memory bodies keep libcurl's defaults.
constexpr long kStreamedDownloadBuffer = 512L * 1024;
constexpr long kStreamedUploadBuffer = 1024L * 1024;

// libcurl's global setup must run once before any handle is made; Transport::New calls this.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // Any part that is missing or cannot be read comes back as the empty text; CURLU_DEFAULT_PORT
  // fills in 80 or 443 when the URL names no port.
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
    std::string s(v);
    curl_free(v);
    return s;
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One pooled exchange slot: a multi handle (which owns the connection cache) and its easy handle.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string host_key;
  // Set by Release and compared with idle_conn_timeout by Acquire.
  SteadyClock::time_point idle_since;

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // Each slot keeps at most one connection open while idle; the pool counts slots.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// State of one exchange, shared with the curl callbacks.
struct Exchange {
  const Request* req = nullptr;
  Response resp;
  // Body being sent.
  int64_t sent = 0;
  // The response-header timer runs from sent_at once the whole request has gone out.
  bool request_sent = false;
  SteadyClock::time_point sent_at;
  // True only after the blank line ending a final (status 200 or above) header block; it also
  // decides whether a failure reports AnswerStatus.
  bool headers_done = false;
  // libcurl reports only a generic callback failure, so the actual cause is kept here and returned
  // in its place.
  Error abort;  // set by a callback that stopped the transfer
};

// libcurl calls this once for each header line, the status line and the closing blank line
// included; returning the full size keeps the transfer going.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim 1xx answer) starts the header block over.
    x->resp.headers = Headers();
    x->headers_done = false;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    x->resp.status = std::string(rest);
    int code = 0;
    // The code comes from at most the first three digits after the protocol word: "HTTP/1.1 200
    // OK" gives status "200 OK" and code 200.
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    x->resp.status_code = code;
    return size * n;
  }
  if (line.empty()) {
    // The blank line after an interim 1xx block does not end the wait for headers; the final
    // answer's head is still to come.
    if (x->resp.status_code >= 200) x->headers_done = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->resp.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// The body goes to exactly one place: the caller's callback, else the file descriptor, else the
// response in memory.
size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  if (x->req->on_response_body) {
    if (Error err = x->req->on_response_body(x->resp.status_code, std::string_view(data, len))) {
      x->abort = err;
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (x->req->response_fd >= 0) {
    size_t done = 0;
    while (done < len) {
      // Loops over short writes and retries on EINTR; any other write error ends the transfer.
      ssize_t w = ::write(x->req->response_fd, data + done, len - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        x->abort = Error::Sys("write response body", errno);
        return CURL_WRITEFUNC_ERROR;
      }
      done += static_cast<size_t>(w);
    }
  } else {
    x->resp.body.append(data, len);
  }
  // Counted for all three destinations.
  x->resp.body_bytes += static_cast<int64_t>(len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const Body& body = *x->req->body;
  // Never asks for more than the declared length leaves: with length 10, 8 sent and a 64 KiB
  // buffer, it wants 2 bytes.
  size_t want = std::min<int64_t>(static_cast<int64_t>(size * n), body.length - x->sent);
  size_t got = 0;
  if (want > 0) {
    if (body.reader) {
      auto r = body.reader(x->sent, std::span<char>(buf, want));
      if (!r) {
        x->abort = Errorf("%w: %w", ErrRequestBody, r.error());
        return CURL_READFUNC_ABORT;
      }
      // The count is capped at the bytes asked for; zero before the end fails, since the declared
      // length can no longer be met.
      got = std::min(*r, want);
      if (got == 0) {
        x->abort = Errorf("%w: unexpected end of body", ErrRequestBody);
        return CURL_READFUNC_ABORT;
      }
    } else {
      got = want;
      // An in-memory body is copied straight from its text at the current offset.
      std::memcpy(buf, body.data.data() + x->sent, got);
    }
  }
  x->sent += static_cast<int64_t>(got);
  if (got > 0 && x->req->on_upload_progress) x->req->on_upload_progress(x->sent);
  // Marks the request as sent only once per attempt; OnPrereq clears the flag for a retry.
  if (x->sent >= body.length && !x->request_sent) {
    x->request_sent = true;
    x->sent_at = SteadyClock::now();
  }
  return got;
}

// libcurl rewinds the body when it sends the request again on a fresh connection.
int OnSeek(void* p, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(p);
  if (origin != SEEK_SET || offset < 0 || offset > x->req->body->length) return CURL_SEEKFUNC_FAIL;
  x->sent = offset;
  return CURL_SEEKFUNC_OK;
}

// Called right before the request goes out on a new or reused connection.
int OnPrereq(void* p, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(p);
  x->request_sent = false;
  x->headers_done = false;
  bool has_body = x->req->body && x->req->body->length > 0;
  if (!has_body) {
    x->request_sent = true;
    x->sent_at = SteadyClock::now();
  }
  return CURL_PREREQFUNC_OK;
}

// CR, LF or NUL in a method or header would break the request's line framing.
bool ValidHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Removing every field of that name before adding puts the single remaining field at the end.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

// Returns the value of the earliest matching field.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return f.second;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFoldASCII(f.first, name); });
}

Body Body::FromString(std::string bytes) {
  Body b;
  b.length = static_cast<int64_t>(bytes.size());
  b.data = std::move(bytes);
  return b;
}

Body Body::FromFd(int fd, int64_t length) {
  Body b;
  b.length = length;
  // pread takes an explicit offset, so the descriptor's own position is never used and a resend
  // from offset 0 simply reads again; a read at end of file returns 0, which OnRead treats as a
  // body cut short.
  b.reader = [fd](int64_t offset, std::span<char> buf) -> Result<size_t> {
    while (true) {
      ssize_t r = ::pread(fd, buf.data(), buf.size(), offset);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Sys("read", errno));
      }
      return static_cast<size_t>(r);
    }
  };
  return b;
}

std::string RedactURL(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut)) + "?[credentials redacted]";
}

// mu guards only the idle list; the options and proxy settings are fixed once New has run.
struct Transport::Impl {
  TransportOptions opts;
  ProxyConfig proxy;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // oldest first

  // Drops expired slots, then reuses the most recently released slot for the same key; otherwise a
  // new slot with no connection yet.
  std::unique_ptr<Slot> Acquire(const std::string& host_key) {
    std::lock_guard lock(mu);
    auto now = SteadyClock::now();
    std::erase_if(idle, [&](const auto& s) { return now - s->idle_since > opts.idle_conn_timeout; });
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->host_key == host_key) {
        auto slot = std::move(*it);
        // std::next(it).base() is the forward position of the reverse iterator's element.
        idle.erase(std::next(it).base());
        return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  // When the per-host cap is reached, that host's oldest idle slot is dropped: with a cap of 2 and
  // two idle slots for a host, a third release drops the older one.
  void Release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    slot->idle_since = SteadyClock::now();
    int same = 0;
    for (const auto& s : idle) same += s->host_key == slot->host_key;
    if (opts.max_idle_conns_per_host > 0 && same >= opts.max_idle_conns_per_host) {
      auto it = std::find_if(idle.begin(), idle.end(), [&](const auto& s) { return s->host_key == slot->host_key; });
      idle.erase(it);
    }
    // The overall cap then drops the oldest idle slot of any host.
    if (opts.max_idle_conns > 0 && static_cast<int>(idle.size()) >= opts.max_idle_conns) idle.erase(idle.begin());
    idle.push_back(std::move(slot));
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

// The proxy variables are read once here; later changes to the environment do not reach this
// transport.
std::shared_ptr<Transport> Transport::New(TransportOptions options) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->proxy = ProxyConfig::FromEnvironment();
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Result<Response> Transport::Do(const Context& ctx, const Request& req) {
  const TransportOptions& opts = impl_->opts;
  // Every error text from this call shows this form of the URL.
  const std::string shown = opts.redact_url_query ? RedactURL(req.url) : req.url;
  auto fail = [&](const Error& cause) { return Fail(Errorf("%s %q: %w", req.method, shown, cause)); };

  if (Error e = ctx.Err()) return fail(e);

  CurlUrl url;
  if (curl_url_set(url.h, CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
    return fail(Error::New("malformed URL"));
  }
  std::string scheme = url.Get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail(Errorf("unsupported protocol scheme %q", scheme));
  std::string host = url.Get(CURLUPART_HOST);
  std::string port = url.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty()) return fail(Error::New("no host in request URL"));
  // A space in the method would end the method word in the request line.
  if (req.method.empty() || !ValidHeaderText(req.method) || req.method.find(' ') != std::string::npos) {
    return fail(Errorf("invalid method %q", req.method));
  }
  for (const auto& [name, value] : req.headers.All()) {
    if (name.empty() || !ValidHeaderText(name) || name.find(':') != std::string::npos || !ValidHeaderText(value)) {
      return fail(Errorf("invalid header field %q", name));
    }
  }

  auto slot = impl_->Acquire(scheme + "://" + host + ":" + port);
  slot->host_key = scheme + "://" + host + ":" + port;
  CURL* easy = slot->easy;
  // Clears the previous exchange's options; the cached connection lives in the multi handle and is
  // kept.
  curl_easy_reset(easy);

  Exchange x;
  x.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string proxy = ProxyFor(impl_->proxy, scheme, host, std::atoi(port.c_str()));
  // libcurl has a single limit for the connection phase, so https gets both: 10 s + 10 s = 20 s by
  // default.
  auto phase_limit = opts.connect_timeout + (scheme == "https" ? opts.tls_handshake_timeout : Duration::zero());

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opts.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" means no proxy, not even from the environment
  // The exceptions were applied above; libcurl would read NO_PROXY again by rules of its own.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // A proxy's answer to CONNECT is not the server's: keep it out of the response (and out of
  // the wait for the server's headers).
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(phase_limit.count()));
  // A pooled connection idle longer than idle_conn_timeout is not reused by libcurl either.
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(opts.idle_conn_timeout).count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &x);

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : req.headers.All()) {
    // The transport frames the body itself.
    if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") || EqualFoldASCII(name, "Expect")) {
      continue;
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  const bool has_body = req.body.has_value();
  // Method choice: GET without body and HEAD use their own modes, PUT with a body uses upload
  // mode, any other method with a body uses POST mode renamed, and the rest send only the custom
  // method word.
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT" && has_body) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body->length));
  } else if (has_body || req.method == "POST" || req.method == "PUT") {
    // libcurl's POST mode sends a body of known length (or an empty one, with "Content-Length:
    // 0"); other methods only rename it.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // Without a read function libcurl would look for body data elsewhere; the empty field text
    // gives a zero-length body.
    if (!has_body) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(has_body ? req.body->length : 0));
    // DELETE with a body, for example, is sent in POST mode under the name DELETE.
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl would add a form content type of its own.
    if (!req.headers.Has("Content-Type")) raw_headers = curl_slist_append(raw_headers, "Content-Type:");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Streamed transfers move whole archives: buffers larger than libcurl's 16 KiB default save a
  // poll, a read and a write for every 16 KiB.
  if (req.response_fd >= 0 || req.on_response_body) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamedDownloadBuffer);
  if (has_body && req.body->reader) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kStreamedUploadBuffer);
  if (has_body) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &x);
    // The seek callback lets libcurl rewind the body when it resends on a fresh connection.
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &x);
  }
  // No "Expect: 100-continue" round trip: the body follows the headers at once.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // The list must stay alive through the whole transfer; it is freed only when Do returns, after
  // the handle was removed.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  curl_multi_add_handle(slot->multi, easy);
  std::atomic<bool> cancelled{false};
  CURLM* multi = slot->multi;
  // The cancel callback may run on another thread: it sets an atomic flag and wakes the poll, so
  // the loop notices at once instead of after its wait.
  CancelRegistration reg = ctx.OnCancel([&cancelled, multi] {
    cancelled = true;
    curl_multi_wakeup(multi);
  });

  Error failure;
  CURLcode result = CURLE_OK;
  bool finished = false;
  // Bytes moved either way so far, and when that count last grew.
  curl_off_t moved = -1;
  SteadyClock::time_point moved_at = SteadyClock::now();
  // Each pass runs libcurl, collects a finished transfer, checks cancellation, then the stall and
  // header limits, and polls for at most the smallest time left, never more than one second.
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = Error::New(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    // Drains every queued message; only a DONE message ends the loop.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (cancelled || ctx.IsDone()) {
      // The context's own error when it has one, otherwise ErrCanceled.
      failure = ctx.Err() ? ctx.Err() : ErrCanceled;
      break;
    }
    int wait_ms = 1000;
    if (opts.stall_timeout > Duration::zero()) {
      curl_off_t up = 0, down = 0;
      long request_bytes = 0, header_bytes = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
      curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
      curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
      curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
      // Request and response header bytes are added to the body counts, so a slow head is also
      // movement; if 2 of 16 body bytes arrive and then nothing does, the sum stays fixed and the
      // exchange fails once stall_timeout has passed.
      const curl_off_t now_moved = up + down + request_bytes + header_bytes;
      const auto now = SteadyClock::now();
      if (now_moved != moved) {
        moved = now_moved;
        moved_at = now;
      }
      auto left = std::chrono::duration_cast<Duration>(moved_at + opts.stall_timeout - now);
      if (left <= Duration::zero()) {
        failure = Errorf("%w: no data moved for %s", ErrStalled, FormatDuration(opts.stall_timeout));
        break;
      }
      // One extra millisecond so the poll wakes just after the limit instead of just before it:
      // 300 ms left gives a 301 ms wait.
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count() + 1));
    }
    // This limit applies only between a fully sent request and the end of the final header block.
    if (opts.response_header_timeout > Duration::zero() && x.request_sent && !x.headers_done) {
      auto left = std::chrono::duration_cast<Duration>(x.sent_at + opts.response_header_timeout - SteadyClock::now());
      if (left <= Duration::zero()) {
        failure = ErrResponseHeaderTimeout;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count() + 1));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  // Unregistered before the slot goes back to the pool, so a late cancel cannot wake a multi
  // handle another exchange may already be using.
  reg.Reset();
  // The easy handle must leave the multi handle before the slot can be reused.
  curl_multi_remove_handle(multi, easy);
  impl_->Release(std::move(slot));

  // A failure after the status line still means the server answered: say with which status.
  auto failed = [&](const Error& cause) -> Result<Response> {
    Error err = fail(cause).error();
    if (!x.headers_done) return Fail(err);
    return Fail(Error::Typed(AnswerStatus{x.resp.status_code}, err.Text(), {err}));
  };
  if (failure) return failed(failure);
  // Cancellation, stall and header time-outs come first, then a callback's own cause, which would
  // otherwise show only as libcurl's generic abort.
  if (x.abort) return failed(x.abort);
  if (result != CURLE_OK) {
    // libcurl's detailed text may name the URL (and with it a presigned query); use it only when
    // it cannot.
    std::string text = errbuf;
    // The detailed buffer is used only when it shows no sign of a URL; otherwise libcurl's fixed
    // text for the code is used.
    if (text.empty() || text.find('?') != std::string::npos || text.find('@') != std::string::npos ||
        text.find("://") != std::string::npos) {
      text = curl_easy_strerror(result);
    }
    // Lower-cases the first letter so the cause reads on after the "METHOD \"url\": " prefix.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return failed(Error::New(text));
  }
  return std::move(x.resp);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  // A zero or negative time-out sends the request with the caller's context unchanged.
  if (timeout_ <= Duration::zero()) return transport_->Do(ctx, req);
  auto [child, cancel] = WithTimeout(ctx, timeout_);
  auto r = transport_->Do(child, req);
  // Releases the child context's timer as soon as the transport returns.
  cancel();
  // Only a deadline of this client's own child counts: when the caller's context has ended too,
  // the error is returned unchanged. The relabelled text keeps the transport's message and adds
  // ErrClientTimeout for Is.
  if (!r && !ctx.Err() && Is(r.error(), ErrDeadlineExceeded)) {
    return Fail(Errorf("%s (%w)", r.error().Text(), ErrClientTimeout));
  }
  return r;
}

}  // namespace vn::httpclient
