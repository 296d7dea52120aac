#include "fakebackend/fake_backend.h"

#include <httplib.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/text.h"
#include "base/format.h"
#include "base/timefmt.h"

namespace vn::fakebackend {

// The catalog JSON text built in from catalog.inc; the constructor parses it whenever Options
// leaves catalog_json empty.
const char* const kDefaultCatalog =
#include "catalog.inc"
    ;

using json = nlohmann::json;

namespace {

// Unpadded base64url, used for the token segments and the token signature. Each full 3-byte group
// becomes 4 characters, one leftover byte becomes 2 and two leftover bytes become 3, so a 5-byte
// input gives 4 + 3 = 7 characters and no '='.
std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // The condition stops before a partial group, which the branches below encode.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // 8 bits need two 6-bit characters; the low 4 bits of the second one are zero.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Two lower-case digits per byte, high nibble first: the byte 0xA7 becomes "a7".
std::string Hex(std::string_view in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The result has twice as many characters as `bytes`, so RandomHex(32) gives 64 characters.
std::string RandomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(buf.size()));
  return Hex(buf);
}

// Returns the raw HMAC-SHA256 digest, 32 bytes long. Callers base64url- or hex-encode it.
std::string Hmac(const std::string& key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Error bodies always take the {"code", "message"} shape.
void SendError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  SendJson(res, status, json{{"code", code}, {"message", message}});
}


// Bodies up to the largest archive the service uploads.
constexpr size_t kMaxBody = size_t{2} << 30;

// The size of a body streamed by an object route, for the request log of the same worker thread
// (the log is written after the handler, and such a body is never held in memory).
thread_local std::optional<size_t> streamed_body_size;

// Shuts down every connection accepted on `port` in this process. The server's workers wait out
// the keep-alive time of an idle connection before a stop can finish; a connection that is shut
// down ends that wait at once.
void ShutdownConnections(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    // atoi turns "." and ".." into 0, which the check below skips together with stdin, stdout and
    // stderr.
    int fd = std::atoi(e->d_name);
    // The descriptor that lists this directory is skipped as well.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    // getsockname fails on files and pipes, so only IPv4 sockets pass this check.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || local.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;  // the listening socket
    // Shutting down both directions makes a worker blocked in a read on this connection return at
    // once.
    shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

}  // namespace

// Every fault made by these factories answers the request itself or holds it. The route's own
// handler runs only for a fault whose status stays zero.
Fault Fault::Status(int status, std::string body, std::string content_type) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}
// Holds the request for `d`. If the status stays zero, ApplyFault then lets the real handler
// answer.
Fault Fault::Delay(std::chrono::milliseconds d) {
  Fault f;
  f.delay = d;
  return f;
}
// Sends a JSON body cut off mid-string, so the client's parser fails even though the status may be
// a success.
Fault Fault::Malformed(int status) { return Status(status, "{\"access_token\": \"secret-token-value", "application/json"); }
// Sends an HTML page where JSON is expected.
Fault Fault::NotJson(int status) { return Status(status, "<html><body>proxy says hello</body></html>", "text/html"); }
// Answers 200 and promises 1000 bytes, then sends a fragment and ends the response.
Fault Fault::Drop() {
  Fault f;
  f.drop = true;
  return f;
}
// ApplyFault sends or reads part of a body, holds for `d`, and then gives up.
Fault Fault::Stall(std::chrono::milliseconds d) {
  Fault f;
  f.stall = true;
  f.delay = d;
  return f;
}

// HTTP header names compare without regard to case.
bool LoggedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ToLowerASCII(h.first) == ToLowerASCII(std::string(name)); });
}
// Returns the first match, or an empty string when nothing matches, so an absent header and an
// empty one look the same here.
std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ToLowerASCII(h.first) == ToLowerASCII(std::string(name))) return h.second;
  }
  return "";
}

// One save-history entry. `item` is served exactly as stored, and `object_key` names its archive
// in `objects` as "archives/<id>-<16 hex>".
struct HistoryItem {
  json item;  // the SaveHistoryItem body
  std::string object_key;
};

// All of the backend's state. Handlers run on the server's worker threads, so they read and change
// the fields below only while holding `mu`.
struct FakeBackend::Impl {
  Options opts;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Drawn fresh for each instance, so a token from one FakeBackend fails on another. A restart
  // keeps the key, so earlier tokens stay valid.
  std::string token_key = RandomHex(32);
  // Signs the presigned object URLs.
  std::string url_key = RandomHex(32);

  mutable std::mutex mu;
  // Waited on by Hold and by the black hole. Stop, SetBlackHole and ReleaseDelayed notify it.
  std::condition_variable stop_cv;
  bool stopping = false;
  size_t delayed = 0;  // requests held by delay faults or the black hole
  uint64_t releases = 0;  // ReleaseDelayed calls: a hold begun before one ends with it
  bool black_hole = false;
  // Notified whenever `delayed` grows; WaitUntilDelayed waits on it.
  std::condition_variable delayed_cv;
  // Added to the wall clock for token times, URL expiry and every timestamp the backend writes.
  std::chrono::seconds clock_offset{0};
  // Queues keyed by (method, path without the base path) and used front first. A path that ends in
  // '*' matches by prefix.
  std::map<std::pair<std::string, std::string>, std::vector<Fault>> faults;
  std::vector<LoggedRequest> log;
  // Refresh tokens have no expiry and a refresh does not use one up. Only the two revoke paths
  // remove them.
  std::set<std::string> refresh_tokens;
  struct LoginAction {
    bool approved = false;
    bool consumed = false;
  };
  std::map<std::string, LoginAction> login_actions;
  json catalog = json::array();
  // Games made by the discovery route get ids counting up from here.
  int64_t next_game_id = 1000;
  std::map<int64_t, json> layout_proposals;    // game id -> array
  std::map<int64_t, json> location_proposals;  // game id -> array
  int64_t next_proposal_id = 1;
  int64_t next_report_id = 1;
  std::vector<HistoryItem> history;
  int64_t next_history_id = 1;
  // A temporary folder made by the first Start and removed by the destructor.
  std::string object_dir;                       // one file per stored object
  std::map<std::string, std::string> objects;  // key -> file
  int64_t next_object_file = 1;

  // With a lifetime of 3600 seconds, a token issued at offset 0 fails ValidAccess once the offset
  // is set to 3600, because its exp is then no longer greater than now.
  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           clock_offset.count();
  }
  std::string NowText() const {
    Time t;
    t.unix_seconds = NowUnix();
    return FormatFileTime(t);
  }
  static std::string TimeText(int64_t unix_seconds) {
    Time t;
    t.unix_seconds = unix_seconds;
    return FormatFileTime(t);
  }

  // Locked.
  std::string AccessToken() {
    int64_t now = NowUnix();
    json header{{"alg", "HS256"}, {"typ", "JWT"}};
    json claims{{"sub", "1"}, {"email", opts.email}, {"iat", now}, {"exp", now + opts.token_lifetime.count()}};
    std::string signing = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    return signing + "." + Base64Url(Hmac(token_key, signing));
  }
  // Only with_refresh adds a 48-hex-character refresh token and records it. The refresh route
  // passes false, so refreshing returns the same refresh token to nobody and issues no new one.
  json TokenBody(bool with_refresh) {
    json body{{"access_token", AccessToken()}, {"token_type", "Bearer"}, {"expires_in", opts.token_lifetime.count()}};
    if (with_refresh) {
      std::string refresh = RandomHex(24);
      refresh_tokens.insert(refresh);
      body["refresh_token"] = refresh;
    }
    return body;
  }

  // Takes the text after the case-sensitive prefix "Bearer ". A missing or different header gives
  // an empty string, which no check accepts.
  static std::string Bearer(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    if (h.rfind("Bearer ", 0) != 0) return "";
    return h.substr(7);
  }

  // Locked. True for a well-signed access token that has not expired.
  bool ValidAccess(const std::string& token) {
    size_t dot2 = token.rfind('.');
    if (dot2 == std::string::npos) return false;
    std::string signing = token.substr(0, dot2);
    // A token signed by another instance, or changed in any byte, fails here before its claims are
    // read.
    if (Base64Url(Hmac(token_key, signing)) != token.substr(dot2 + 1)) return false;
    size_t dot1 = signing.find('.');
    std::string payload = signing.substr(dot1 + 1);
    // Decode base64url of the claims.
    std::string raw;
    uint32_t acc = 0;
    int bits = 0;
    // Each character adds 6 bits, and a byte comes out whenever 8 are held. The bits left at the
    // end are padding and are dropped: 3 characters give 18 bits, which make 2 bytes with 2 bits
    // left over.
    for (char c : payload) {
      int v = c >= 'A' && c <= 'Z' ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '-' ? 62
              : c == '_' ? 63 : -1;
      if (v < 0) return false;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        raw += static_cast<char>((acc >> bits) & 0xff);
      }
    }
    // Parses without exceptions; text that is not JSON, or claims without exp, count as invalid.
    auto claims = json::parse(raw, nullptr, false);
    if (claims.is_discarded() || !claims.contains("exp")) return false;
    // The comparison is strict, so a token whose exp equals the current time has already expired.
    return claims["exp"].get<int64_t>() > NowUnix();
  }

  // The method is part of the signed text, so a URL signed for PUT fails a GET to the same key.
  std::string Sign(const std::string& key, const std::string& method, int64_t expires) const {
    return Hex(Hmac(url_key, key + "\n" + method + "\n" + std::to_string(expires)));
  }
  std::string Presign(const std::string& key, const std::string& method, int64_t expires) const {
    return "http://127.0.0.1:" + std::to_string(port) + opts.base_path + "/objects/" + key +
           "?expires=" + std::to_string(expires) + "&sig=" + Sign(key, method, expires);
  }

  // A linear scan in which an entry without an id counts as 0. The returned pointer is valid only
  // while `mu` is held and nothing is appended to the catalog.
  json* FindGame(int64_t id) {
    for (auto& g : catalog) {
      if (g.value("id", int64_t{0}) == id) return &g;
    }
    return nullptr;
  }

  // The list route leaves out these five detail arrays; the detail route serves the full entry.
  static json Summary(const json& game) {
    json s = game;
    for (const char* k : {"alternate_names", "install_locations", "links", "save_locations", "versions"}) s.erase(k);
    return s;
  }

  // A linear scan. The pointer becomes invalid once `history` grows or shrinks.
  HistoryItem* FindItem(int64_t id) {
    for (auto& h : history) {
      if (h.item["id"].get<int64_t>() == id) return &h;
    }
    return nullptr;
  }

  // Holds the calling thread for `d` (until Stop when zero), or until ReleaseDelayed, counted as
  // delayed.
  void Hold(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    ++delayed;
    delayed_cv.notify_all();
    // Captures the release count at the start, so only a ReleaseDelayed made after this hold began
    // ends it. Stop ends every hold.
    auto ended = [this, begun = releases] { return stopping || releases != begun; };
    // A zero or negative duration waits only for a stop or a release.
    if (d.count() > 0) {
      stop_cv.wait_for(lock, d, ended);
    } else {
      stop_cv.wait(lock, ended);
    }
    --delayed;
  }

  // Answers with the route's next scripted fault, if it has one; true when it answered. `reader`
  // is the body's reader of a route that streams it (not read yet).
  bool ApplyFault(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader = nullptr) {
    std::optional<Fault> fault;
    {
      std::unique_lock lock(mu);
      const std::string& b = opts.base_path;
      // Fault keys leave out the base path: with base "/x", the request "/x/api/v1/games" looks up
      // "/api/v1/games".
      std::string path = req.path.rfind(b, 0) == 0 ? req.path.substr(b.size()) : req.path;
      // The /_fake/ routes are exempt, so a test can still steer the server. A request let out of
      // the black hole still goes on to take a queued fault.
      if (black_hole && !path.starts_with("/_fake/")) {
        // Read, never answered, until the black hole closes or the backend stops.
        ++delayed;
        delayed_cv.notify_all();
        stop_cv.wait(lock, [this] { return stopping || !black_hole; });
        --delayed;
      }
      // An exact key with an empty queue falls through to the wildcard search.
      auto it = faults.find({req.method, path});
      if (it == faults.end() || it->second.empty()) {
        // A path ending in "*" stands for every path that starts with the rest.
        it = std::find_if(faults.begin(), faults.end(), [&](const auto& f) {
          const std::string& p = f.first.second;
          return f.first.first == req.method && !f.second.empty() && p.ends_with('*') &&
                 path.starts_with(std::string_view(p).substr(0, p.size() - 1));
        });
      }
      if (it == faults.end() || it->second.empty()) return false;
      // Each fault is handed to exactly one request. The lock is released before any hold, so
      // other requests and controls keep running.
      fault = it->second.front();
      it->second.erase(it->second.begin());
    }
    if (fault->stall) {
      // On a streaming route, reads one piece of the upload and stops, holds, and then answers
      // 500.
      if (reader) {
        (*reader)([](const char*, size_t) { return false; });  // the first piece, then no more
        Hold(fault->delay);
        res.status = 500;
        res.set_content("stalled", "text/plain");
        return true;
      }
      // Everywhere else, promises 1000 bytes, sends 7, holds, and then ends the response short.
      res.status = 200;
      res.set_content_provider(1000, "application/octet-stream",
                               [this, d = fault->delay](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("partial", 7);
                                 Hold(d);
                                 return false;
                               });
      return true;
    }
    // A delay runs before drop or status, so one fault can both delay a request and answer it.
    if (fault->delay.count() > 0) Hold(fault->delay);
    if (fault->drop) {
      res.status = 200;
      res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"partial\":", 11);
        return false;  // closes the connection mid-body
      });
      return true;
    }
    // A fault with only a delay lets the route's handler answer once the hold is over.
    if (fault->status == 0) return false;
    res.status = fault->status;
    res.set_content(fault->body, fault->content_type);
    return true;
  }

  // Registers every route; Start calls this only on the first run.
  void Routes();

  // Locked. Forgets an object and removes its file.
  void DropObject(const std::string& key) {
    auto it = objects.find(key);
    if (it == objects.end()) return;
    ::unlink(it->second.c_str());
    objects.erase(it);
  }
};

// Parses with exceptions, so an invalid catalog_json makes the constructor throw.
FakeBackend::FakeBackend(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  auto parsed = json::parse(impl_->opts.catalog_json.empty() ? kDefaultCatalog : impl_->opts.catalog_json);
  impl_->catalog = parsed;
}

// object_dir is empty if no Start ever created it.
FakeBackend::~FakeBackend() {
  Stop();
  if (!impl_->object_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->object_dir, ignored);
  }
}

void FakeBackend::Impl::Routes() {
  // Every route pattern starts with the base path.
  const std::string b = opts.base_path;
  // Scripted faults of a route run once its request has been read, before its handler.
  struct Router {
    Impl* impl;
    httplib::Server& server;
    httplib::Server::Handler Wrap(httplib::Server::Handler h) {
      return [impl = impl, h](const httplib::Request& req, httplib::Response& res) {
        if (!impl->ApplyFault(req, res)) h(req, res);
      };
    }
    void Get(const std::string& p, httplib::Server::Handler h) { server.Get(p, Wrap(std::move(h))); }
    void Post(const std::string& p, httplib::Server::Handler h) { server.Post(p, Wrap(std::move(h))); }
    void Put(const std::string& p, httplib::Server::Handler h) { server.Put(p, Wrap(std::move(h))); }
    // A route that streams its body; a scripted answer reads the body and drops it.
    void Put(const std::string& p, httplib::Server::HandlerWithContentReader h) {
      server.Put(p, [impl = impl, h](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
        // Once a fault has answered, drains the rest of the upload and records its size for the
        // request log.
        if (!impl->ApplyFault(req, res, &reader)) return h(req, res, reader);
        size_t dropped = 0;
        reader([&](const char*, size_t n) {
          dropped += n;
          return true;
        });
        streamed_body_size = dropped;
      });
    }
    void Delete(const std::string& p, httplib::Server::Handler h) { server.Delete(p, Wrap(std::move(h))); }
    void set_post_routing_handler(httplib::Server::Handler h) { server.set_post_routing_handler(std::move(h)); }
  } s{this, server};

  // Every answered request is logged, after its body was read.
  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    LoggedRequest entry;
    entry.method = req.method;
    // The logged path keeps the base path, unlike the fault keys; RequestsTo matches by suffix for
    // this reason.
    entry.target = req.target;
    entry.remote_port = req.remote_port;
    size_t q = req.target.find('?');
    entry.path = req.target.substr(0, q);
    entry.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib stores the connection's addresses as headers; skipping them leaves only what
      // the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      entry.headers.emplace_back(k, v);
    }
    // Resets the value so the next request on this worker thread is not logged with a stale size.
    entry.body_size = streamed_body_size.value_or(req.body.size());
    streamed_body_size.reset();
    entry.body = req.body;
    std::lock_guard lock(mu);
    log.push_back(std::move(entry));
  });

  // Takes `mu` itself, and std::mutex is not recursive, so handlers must call it before taking
  // their own lock.
  auto authed = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (ValidAccess(Bearer(req))) return true;
    SendError(res, 401, "unauthorized", "missing or expired access token");
    return false;
  };
  // Arrays, scalars and text that is not JSON are all answered with 400.
  auto body_json = [](const httplib::Request& req, httplib::Response& res, json& out) {
    out = json::parse(req.body, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
      SendError(res, 400, "invalid_body", "body is not a JSON object");
      return false;
    }
    return true;
  };

  s.Post(b + "/api/v1/auth/login", [this, body_json](const httplib::Request& req, httplib::Response& res) {
    json in;
    if (!body_json(req, res, in)) return;
    // value() gives null for a missing field, so an absent field and one that is not a string both
    // get 400.
    if (!in.value("email", json()).is_string() || !in.value("password", json()).is_string()) {
      return SendError(res, 400, "invalid_body", "email and password are required");
    }
    std::lock_guard lock(mu);
    if (in["email"] != opts.email || in["password"] != opts.password) {
      return SendError(res, 401, "invalid_credentials", "wrong e-mail or password");
    }
    SendJson(res, 200, TokenBody(true));
  });

  // The refresh token arrives in the Authorization header, not in the body. It stays valid
  // afterwards and the answer has no new one.
  s.Post(b + "/api/v1/token/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (!refresh_tokens.count(Bearer(req))) return SendError(res, 401, "invalid_refresh_token", "refresh refused");
    SendJson(res, 200, TokenBody(false));
  });

  // The body must be a JSON object, but none of its fields are used. The action gets a
  // 16-hex-character id and never expires by time, whatever expires_in says.
  s.Post(b + "/api/v1/login-actions", [this, body_json](const httplib::Request& req, httplib::Response& res) {
    json in;
    if (!body_json(req, res, in)) return;
    std::lock_guard lock(mu);
    std::string id = RandomHex(8);
    login_actions[id] = LoginAction{};
    SendJson(res, 200,
             json{{"action_id", id},
                  {"expires_in", 600},
                  {"login_url", "http://127.0.0.1:" + std::to_string(port) + "/login?action=" + id}});
  });

  // Reports "pending" until the action is approved through /_fake/ or ApproveLoginAction, then
  // "authed"; a consumed action gives 404.
  s.Get(b + R"(/api/v1/login-actions/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = login_actions.find(req.matches[1]);
    if (it == login_actions.end() || it->second.consumed) return SendError(res, 404, "not_found", "no such action");
    SendJson(res, 200, json{{"status", it->second.approved ? "authed" : "pending"}, {"expires_in", 600}});
  });

  // Gives 409 while the action is pending. It hands out tokens exactly once, and after that the
  // action gives 404.
  s.Post(b + R"(/api/v1/login-actions/([^/]+)/consume)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = login_actions.find(req.matches[1]);
    if (it == login_actions.end() || it->second.consumed) return SendError(res, 404, "not_found", "no such action");
    if (!it->second.approved) return SendError(res, 409, "pending", "the action is not approved yet");
    it->second.consumed = true;
    SendJson(res, 200, TokenBody(true));
  });

  // Sends a fixed profile; only updated_at follows the clock and its offset.
  s.Get(b + "/api/v1/users/me", [this, authed](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(mu);
    SendJson(res, 200,
             json{{"id", 1},
                  {"email", opts.email},
                  {"name", opts.name},
                  {"email_confirmed", true},
                  {"avatar_url", nullptr},
                  {"created_at", "2025-01-02T03:04:05Z"},
                  {"updated_at", NowText()}});
  });

  // Both filters must match. name is a case-insensitive substring test, and each repeated
  // external_id is a "service:id" pair, such as "svc:42", tested against every int and string id
  // of the game.
  s.Get(b + "/api/v1/games", [this, authed](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(mu);
    std::string name = ToLowerASCII(req.get_param_value("name"));
    std::vector<std::string> ids;
    for (size_t i = 0; i < req.get_param_value_count("external_id"); ++i) ids.push_back(req.get_param_value("external_id", i));
    json out = json::array();
    for (const auto& g : catalog) {
      if (!name.empty() && ToLowerASCII(g.value("name", "")).find(name) == std::string::npos) continue;
      if (!ids.empty()) {
        bool hit = false;
        for (const auto& svc : g.value("external_services", json::array())) {
          for (const auto& id : svc.value("int_ids", json::array())) {
            hit |= std::find(ids.begin(), ids.end(), svc.value("service_name", "") + ":" + std::to_string(id.get<int64_t>())) != ids.end();
          }
          for (const auto& id : svc.value("string_ids", json::array())) {
            hit |= std::find(ids.begin(), ids.end(), svc.value("service_name", "") + ":" + id.get<std::string>()) != ids.end();
          }
        }
        if (!hit) continue;
      }
      out.push_back(Summary(g));
    }
    SendJson(res, 200, out);
  });

  // Sends the full entry, including the detail arrays that the list leaves out.
  s.Get(b + R"(/api/v1/games/(\d+))", [this, authed](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(mu);
    json* g = FindGame(std::stoll(req.matches[1]));
    if (!g) return SendError(res, 404, "not_found", "no such game");
    SendJson(res, 200, *g);
  });

  // Finds an existing game by service name and id and answers 200 with created false; otherwise
  // adds a bare game and answers 201.
  s.Post(b + "/api/v1/games/from-discovery", [this, authed, body_json](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    json in;
    if (!body_json(req, res, in)) return;
    std::string kind = in.value("platform_kind", "");
    std::string pid = in.value("platform_id", "");
    if (kind.empty() || pid.empty() || in.value("name", "").empty()) {
      return SendError(res, 400, "invalid_discovery", "platform_kind, platform_id and name are required");
    }
    std::lock_guard lock(mu);
    for (const auto& g : catalog) {
      for (const auto& svc : g.value("external_services", json::array())) {
        if (svc.value("service_name", "") != kind) continue;
        for (const auto& id : svc.value("int_ids", json::array())) {
          if (std::to_string(id.get<int64_t>()) == pid) return SendJson(res, 200, json{{"id", g["id"]}, {"created", false}});
        }
        for (const auto& id : svc.value("string_ids", json::array())) {
          if (id == pid) return SendJson(res, 200, json{{"id", g["id"]}, {"created", false}});
        }
      }
    }
    json svc{{"service_name", kind}, {"cloud_saves", false}};
    // "42" is stored as the int id 42, while "a42" stays a string id.
    bool numeric = !pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
      svc["int_ids"] = json::array({std::stoll(pid)});
    } else {
      svc["string_ids"] = json::array({pid});
    }
    int64_t id = next_game_id++;
    catalog.push_back(json{{"id", id},
                           {"name", in["name"]},
                           {"description", in.value("description", json())},
                           {"deprecated", false},
                           {"genres", json::array()},
                           {"tags", json::array()},
                           {"platforms", json::array({"linux"})},
                           {"images", json::array()},
                           {"external_services", json::array({svc})},
                           {"alternate_names", json::array()},
                           {"links", json::array()},
                           {"versions", json::array()},
                           {"install_locations", json::array()},
                           {"save_locations", json::array()}});
    SendJson(res, 201, json{{"id", id}, {"created", true}});
  });

  // Builds the list and create handlers for one kind of proposal. Both kinds draw their ids from
  // the same counter.
  auto proposals = [this, authed, body_json](bool layout) {
    return std::make_pair(
        [this, authed, layout](const httplib::Request& req, httplib::Response& res) {
          if (!authed(req, res)) return;
          std::lock_guard lock(mu);
          int64_t game = std::stoll(req.matches[1]);
          auto& m = layout ? layout_proposals : location_proposals;
          // Listing does not check the game id, so an unknown game gives an empty array rather
          // than 404.
          SendJson(res, 200, m.count(game) ? m[game] : json::array());
        },
        [this, authed, body_json, layout](const httplib::Request& req, httplib::Response& res) {
          if (!authed(req, res)) return;
          json in;
          if (!body_json(req, res, in)) return;
          std::lock_guard lock(mu);
          int64_t game = std::stoll(req.matches[1]);
          if (!FindGame(game)) return SendError(res, 404, "not_found", "no such game");
          json p = in;
          if (layout) {
            if (!in.value("body", json()).is_object() || in.value("name", "").empty()) {
              return SendError(res, 400, "invalid_layout", "a layout proposal needs a name and a body object");
            }
          } else if (!in.value("path", json()).is_object()) {
            return SendError(res, 400, "invalid_location", "a location proposal needs a path object");
          }
          int64_t id = next_proposal_id++;
          p["id"] = id;
          p["game_id"] = game;
          p["snapshot_count"] = 0;
          p["created_at"] = NowText();
          p["updated_at"] = NowText();
          auto& m = layout ? layout_proposals : location_proposals;
          if (!m.count(game)) m[game] = json::array();
          m[game].push_back(p);
          SendJson(res, 201, json{{"id", id}});
        });
  };
  auto [list_layouts, create_layout] = proposals(true);
  auto [list_locations, create_location] = proposals(false);
  s.Get(b + R"(/api/v1/games/(\d+)/layout-proposals)", list_layouts);
  s.Post(b + R"(/api/v1/games/(\d+)/layout-proposals)", create_layout);
  s.Get(b + R"(/api/v1/games/(\d+)/location-proposals)", list_locations);
  s.Post(b + R"(/api/v1/games/(\d+)/location-proposals)", create_location);

  // Stores nothing; it only hands out the next report id.
  s.Post(b + R"(/api/v1/games/(\d+)/layout-problem-reports)",
         [this, authed, body_json](const httplib::Request& req, httplib::Response& res) {
           if (!authed(req, res)) return;
           json in;
           if (!body_json(req, res, in)) return;
           std::lock_guard lock(mu);
           SendJson(res, 201, json{{"id", next_report_id++}});
         });

  // Compares game_id as decimal text and lists pending items as well, whose completed_at is null.
  s.Get(b + "/api/v1/save-history", [this, authed](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(mu);
    json out = json::array();
    std::string game = req.get_param_value("game_id");
    for (const auto& h : history) {
      if (!game.empty() && std::to_string(h.item["game_id"].get<int64_t>()) != game) continue;
      out.push_back(h.item);
    }
    SendJson(res, 200, out);
  });

  s.Post(b + "/api/v1/save-history", [this, authed, body_json](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    json in;
    if (!body_json(req, res, in)) return;
    std::lock_guard lock(mu);
    // Repeating a completed upload returns the existing id with status "completed" and no upload
    // URL. A pending match is ignored, so a retry before completion makes a new item with a new
    // key.
    for (const auto& h : history) {
      const json& it = h.item;
      if (it["game_id"] == in.value("game_id", json()) && it["save_id"] == in.value("save_id", json()) &&
          it["snapshot_id"] == in.value("snapshot_id", json()) && !it["completed_at"].is_null()) {
        return SendJson(res, 201, json{{"id", it["id"]}, {"status", "completed"}});
      }
    }
    int64_t id = next_history_id++;
    HistoryItem h;
    h.object_key = "archives/" + std::to_string(id) + "-" + RandomHex(8);
    h.item = json{{"id", id},
                  {"game_id", in.value("game_id", 0)},
                  {"save_id", in.value("save_id", "")},
                  {"snapshot_id", in.value("snapshot_id", "")},
                  {"save_name", in.value("save_name", "")},
                  {"is_manual", in.value("is_manual", false)},
                  {"manifest_json", in.value("manifest_json", "")},
                  {"archive_size_bytes", in.value("archive_size_bytes", 0)},
                  {"disk_size_bytes", in.value("disk_size_bytes", 0)},
                  {"created_at", NowText()},
                  {"completed_at", nullptr}};
    // The URL lasts url_lifetime seconds from the clock with its offset.
    int64_t expires = NowUnix() + opts.url_lifetime.count();
    json out{{"id", id},
             {"status", "pending"},
             {"upload_url", Presign(h.object_key, "PUT", expires)},
             {"upload_expires_at", TimeText(expires)}};
    history.push_back(std::move(h));
    SendJson(res, 201, out);
  });

  // Gives 409 until a PUT has stored the archive. A second complete keeps the first timestamp.
  s.Post(b + R"(/api/v1/save-history/(\d+)/complete)", [this, authed](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(mu);
    HistoryItem* h = FindItem(std::stoll(req.matches[1]));
    if (!h) return SendError(res, 404, "not_found", "no such history item");
    if (!objects.count(h->object_key)) return SendError(res, 409, "not_uploaded", "the archive has not arrived");
    if (h->item["completed_at"].is_null()) h->item["completed_at"] = NowText();
    res.status = 204;
  });

  // Removes the stored archive file along with the entry.
  s.Delete(b + R"(/api/v1/save-history/(\d+))", [this, authed](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(mu);
    int64_t id = std::stoll(req.matches[1]);
    auto it = std::find_if(history.begin(), history.end(), [&](const HistoryItem& h) { return h.item["id"].get<int64_t>() == id; });
    if (it == history.end()) return SendError(res, 404, "not_found", "no such history item");
    DropObject(it->object_key);
    history.erase(it);
    res.status = 204;
  });

  // Only completed items can be downloaded; the URL is signed for GET.
  s.Get(b + R"(/api/v1/save-history/(\d+)/download)", [this, authed](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(mu);
    HistoryItem* h = FindItem(std::stoll(req.matches[1]));
    if (!h || h->item["completed_at"].is_null()) return SendError(res, 404, "not_found", "no such archive");
    int64_t expires = NowUnix() + opts.url_lifetime.count();
    SendJson(res, 200, json{{"download_url", Presign(h->object_key, "GET", expires)}, {"expires_at", TimeText(expires)}});
  });

  // Controls for runs of the program, where tests live in another process.
  s.Post(b + R"(/_fake/login-actions/([^/]+)/approve)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = login_actions.find(req.matches[1]);
    if (it == login_actions.end()) return SendError(res, 404, "not_found", "no such action");
    it->second.approved = true;
    res.status = 204;
  });
  // Tokens already issued keep the exp they were signed with; only later ones use the new
  // lifetime.
  s.Post(b + "/_fake/token-lifetime", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    opts.token_lifetime = std::chrono::seconds(std::stoll(req.get_param_value("seconds")));
    res.status = 204;
  });
  s.Post(b + "/_fake/clock-offset", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    clock_offset = std::chrono::seconds(std::stoll(req.get_param_value("seconds")));
    res.status = 204;
  });
  s.Post(b + "/_fake/revoke-refresh-tokens", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    refresh_tokens.clear();
    res.status = 204;
  });
  // {"method":"GET","path":"/api/v1/games","faults":[{"status":503},{"delay_ms":2000},{"drop":true}]};
  // {"stall":true} with an optional "delay_ms" stalls mid-body.
  s.Post(b + "/_fake/faults", [this](const httplib::Request& req, httplib::Response& res) {
    json in = json::parse(req.body, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return SendError(res, 400, "invalid_body", "not a JSON object");
    std::vector<Fault> list;
    for (const auto& f : in.value("faults", json::array())) {
      Fault fault;
      fault.status = f.value("status", 0);
      fault.content_type = f.value("content_type", "application/json");
      fault.body = f.value("body", "{\"code\":\"fault\",\"message\":\"scripted\"}");
      fault.delay = std::chrono::milliseconds(f.value("delay_ms", 0));
      fault.drop = f.value("drop", false);
      fault.stall = f.value("stall", false);
      list.push_back(fault);
    }
    std::lock_guard lock(mu);
    auto& q = faults[{in.value("method", ""), in.value("path", "")}];
    q.insert(q.end(), list.begin(), list.end());
    res.status = 204;
  });
  // Drops every scripted answer not used yet: a backend that answers again after a scripted outage
  // of unknown length. Requests already held keep their delay.
  s.Delete(b + "/_fake/faults", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    faults.clear();
    res.status = 204;
  });
  // How many requests delay faults hold right now (end-to-end tests wait on it).
  s.Get(b + "/_fake/delayed", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    SendJson(res, 200, json{{"delayed", delayed}});
  });
  // Leaves out bodies and full targets. If a header name repeats, only its last value is kept.
  s.Get(b + "/_fake/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    json out = json::array();
    for (const auto& r : log) {
      json headers = json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back(json{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers},
                         {"body_size", r.body_size}});
    }
    SendJson(res, 200, out);
  });

  // Object storage: the query carries the expiry and an HMAC over key, method and expiry.
  auto check_url = [this](const httplib::Request& req, httplib::Response& res, const std::string& key) {
    std::string expires = req.get_param_value("expires");
    std::string sig = req.get_param_value("sig");
    // The signature is checked before the expiry. An empty expires gives 403 before any parsing.
    if (expires.empty() || sig != Sign(key, req.method, std::stoll(expires))) {
      res.status = 403;
      res.set_content("signature does not match", "text/plain");
      return false;
    }
    // A URL is refused from its expiry second onward.
    if (std::stoll(expires) <= NowUnix()) {
      res.status = 403;
      res.set_content("request has expired", "text/plain");
      return false;
    }
    return true;
  };
  // Objects stream to and from files, so bodies of any size up to the cap stay out of memory. An
  // upload lands in a file of its own and replaces the object only once complete.
  s.Put(b + R"(/objects/(.+))", httplib::Server::HandlerWithContentReader(
                                   [this, check_url](const httplib::Request& req, httplib::Response& res,
                                                     const httplib::ContentReader& reader) {
    std::string key = req.matches[1];
    std::string file;
    {
      std::lock_guard lock(mu);
      // Each upload gets a new numbered file, so a failed upload never touches the object already
      // stored.
      if (check_url(req, res, key)) file = object_dir + "/" + std::to_string(next_object_file++);
    }
    int fd = file.empty() ? -1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // fd is negative either because check_url refused the URL and already set 403, or because the
    // open failed, which gets 500 below.
    if (fd < 0) {
      // Read the refused body to its end, so that the connection stays usable.
      size_t dropped = 0;
      reader([&](const char*, size_t n) {
        dropped += n;
        return true;
      });
      streamed_body_size = dropped;
      if (!file.empty()) {
        res.status = 500;
        res.set_content("cannot store the object", "text/plain");
      }
      return;
    }
    size_t received = 0;
    bool write_ok = true;
    // The server hands the body over in small pieces: gather them, so that storing does not hold
    // the sender back.
    std::vector<char> pending;
    // Pieces are gathered up to 1 MiB before each write.
    pending.reserve(1 << 20);
    // Retries on EINTR and continues after short writes; a write that returns 0 counts as a
    // failure.
    auto flush = [&] {
      for (size_t done = 0; done < pending.size() && write_ok;) {
        ssize_t w = ::write(fd, pending.data() + done, pending.size() - done);
        if (w < 0 && errno == EINTR) continue;
        write_ok = w > 0;
        if (write_ok) done += static_cast<size_t>(w);
      }
      pending.clear();
    };
    // Returning false on a write error stops reading the upload.
    bool read_ok = reader([&](const char* data, size_t n) {
      received += n;
      pending.insert(pending.end(), data, data + n);
      if (pending.size() >= (1 << 20)) flush();
      return write_ok;
    });
    flush();
    ::close(fd);
    streamed_body_size = received;
    // A body cut short gives 400 and a storage error gives 500. Either way the new file is removed
    // and the earlier object stays.
    if (!read_ok || !write_ok) {
      ::unlink(file.c_str());
      res.status = write_ok ? 400 : 500;
      res.set_content("the body did not arrive whole", "text/plain");
      return;
    }
    std::lock_guard lock(mu);
    // Replaces the mapping only after the whole body is on disk, and unlinks the older file.
    DropObject(key);
    objects[key] = file;
    res.status = 200;
  }));
  s.Get(b + R"(/objects/(.+))", [this, check_url](const httplib::Request& req, httplib::Response& res) {
    int fd = -1;
    {
      std::lock_guard lock(mu);
      std::string key = req.matches[1];
      if (!check_url(req, res, key)) return;
      auto it = objects.find(key);
      // Opens the file while the lock is held, so a replace running at the same time cannot unlink
      // it between lookup and open.
      if (it != objects.end()) fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      res.set_content("no such object", "text/plain");
      return;
    }
    // The open descriptor keeps the bytes readable even if the object is replaced meanwhile.
    res.status = 200;
    res.set_content_provider(
        static_cast<size_t>(st.st_size), "application/octet-stream",
        [fd, buf = std::make_shared<std::vector<char>>(1 << 20)](size_t offset, size_t length,
                                                                 httplib::DataSink& sink) {
          // Reads up to 1 MiB at the requested offset; a read error or end of file ends the
          // response.
          ssize_t r = ::pread(fd, buf->data(), std::min(length, buf->size()), static_cast<off_t>(offset));
          if (r <= 0) return false;
          return sink.write(buf->data(), static_cast<size_t>(r));
        },
        [fd](bool) { ::close(fd); });
  });
}

Error FakeBackend::Start() {
  // A second Start while the server is serving is refused.
  if (impl_->thread.joinable()) return Error::New("fakebackend: already serving");
  // A non-zero port means an earlier Start bound successfully, so this run reuses that port and
  // state.
  const bool restart = impl_->port != 0;
  if (!restart) {
    std::string dir_template = (std::filesystem::temp_directory_path() / "vn-fake-backend-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) return Error::Sys("fakebackend: make the object folder", errno);
    impl_->object_dir = dir_template;
    // Registering the handlers again would add them a second time to the same server.
    impl_->Routes();
    impl_->server.set_keep_alive_max_count(1000);
    impl_->server.set_payload_max_length(kMaxBody);
  }
  {
    std::lock_guard lock(impl_->mu);
    // Cleared so that holds after a restart wait again instead of ending at once.
    impl_->stopping = false;
  }
  // A restart serves the same port (and the same users, tokens and objects) again.
  int port = restart ? (impl_->server.bind_to_port("127.0.0.1", impl_->port) ? impl_->port : -1)
                     : impl_->server.bind_to_any_port("127.0.0.1");
  // After a failed first bind the folder is removed and the port stays 0, so the next Start begins
  // afresh.
  if (port <= 0) {
    if (!restart) {
      std::error_code ignored;
      std::filesystem::remove_all(impl_->object_dir, ignored);
    }
    return Error::New("fakebackend: cannot bind 127.0.0.1");
  }
  impl_->port = port;
  // The socket is already bound, so port() is valid as soon as Start returns.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // A stop that comes before the listening loop runs would be lost, and Stop would wait forever.
  for (int i = 0; i < 10000 && !impl_->server.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// Does nothing when the server is not serving, so the destructor may call it after an explicit
// Stop.
void FakeBackend::Stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set before the notify, so every hold and black-hole wait sees it when it wakes.
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  // Held requests are woken first so the workers can finish. Cutting the connections then ends the
  // keep-alive waits, and the join follows.
  impl_->server.stop();
  ShutdownConnections(impl_->port);
  impl_->thread.join();
}

// Turning the black hole off lets the held requests go on to their faults and handlers.
void FakeBackend::SetBlackHole(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->black_hole = on;
  }
  impl_->stop_cv.notify_all();
}

// Stays 0 until the first successful Start.
int FakeBackend::port() const { return impl_->port; }
std::string FakeBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + impl_->opts.base_path + "/";
}

// The path leaves out the base path and may end in '*'. The faults join the end of any queue
// already waiting.
void FakeBackend::AddFaults(const std::string& method, const std::string& path, std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->faults[{method, path}];
  q.insert(q.end(), faults.begin(), faults.end());
}

// Requests already held keep their hold.
void FakeBackend::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Applies only to tokens issued afterwards.
void FakeBackend::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.token_lifetime = lifetime;
}

void FakeBackend::SetClockOffset(std::chrono::seconds offset) {
  std::lock_guard lock(impl_->mu);
  impl_->clock_offset = offset;
}

// An unknown id is ignored.
void FakeBackend::ApproveLoginAction(const std::string& action_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->login_actions.find(action_id);
  if (it != impl_->login_actions.end()) it->second.approved = true;
}

void FakeBackend::RevokeRefreshToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->refresh_tokens.erase(token);
}

// Returns a copy, so callers can read it without the lock.
std::vector<LoggedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Matches by suffix on the path without its query: "/api/v1/games" matches "/base/api/v1/games"
// but not "/api/v1/games/5".
std::vector<LoggedRequest> FakeBackend::RequestsTo(const std::string& method, const std::string& path_suffix) const {
  std::vector<LoggedRequest> out;
  for (auto& r : Requests()) {
    if (r.method == method && r.path.size() >= path_suffix.size() &&
        r.path.compare(r.path.size() - path_suffix.size(), path_suffix.size(), path_suffix) == 0) {
      out.push_back(r);
    }
  }
  return out;
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// Counts requests held by both delay faults and the black hole, and returns false if fewer than
// `n` are held when the timeout runs out.
bool FakeBackend::WaitUntilDelayed(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->delayed_cv.wait_for(lock, timeout, [&] { return impl_->delayed >= n; });
}

// Ends only the holds of delay and stall faults that began before this call. Requests in the black
// hole keep waiting until it is turned off.
void FakeBackend::ReleaseDelayed() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->stop_cv.notify_all();
}

// The refresh token is recorded, so the refresh route accepts it.
std::pair<std::string, std::string> FakeBackend::IssueTokens() {
  std::lock_guard lock(impl_->mu);
  json body = impl_->TokenBody(true);
  return {body["access_token"], body["refresh_token"]};
}

// Reads the whole archive into memory. Gives nullopt for an unknown id or an archive not yet
// uploaded.
std::optional<std::string> FakeBackend::StoredObject(int64_t history_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& h : impl_->history) {
    if (h.item["id"].get<int64_t>() == history_id) {
      auto it = impl_->objects.find(h.object_key);
      if (it == impl_->objects.end()) return std::nullopt;
      std::ifstream in(it->second, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return std::nullopt;
}

// Lets a test choose the expiry: a time already past gets a 403 "request has expired". Gives an
// empty string for an unknown id.
std::string FakeBackend::PresignedURL(int64_t history_id, const std::string& method, int64_t expires_unix) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& h : impl_->history) {
    if (h.item["id"].get<int64_t>() == history_id) return impl_->Presign(h.object_key, method, expires_unix);
  }
  return "";
}

}  // namespace vn::fakebackend
