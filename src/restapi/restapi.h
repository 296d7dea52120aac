// The service's backend client: the typed client wrapped with a User-Agent, bearer tokens from an
// installed hook, retries of authenticated calls, one token renewal after a refusal, error kinds
// that callers test through any wrapping, and a "restapi: request" log record per answer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "httpclient/httpclient.h"
#include "openapi/model.h"

namespace vn {
class Clock;
}

namespace vn::restapi {

extern const Error ErrAuthRequired;     // "restapi: auth required"
extern const Error ErrOffline;          // "restapi: offline"
extern const Error ErrNotFound;         // "restapi: not found"
extern const Error ErrConflict;         // "restapi: conflict"
extern const Error ErrInternal;         // "restapi: internal error"
extern const Error ErrInvalidArgument;  // "restapi: invalid argument"

// `kind` with its text `text`, for an answer with HTTP status `status`: Is(kind) holds, and
// AnsweredStatus tells the status, which the kind alone does not (ErrInternal is a 5xx after the
// retries as well as a 3xx or a 4xx the backend gave once).
Error WithAnsweredStatus(const Error& kind, std::string text, int status);
// The status of the answer behind `err`, through any wrapping: one that WithAnsweredStatus
// carries, or one whose body could not be read or decoded; 0 when there was none.
int AnsweredStatus(const Error& err);

using Duration = std::chrono::nanoseconds;

// Pauses before the second, third and fourth attempt of an authenticated call; each gets a random
// extra of up to a quarter of itself.
extern const std::array<Duration, 3> RetryBackoffs;

using openapi::GameDetail;
using openapi::GameSummary;
using openapi::ListGamesParams;

// ---- sign-in ----

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
};

struct AccessTokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
};

struct LoginActionCreateRequest {
  std::string Email;  // optional hint; left out when empty
};

struct LoginActionCreated {
  std::string ActionID;
  std::string LoginURL;
  int64_t ExpiresIn = 0;
};

struct LoginActionStatusResponse {
  std::string Status;  // "pending", "authed"
  int64_t ExpiresIn = 0;
};

struct User {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  std::optional<std::string> AvatarURL;
  bool EmailConfirmed = false;
  Time CreatedAt;
  Time UpdatedAt;
};

// ---- save history, uploads, downloads ----

struct CreateUploadRequest {
  int64_t GameID = 0;
  std::string SaveID;
  std::string SnapshotID;
  std::string ArchiveFormat;
  std::string SaveName;
  bool IsManual = false;
  std::string ManifestJSON;
  int64_t ArchiveSizeBytes = 0;
  int64_t DiskSizeBytes = 0;
  std::optional<int64_t> LayoutID;
  std::optional<int64_t> LayoutVersion;
  std::optional<std::string> LayoutSource;
};

struct CreateUploadResponse {
  int64_t ID = 0;
  std::optional<std::string> UploadURL;
  std::optional<Time> UploadExpiresAt;
  std::string Status;  // "completed": the backend holds the snapshot already
};

struct SaveHistoryItem {
  int64_t ID = 0;
  int64_t GameID = 0;
  std::string SaveID;
  std::string SnapshotID;
  std::string SaveName;
  bool IsManual = false;
  std::string ManifestJSON;
  int64_t ArchiveSizeBytes = 0;
  int64_t DiskSizeBytes = 0;
  Time CreatedAt;
  std::optional<Time> CompletedAt;
};

struct DownloadResponse {
  std::string DownloadURL;
  Time ExpiresAt;  // zero when the backend gave none
};

// ---- catalog, proposals, reports ----

struct LayoutProposal {
  int64_t ID = 0;
  int64_t GameID = 0;
  std::string Name;
  std::string Body;  // the layout document as compact JSON
  std::optional<int64_t> ForkedFromLayoutID;
  std::optional<int32_t> ForkedFromLayoutVersion;
  int64_t SnapshotCount = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct LocationProposal {
  int64_t ID = 0;
  int64_t GameID = 0;
  RawJson Path;  // the save path in the backend's union form
  std::vector<std::string> Platform;
  std::optional<int64_t> DebounceSeconds;
  std::vector<int64_t> CompatibleLayoutIDs;
  std::optional<int64_t> ForkedFromLocationID;
  int64_t SnapshotCount = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct CreateLayoutProposalRequest {
  std::string Name;
  RawJson Body;  // a JSON object: the layout document
  std::optional<int64_t> ForkedFromLayoutID;
  std::optional<int32_t> ForkedFromLayoutVersion;
};

struct LayoutProposalCreated {
  int64_t ID = 0;
};

struct CreateLocationProposalRequest {
  RawJson Path;  // a JSON object: the save path in the backend's union form
  std::vector<std::string> Platform;
  std::optional<int64_t> DebounceSeconds;
  std::optional<std::vector<int64_t>> CompatibleLayoutIDs;
  std::optional<int64_t> ForkedFromLocationID;
};

struct LocationProposalCreated {
  int64_t ID = 0;
};

struct LayoutProblemReportRequest {
  int64_t LayoutID = 0;
  int32_t LayoutVersion = 0;
  std::string ProblemType;
};

struct MintGameFromDiscoveryRequest {
  std::string PlatformKind;  // "steam", "epic", "gog"
  std::string PlatformID;
  std::string InstallDir;  // may be empty
  std::string Name;
  std::string Description;  // may be empty
};

struct MintGameFromDiscoveryResponse {
  int64_t ID = 0;
  bool Created = false;
};

// ---- user administration (for the backend's administrators; nothing in the service calls it) ----

struct CreateUserRequest {
  std::string Email;
  std::string Name;
};

// Absent members are left unchanged, except the picture address, which is cleared.
struct UpdateUserRequest {
  std::optional<std::string> Email;
  std::optional<std::string> Name;
  std::optional<std::string> AvatarURL;
  std::optional<bool> EmailConfirmed;
};

struct PasswordResetResponse {
  std::string Password;  // the new password the backend set
};

// Returns the access token to send, or "" for none. May take time (it may renew the token).
using TokenHook = std::function<std::string()>;
// Renews the access token after a refusal: no error when renewed, an error wrapping ErrOffline
// when the backend was out of reach, any other error when renewal was refused.
using On401Hook = std::function<Error(const Context& ctx)>;

// The backend client. Safe for concurrent use; no lock is held while a request runs.
class ClientIface {
 public:
  virtual ~ClientIface() = default;

  virtual Result<PasswordResetResponse> AdminPasswordReset(const Context& ctx, int64_t user_id) = 0;
  virtual Error CompleteUpload(const Context& ctx, int64_t history_id) = 0;
  virtual Result<TokenResponse> ConsumeLoginAction(const Context& ctx, std::string_view action_id) = 0;
  virtual Error CreateLayoutProblemReport(const Context& ctx, int64_t game_id, const LayoutProblemReportRequest& req) = 0;
  virtual Result<LayoutProposalCreated> CreateLayoutProposal(const Context& ctx, int64_t game_id,
                                                             const CreateLayoutProposalRequest& req) = 0;
  virtual Result<LocationProposalCreated> CreateLocationProposal(const Context& ctx, int64_t game_id,
                                                                 const CreateLocationProposalRequest& req) = 0;
  virtual Result<LoginActionCreated> CreateLoginAction(const Context& ctx, const LoginActionCreateRequest& req) = 0;
  virtual Result<CreateUploadResponse> CreateUpload(const Context& ctx, const CreateUploadRequest& req) = 0;
  virtual Result<User> CreateUser(const Context& ctx, const CreateUserRequest& req) = 0;
  virtual Error DeleteSaveHistory(const Context& ctx, int64_t history_id) = 0;
  virtual Error DeleteUser(const Context& ctx, int64_t user_id) = 0;
  virtual Result<DownloadResponse> GetDownloadURL(const Context& ctx, int64_t history_id) = 0;
  virtual Result<GameDetail> GetGame(const Context& ctx, int64_t game_id) = 0;
  virtual Result<LoginActionStatusResponse> GetLoginAction(const Context& ctx, std::string_view action_id) = 0;
  virtual Result<User> GetMe(const Context& ctx) = 0;
  virtual Result<User> GetUser(const Context& ctx, int64_t user_id) = 0;
  virtual Result<std::vector<GameSummary>> ListGames(const Context& ctx, const ListGamesParams& params) = 0;
  virtual Result<std::vector<LayoutProposal>> ListLayoutProposals(const Context& ctx, int64_t game_id) = 0;
  virtual Result<std::vector<LocationProposal>> ListLocationProposals(const Context& ctx, int64_t game_id) = 0;
  virtual Result<std::vector<SaveHistoryItem>> ListSaveHistory(const Context& ctx, std::optional<int64_t> game_id) = 0;
  virtual Result<std::vector<User>> ListUsers(const Context& ctx) = 0;
  virtual Result<TokenResponse> Login(const Context& ctx, const LoginRequest& req) = 0;
  virtual Result<MintGameFromDiscoveryResponse> MintGameFromDiscovery(const Context& ctx,
                                                                      const MintGameFromDiscoveryRequest& req) = 0;
  virtual Result<AccessTokenResponse> RefreshToken(const Context& ctx, std::string_view refresh_token) = 0;
  virtual void SetOn401Hook(On401Hook hook) = 0;
  virtual void SetTokenHook(TokenHook hook) = 0;
  virtual Result<User> UpdateUser(const Context& ctx, int64_t user_id, const UpdateUserRequest& req) = 0;
  // Called after every usable answer of an authenticated request (any status below 500 but 429):
  // the backend is reachable. Runs on the calling task; must not block. Nobody listens by default.
  virtual void SetAnsweredHook(std::function<void()> hook) { (void)hook; }
};

// Refused (with "restapi: NewGeneratedClient: empty processName or version ...") when either
// value is empty; the service start-up reports the error and exits.
Result<std::shared_ptr<ClientIface>> NewGeneratedClient(std::string base_url, std::string_view process_name,
                                                        std::string_view version);

// What tests replace: the HTTP client, the retry pauses and the clock that sleeps them.
struct ClientOptions {
  std::shared_ptr<httpclient::Doer> doer;  // default: the tuned REST transport with a 30 s limit
  std::vector<Duration> backoffs{RetryBackoffs.begin(), RetryBackoffs.end()};
  Clock* clock = nullptr;  // default: the real clock
};
Result<std::shared_ptr<ClientIface>> NewGeneratedClient(std::string base_url, std::string_view process_name,
                                                        std::string_view version, ClientOptions options);

// The deadline of a presigned transfer: (expiry - 30 s, true) when that instant lies after now,
// otherwise (zero time, false).
std::pair<Time, bool> S3RequestDeadline(const Time& expiry, const Time& now);

// The settings of the object-storage transport: no overall time limit, 30 s for response
// headers, a transfer that moves no byte for 60 s fails (httpclient::ErrStalled), presigned
// queries kept out of error texts.
httpclient::TransportOptions S3TransportOptions();
// The process-wide object-storage transport (its own connection pool, S3TransportOptions).
// Clients for uploads and downloads are built over it without an overall time-out.
std::shared_ptr<httpclient::Transport> S3SharedTransport();
// A presigned transfer that got no usable answer (refused, cut short, stalled) as ErrOffline,
// its text unchanged, so that callers treat it as they treat an unreachable backend.
Error TransferOffline(const Error& err);

}  // namespace vn::restapi
