// The backend's JSON bodies, one record per body. Members are named after their JSON keys and are
// written in the order listed (the alphabetical order of the keys). Presence follows three rules:
// a plain member is always written; an std::optional member is either left out when absent
// ("omitted") or written as null ("null"), as its record's codec says; an always-written list is
// an std::optional list that is written as null when absent and [] when empty. Reading treats a
// missing member and null alike and ignores unknown members.
//
// Save paths and save layouts (and the JSON objects a proposal carries) are kept as the raw JSON
// text they were received or built with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace vn::openapi {

// The e-mail type's failure, for encoding and decoding alike.
extern const Error ErrValidationEmail;  // "email: failed to pass regex validation"

// Parses one RFC 5322 address (a bare address, or a display name and the address in angle
// brackets) and returns the bare address.
Result<std::string> ParseEmail(std::string_view text);

template <typename T>
using List = std::optional<std::vector<T>>;

struct ApiError {
  std::string Code;
  std::string Message;
};

struct LoginRequest {
  std::string Email;  // e-mail
  std::string Password;
};

struct TokenRefreshRequest {};

struct TokenResponse {
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string TokenType;
};

struct AccessTokenResponse {
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  std::string TokenType;
};

struct LoginActionCreateRequest {
  std::optional<std::string> Email;  // e-mail, omitted
};

struct LoginActionCreated {
  std::string ActionId;
  int64_t ExpiresIn = 0;
  std::string LoginUrl;
};

struct LoginActionStatusResponse {
  int64_t ExpiresIn = 0;
  std::string Status;  // "pending", "authed"
};

struct User {
  std::optional<std::string> AvatarUrl;  // null
  Time CreatedAt;
  std::string Email;  // e-mail
  bool EmailConfirmed = false;
  int64_t Id = 0;
  std::string Name;
  Time UpdatedAt;
};

struct ListGamesParams {
  std::optional<std::string> Q;
  std::optional<std::string> Name;
  std::optional<std::string> Genre;
  std::optional<std::string> Tag;
  std::optional<std::string> Platform;
  std::optional<std::vector<std::string>> ExternalId;
};

struct GameExternalService {
  bool CloudSaves = false;
  List<int64_t> IntIds;  // omitted
  std::string ServiceName;
  List<std::string> StringIds;  // omitted
};

struct GameImage {
  std::optional<int64_t> Height;  // null
  std::string ImageKind;
  std::string Url;
  std::optional<int64_t> Width;  // null
};

struct GameLink {
  std::string LinkKind;
  std::string Url;
};

struct GameInstallLocationContentCheck {
  std::optional<std::string> Kind;     // omitted
  std::optional<std::string> Pattern;  // null
};

struct GameInstallLocation {
  std::optional<GameInstallLocationContentCheck> ContentCheck;  // omitted
  RawJson Path;                                                 // save path union form
  List<std::string> Platform;
};

struct GameVersion {
  std::string ContentCheckKind;
  std::optional<std::string> ContentsPattern;  // null
  std::string FilenameMatchKind;
  std::string FilenamePattern;
  std::string FilenamePatternKind;
  List<std::string> Platform;
  std::string TargetKind;
  std::string Version;
};

struct GameSaveLocation {
  std::optional<int64_t> DebounceSeconds;  // omitted
  std::optional<int64_t> LocationId;       // omitted
  RawJson Path;                            // save path union form
  List<std::string> Platform;
  RawJson SaveLayout;                         // save layout union form
  std::optional<int64_t> SaveLayoutId;        // omitted
  std::optional<std::string> SaveLayoutName;  // omitted
  int32_t SaveLayoutVersion = 0;
};

struct GameSummary {
  std::optional<int64_t> DebounceSeconds;  // omitted
  bool Deprecated = false;
  std::optional<std::string> Description;  // null
  std::optional<std::string> Developer;    // null
  List<GameExternalService> ExternalServices;
  List<std::string> Genres;
  int64_t Id = 0;
  List<GameImage> Images;
  std::string Name;
  std::optional<int64_t> ParentGameId;  // null
  List<std::string> Platforms;
  std::optional<std::string> Publisher;  // null
  List<std::string> ReleasePlatforms;    // null
  std::optional<int64_t> ReleaseYear;    // null
  List<std::string> Tags;
};

struct GameDetail {
  List<std::string> AlternateNames;
  std::optional<int64_t> DebounceSeconds;  // omitted
  bool Deprecated = false;
  std::optional<std::string> Description;  // null
  std::optional<std::string> Developer;    // null
  List<GameExternalService> ExternalServices;
  List<std::string> Genres;
  int64_t Id = 0;
  List<GameImage> Images;
  List<GameInstallLocation> InstallLocations;
  List<GameLink> Links;
  std::string Name;
  std::optional<int64_t> ParentGameId;  // null
  List<std::string> Platforms;
  std::optional<std::string> Publisher;  // null
  List<std::string> ReleasePlatforms;    // null
  std::optional<int64_t> ReleaseYear;    // null
  List<GameSaveLocation> SaveLocations;
  List<std::string> Tags;
  List<GameVersion> Versions;
};

struct MintGameFromDiscoveryRequest {
  std::optional<std::string> Description;  // null
  std::optional<std::string> InstallDir;   // omitted
  std::string Name;
  std::string PlatformId;
  std::string PlatformKind;  // "steam", "epic", "gog"
};

struct MintGameFromDiscoveryResult {
  bool Created = false;
  int64_t Id = 0;
};

struct CreateLayoutProposalRequest {
  RawJson Body;  // a JSON object
  std::optional<int64_t> ForkedFromLayoutId;       // null
  std::optional<int32_t> ForkedFromLayoutVersion;  // null
  std::string Name;
};

struct LayoutProposal {
  RawJson Body;  // a JSON object
  Time CreatedAt;
  std::optional<int64_t> ForkedFromLayoutId;       // null
  std::optional<int32_t> ForkedFromLayoutVersion;  // null
  int64_t GameId = 0;
  int64_t Id = 0;
  std::string Name;
  int64_t SnapshotCount = 0;
  Time UpdatedAt;
};

struct LayoutProposalCreated {
  int64_t Id = 0;
};
struct LocationProposalCreated {
  int64_t Id = 0;
};
struct LayoutProblemReportCreated {
  int64_t Id = 0;
};

struct CreateLocationProposalRequest {
  List<int64_t> CompatibleLayoutIds;             // null
  std::optional<int64_t> DebounceSeconds;        // null
  std::optional<int64_t> ForkedFromLocationId;   // null
  RawJson Path;                                  // a JSON object: the save path union form
  List<std::string> Platform;
};

struct LocationProposal {
  List<int64_t> CompatibleLayoutIds;  // null
  Time CreatedAt;
  std::optional<int64_t> DebounceSeconds;       // null
  std::optional<int64_t> ForkedFromLocationId;  // null
  int64_t GameId = 0;
  int64_t Id = 0;
  RawJson Path;  // save path union form
  List<std::string> Platform;
  int64_t SnapshotCount = 0;
  Time UpdatedAt;
};

struct CreateLayoutProblemReportRequest {
  int64_t LayoutId = 0;
  int32_t LayoutVersion = 0;
  std::string ProblemType;
};

struct ListSaveHistoryParams {
  std::optional<int64_t> GameId;
};

struct SaveHistoryItem {
  int64_t ArchiveSizeBytes = 0;
  std::optional<Time> CompletedAt;  // null
  Time CreatedAt;
  int64_t DiskSizeBytes = 0;
  int64_t GameId = 0;
  int64_t Id = 0;
  bool IsManual = false;
  std::string ManifestJson;
  std::string SaveId;
  std::string SaveName;
  std::string SnapshotId;
};

struct CreateUploadRequest {
  std::string ArchiveFormat;  // ".tar.lz4"
  int64_t ArchiveSizeBytes = 0;
  int64_t DiskSizeBytes = 0;
  int64_t GameId = 0;
  bool IsManual = false;
  std::optional<int64_t> LayoutId;         // omitted
  std::optional<std::string> LayoutSource;  // omitted; "proposal" or "canonical"
  std::optional<int64_t> LayoutVersion;    // omitted
  std::string ManifestJson;
  std::string SaveId;
  std::string SaveName;
  std::string SnapshotId;
};

struct UploadIntent {
  int64_t Id = 0;
  std::string Status;  // "completed": nothing to transfer
  std::optional<Time> UploadExpiresAt;  // null
  std::optional<std::string> UploadUrl;  // null
};

struct DownloadResponse {
  std::string DownloadUrl;
  Time ExpiresAt;
};

// ---- user administration ----

struct UserCreateRequest {
  std::string Email;  // e-mail
  std::string Name;
};

struct UserAdminUpdateRequest {
  std::optional<std::string> AvatarUrl;    // null
  std::optional<std::string> Email;        // e-mail, omitted
  std::optional<bool> EmailConfirmed;      // omitted
  std::optional<std::string> Name;         // omitted
};

struct PasswordResetResponse {
  std::string Password;
};

// ---- operations the service never calls ----

struct ExternalServiceNameRequest {
  std::string Name;
};
struct GenreNameRequest {
  std::string Name;
};
struct TagNameRequest {
  std::string Name;
};

struct PasswordChangeRequest {
  std::string CurrentPassword;
  std::string NewPassword;
};

struct PasswordSetupRequestBody {
  std::string Email;  // e-mail
};

struct PasswordSetupCompleteRequest {
  std::string Email;  // e-mail
  std::string Password;
  std::string Token;
};

struct LoginActionCompleteRequest {
  std::string Email;  // e-mail
  std::string Password;
};

struct UserSelfUpdateRequest {
  std::optional<std::string> AvatarUrl;  // null
  std::optional<std::string> Name;       // omitted
};

// The members of GameDetail without id and platforms; deprecated may be left out.
struct GameWriteRequest {
  List<std::string> AlternateNames;
  std::optional<int64_t> DebounceSeconds;  // omitted
  std::optional<bool> Deprecated;          // omitted
  std::optional<std::string> Description;  // null
  std::optional<std::string> Developer;    // null
  List<GameExternalService> ExternalServices;
  List<std::string> Genres;
  List<GameImage> Images;
  List<GameInstallLocation> InstallLocations;
  List<GameLink> Links;
  std::string Name;
  std::optional<int64_t> ParentGameId;  // null
  std::optional<std::string> Publisher;  // null
  List<std::string> ReleasePlatforms;    // null
  std::optional<int64_t> ReleaseYear;    // null
  List<GameSaveLocation> SaveLocations;
  List<std::string> Tags;
  List<GameVersion> Versions;
};

struct HealthStatus {
  std::string Status;
  std::optional<std::string> Version;  // omitted
};

struct HealthReadyStatus {
  std::optional<std::string> BuildCommit;                          // omitted
  std::optional<Time> BuildTime;                                   // omitted
  std::optional<std::map<std::string, std::string>> Dependencies;  // omitted
  std::string Status;
  std::optional<std::string> Version;  // omitted
};

// Encoding and decoding of every record above and of lists of them. Encoding fails only on an
// e-mail member that does not parse or on raw text that is not JSON; decoding fails on text that
// is not JSON, on a member of the wrong JSON type and on an e-mail that does not parse. Error
// texts never quote the input.
template <typename T>
Result<std::string> EncodeJson(const T& value);
template <typename T>
Result<T> DecodeJson(std::string_view text);

}  // namespace vn::openapi
