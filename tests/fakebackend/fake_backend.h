// An in-process stand-in for the backend's REST API and its object storage, for tests. It serves
// on 127.0.0.1 only, on a port the system picks, and speaks the contract the backend client uses:
// password and browser sign-in with signed access tokens, refresh tokens, the current user, the
// catalog, minting, proposals, problem reports, the save history with upload intents, and
// presigned PUT/GET object URLs on itself. Test controls script faults per route and record every
// request.
//
// Objects stream to and from files in a temporary folder of its own (removed by Stop), and bodies
// up to 2 GiB are accepted, so archives of real sizes pass through it. Stop closes the
// connections that clients still hold open, so it never waits out their keep-alive time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vn::fakebackend {

// One scripted answer for a route, used once in the order added.
struct Fault {
  int status = 0;                 // 0: answer normally (after any delay)
  std::string content_type;       // of the scripted answer
  std::string body;               // of the scripted answer
  std::chrono::milliseconds delay{0};  // before answering (or before the normal handler runs)
  bool drop = false;              // send headers and part of the body, then close the connection
  // Stop moving mid-body for `delay` (until Stop when zero): a download gets its headers and the
  // body's first bytes, an upload has its body's first bytes read; then nothing is sent or read.
  // Counted as delayed meanwhile.
  bool stall = false;

  static Fault Status(int status, std::string body = "{\"code\":\"fault\",\"message\":\"scripted\"}",
                      std::string content_type = "application/json");
  static Fault Delay(std::chrono::milliseconds d);
  static Fault Malformed(int status = 200);  // JSON content type, body not JSON
  static Fault NotJson(int status = 200);    // an HTML page
  static Fault Drop();
  static Fault Stall(std::chrono::milliseconds d = std::chrono::milliseconds(0));
};

struct LoggedRequest {
  std::string method;
  std::string target;  // the request target as sent
  std::string path;   // as sent, still escaped
  std::string query;  // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  size_t body_size = 0;
  std::string body;
  int remote_port = 0;  // tells connections apart

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;
};

struct Options {
  std::string email = "player@example.com";
  std::string password = "correct horse";
  std::string name = "Player One";
  std::chrono::seconds token_lifetime{900};
  std::chrono::seconds url_lifetime{600};  // presigned object URLs
  std::string catalog_json;                // a JSON array of games; empty: the built-in fixture
  std::string base_path;                   // served below this prefix, e.g. "/base"
};

class FakeBackend {
 public:
  explicit FakeBackend(Options options = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own. After a Stop, serves the
  // same port again with everything it held (an outage of the backend, not a new one).
  Error Start();
  // Closes the port and every connection; held requests end.
  void Stop();
  // While on, every request is read and never answered (a backend that accepts and goes silent);
  // turning it off lets the held ones through. WaitUntilDelayed counts them.
  void SetBlackHole(bool on);
  int port() const;
  // "http://127.0.0.1:<port><base_path>/"
  std::string url() const;

  // Scripted answers for `method` and `path` (the path below base_path, unescaped, no query). A
  // path ending in "*" matches every path that starts with the rest (presigned object keys).
  void AddFaults(const std::string& method, const std::string& path, std::vector<Fault> faults);
  // Drops every scripted answer not given yet: later requests are answered as usual.
  void ClearFaults();
  void SetTokenLifetime(std::chrono::seconds lifetime);
  void SetClockOffset(std::chrono::seconds offset);
  void ApproveLoginAction(const std::string& action_id);
  void RevokeRefreshToken(const std::string& token);

  std::vector<LoggedRequest> Requests() const;
  std::vector<LoggedRequest> RequestsTo(const std::string& method, const std::string& path_suffix) const;
  void ClearRequests();
  // Waits (up to `timeout`) until `n` requests are being held by delay faults.
  bool WaitUntilDelayed(size_t n, std::chrono::milliseconds timeout);
  // Ends the hold of every request a delay or stall fault holds now, as if its time had passed:
  // a test holds a request for long and lets it go once it has seen what happens meanwhile. A
  // request that comes later takes the next scripted hold: a test that may not have seen all it
  // held clears the faults first, so that it ends at once rather than at its runner's time-out.
  void ReleaseDelayed();

  // A valid token pair for the configured user, as a password sign-in would give.
  std::pair<std::string, std::string> IssueTokens();
  // Bytes stored in the object store under the object of a history item, if any.
  std::optional<std::string> StoredObject(int64_t history_id) const;
  // A presigned URL of the object of `history_id` (tests of expired and forged URLs).
  std::string PresignedURL(int64_t history_id, const std::string& method, int64_t expires_unix) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The built-in catalog fixture.
extern const char* const kDefaultCatalog;

}  // namespace vn::fakebackend
