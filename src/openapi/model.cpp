/*
 * Holds the JSON codec's scalar readers and writers, the field table of each backend record, and
 * the exported EncodeJson and DecodeJson entry points. Both directions go from the entry points
 * into codec::Encode or codec::Decode, which walk a record's Schema tuple and reach the scalar
 * overloads here for each leaf value. Scalars are read by decoding the raw member text into an
 * nlohmann::json and converting it with JsonString, JsonInt, JsonBool or JsonTime, each given a
 * label for error text. Field flags add checks: kEmail sends strings through ParseEmail when
 * writing and reading, and kObject limits raw members to an object or null when reading. The
 * templates are instantiated here for the listed records and their vectors.
 */
#include "openapi/model.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "openapi/codec.h"

namespace vn::openapi::codec {

namespace {
// Short names, so the tables below read as key, member and presence.
constexpr auto kAlways = Presence::kAlways;
constexpr auto kOmitted = Presence::kOmitted;
constexpr auto kNull = Presence::kNull;

// Judges the kind by the first non-blank byte only, so anything that matches no other case, even
// invalid text, is called "number"; blank text gives "nothing".
std::string_view KindOf(const RawJson& v) {
  std::string_view t = v.text();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) {
    t.remove_prefix(1);
  }
  if (t.empty()) return "nothing";
  switch (t.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// Every scalar reader decodes through here, so malformed member text fails before any type check.
Result<nlohmann::json> DecodeScalar(const RawJson& v) { return v.Decode(); }
}  // namespace

// Wraps ErrJsonType, so callers can test for a type mismatch whatever the label; an array where a
// record is wanted reports "expected object, got array".
Error TypeError(std::string_view what, std::string_view want, const RawJson& got) {
  return Errorf("json: %s: expected %s, got %s: %w", what, want, KindOf(got), ErrJsonType);
}

Error WriteValue(JsonWriter& w, const std::string& v, int flags) {
  if (flags & kEmail) {
    auto addr = ParseEmail(v);
    if (!addr) return addr.error();
    w.String(*addr);
    return {};
  }
  w.String(v);
  return {};
}
Error WriteValue(JsonWriter& w, int64_t v, int) {
  w.Int(v);
  return {};
}
Error WriteValue(JsonWriter& w, int32_t v, int) {
  w.Int(v);
  return {};
}
Error WriteValue(JsonWriter& w, bool v, int) {
  w.Bool(v);
  return {};
}
Error WriteValue(JsonWriter& w, const Time& v, int) {
  // FormatFileTime sets the written text, while reading goes through JsonTime, so the two must
  // agree for a value to round-trip.
  w.String(FormatFileTime(v));
  return {};
}
// Raw returns nothing, so the writer's error state is what reports a bad raw value.
Error WriteValue(JsonWriter& w, const RawJson& v, int) {
  w.Raw(v);
  return w.error();
}

Error ReadValue(const RawJson& v, std::string& out, int flags, std::string_view what) {
  auto j = DecodeScalar(v);
  if (!j) return j.error();
  auto s = JsonString(*j, what);
  if (!s) return s.error();
  // Reading applies the same normalization, so a decoded email field never holds a display name or
  // comment.
  if (flags & kEmail) {
    auto addr = ParseEmail(*s);
    if (!addr) return addr.error();
    out = std::move(*addr);
    return {};
  }
  out = std::move(*s);
  return {};
}
// JsonInt decides which numbers are accepted; out is set only on success.
Error ReadValue(const RawJson& v, int64_t& out, int, std::string_view what) {
  auto j = DecodeScalar(v);
  if (!j) return j.error();
  auto n = JsonInt(*j, what);
  if (!n) return n.error();
  out = *n;
  return {};
}
// The value is read as 64 bits and then range-checked, so 2147483648 exceeds the int32 maximum and
// fails with ErrJsonType instead of being truncated.
Error ReadValue(const RawJson& v, int32_t& out, int, std::string_view what) {
  int64_t wide = 0;
  if (Error err = ReadValue(v, wide, kPlain, what)) return err;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return Errorf("json: %s: number out of range for a 32-bit integer: %w", what, ErrJsonType);
  }
  out = static_cast<int32_t>(wide);
  return {};
}
Error ReadValue(const RawJson& v, bool& out, int, std::string_view what) {
  auto j = DecodeScalar(v);
  if (!j) return j.error();
  auto b = JsonBool(*j, what);
  if (!b) return b.error();
  out = *b;
  return {};
}
Error ReadValue(const RawJson& v, Time& out, int, std::string_view what) {
  auto j = DecodeScalar(v);
  if (!j) return j.error();
  auto t = JsonTime(*j, what);
  if (!t) return t.error();
  out = *t;
  return {};
}
Error ReadValue(const RawJson& v, RawJson& out, int flags, std::string_view what) {
  // With kObject, only an object or null is kept, so [1] fails as "expected object, got array".
  // Without the flag, any JSON is stored unchanged, including null.
  if ((flags & kObject) && KindOf(v) != "object" && !v.IsNull()) return TypeError(what, "object", v);
  out = v;
  return {};
}

// ---- field tables, members in key order ----

template <>
struct Schema<ApiError> {
  static constexpr auto fields = std::make_tuple(Fd("code", &ApiError::Code), Fd("message", &ApiError::Message));
};
template <>
struct Schema<LoginRequest> {
  // The email is validated and normalized both when sending and when reading back.
  static constexpr auto fields = std::make_tuple(Fd("email", &LoginRequest::Email, kAlways, kEmail),
                                                 Fd("password", &LoginRequest::Password));
};
template <>
struct Schema<TokenRefreshRequest> {
  // No fields: it encodes as {}, and decoding accepts any object and ignores its keys.
  static constexpr auto fields = std::tuple<>();
};
template <>
struct Schema<TokenResponse> {
  // All four keys are written on every encode, with null for any unset optional.
  static constexpr auto fields = std::make_tuple(
      Fd("access_token", &TokenResponse::AccessToken), Fd("expires_in", &TokenResponse::ExpiresIn),
      Fd("refresh_token", &TokenResponse::RefreshToken), Fd("token_type", &TokenResponse::TokenType));
};
template <>
struct Schema<AccessTokenResponse> {
  static constexpr auto fields =
      std::make_tuple(Fd("access_token", &AccessTokenResponse::AccessToken),
                      Fd("expires_in", &AccessTokenResponse::ExpiresIn), Fd("token_type", &AccessTokenResponse::TokenType));
};
template <>
struct Schema<LoginActionCreateRequest> {
  // An unset email is left out entirely; a set one must parse as an address.
  static constexpr auto fields = std::make_tuple(Fd("email", &LoginActionCreateRequest::Email, kOmitted, kEmail));
};
template <>
struct Schema<LoginActionCreated> {
  static constexpr auto fields =
      std::make_tuple(Fd("action_id", &LoginActionCreated::ActionId), Fd("expires_in", &LoginActionCreated::ExpiresIn),
                      Fd("login_url", &LoginActionCreated::LoginUrl));
};
template <>
struct Schema<LoginActionStatusResponse> {
  static constexpr auto fields = std::make_tuple(Fd("expires_in", &LoginActionStatusResponse::ExpiresIn),
                                                 Fd("status", &LoginActionStatusResponse::Status));
};
template <>
struct Schema<User> {
  // An unset avatar_url is written as null; a malformed email in an answer fails decoding of the
  // whole User.
  static constexpr auto fields = std::make_tuple(
      Fd("avatar_url", &User::AvatarUrl, kNull), Fd("created_at", &User::CreatedAt),
      Fd("email", &User::Email, kAlways, kEmail), Fd("email_confirmed", &User::EmailConfirmed), Fd("id", &User::Id),
      Fd("name", &User::Name), Fd("updated_at", &User::UpdatedAt));
};
template <>
struct Schema<GameExternalService> {
  // An unset int_ids or string_ids is dropped from the output, while cloud_saves and service_name
  // are always present.
  static constexpr auto fields = std::make_tuple(
      Fd("cloud_saves", &GameExternalService::CloudSaves), Fd("int_ids", &GameExternalService::IntIds, kOmitted),
      Fd("service_name", &GameExternalService::ServiceName),
      Fd("string_ids", &GameExternalService::StringIds, kOmitted));
};
template <>
struct Schema<GameImage> {
  // Height and width are written as null when unset, never left out.
  static constexpr auto fields =
      std::make_tuple(Fd("height", &GameImage::Height, kNull), Fd("image_kind", &GameImage::ImageKind),
                      Fd("url", &GameImage::Url), Fd("width", &GameImage::Width, kNull));
};
template <>
struct Schema<GameLink> {
  static constexpr auto fields = std::make_tuple(Fd("link_kind", &GameLink::LinkKind), Fd("url", &GameLink::Url));
};
template <>
struct Schema<GameInstallLocationContentCheck> {
  // kind is omitted when unset, but pattern is written as null.
  static constexpr auto fields = std::make_tuple(Fd("kind", &GameInstallLocationContentCheck::Kind, kOmitted),
                                                 Fd("pattern", &GameInstallLocationContentCheck::Pattern, kNull));
};
template <>
struct Schema<GameInstallLocation> {
  // content_check is left out when unset; a set one is written as a nested object from its own
  // table.
  static constexpr auto fields =
      std::make_tuple(Fd("content_check", &GameInstallLocation::ContentCheck, kOmitted),
                      Fd("path", &GameInstallLocation::Path), Fd("platform", &GameInstallLocation::Platform));
};
template <>
struct Schema<GameVersion> {
  // Only contents_pattern may come out as null; the other keys are written as they are.
  static constexpr auto fields = std::make_tuple(
      Fd("content_check_kind", &GameVersion::ContentCheckKind), Fd("contents_pattern", &GameVersion::ContentsPattern, kNull),
      Fd("filename_match_kind", &GameVersion::FilenameMatchKind), Fd("filename_pattern", &GameVersion::FilenamePattern),
      Fd("filename_pattern_kind", &GameVersion::FilenamePatternKind), Fd("platform", &GameVersion::Platform),
      Fd("target_kind", &GameVersion::TargetKind), Fd("version", &GameVersion::Version));
};
template <>
struct Schema<GameSaveLocation> {
  // Each of the four kOmitted members is dropped when unset; save_layout and save_layout_version
  // are always written.
  static constexpr auto fields = std::make_tuple(
      Fd("debounce_seconds", &GameSaveLocation::DebounceSeconds, kOmitted),
      Fd("location_id", &GameSaveLocation::LocationId, kOmitted), Fd("path", &GameSaveLocation::Path),
      Fd("platform", &GameSaveLocation::Platform), Fd("save_layout", &GameSaveLocation::SaveLayout),
      Fd("save_layout_id", &GameSaveLocation::SaveLayoutId, kOmitted),
      Fd("save_layout_name", &GameSaveLocation::SaveLayoutName, kOmitted),
      Fd("save_layout_version", &GameSaveLocation::SaveLayoutVersion));
};
template <>
struct Schema<GameSummary> {
  // Unset descriptive optionals are written as null, but debounce_seconds is omitted.
  static constexpr auto fields = std::make_tuple(
      Fd("debounce_seconds", &GameSummary::DebounceSeconds, kOmitted), Fd("deprecated", &GameSummary::Deprecated),
      Fd("description", &GameSummary::Description, kNull), Fd("developer", &GameSummary::Developer, kNull),
      Fd("external_services", &GameSummary::ExternalServices), Fd("genres", &GameSummary::Genres),
      Fd("id", &GameSummary::Id), Fd("images", &GameSummary::Images), Fd("name", &GameSummary::Name),
      Fd("parent_game_id", &GameSummary::ParentGameId, kNull), Fd("platforms", &GameSummary::Platforms),
      Fd("publisher", &GameSummary::Publisher, kNull), Fd("release_platforms", &GameSummary::ReleasePlatforms, kNull),
      Fd("release_year", &GameSummary::ReleaseYear, kNull), Fd("tags", &GameSummary::Tags));
};
template <>
struct Schema<GameDetail> {
  // Uses the same presence rules as GameSummary, plus detail-only members such as
  // install_locations, save_locations and versions.
  static constexpr auto fields = std::make_tuple(
      Fd("alternate_names", &GameDetail::AlternateNames), Fd("debounce_seconds", &GameDetail::DebounceSeconds, kOmitted),
      Fd("deprecated", &GameDetail::Deprecated), Fd("description", &GameDetail::Description, kNull),
      Fd("developer", &GameDetail::Developer, kNull), Fd("external_services", &GameDetail::ExternalServices),
      Fd("genres", &GameDetail::Genres), Fd("id", &GameDetail::Id), Fd("images", &GameDetail::Images),
      Fd("install_locations", &GameDetail::InstallLocations), Fd("links", &GameDetail::Links),
      Fd("name", &GameDetail::Name), Fd("parent_game_id", &GameDetail::ParentGameId, kNull),
      Fd("platforms", &GameDetail::Platforms), Fd("publisher", &GameDetail::Publisher, kNull),
      Fd("release_platforms", &GameDetail::ReleasePlatforms, kNull),
      Fd("release_year", &GameDetail::ReleaseYear, kNull), Fd("save_locations", &GameDetail::SaveLocations),
      Fd("tags", &GameDetail::Tags), Fd("versions", &GameDetail::Versions));
};
template <>
struct Schema<MintGameFromDiscoveryRequest> {
  // install_dir is omitted when unset, and description is written as null.
  static constexpr auto fields = std::make_tuple(
      Fd("description", &MintGameFromDiscoveryRequest::Description, kNull),
      Fd("install_dir", &MintGameFromDiscoveryRequest::InstallDir, kOmitted),
      Fd("name", &MintGameFromDiscoveryRequest::Name), Fd("platform_id", &MintGameFromDiscoveryRequest::PlatformId),
      Fd("platform_kind", &MintGameFromDiscoveryRequest::PlatformKind));
};
template <>
struct Schema<MintGameFromDiscoveryResult> {
  static constexpr auto fields = std::make_tuple(Fd("created", &MintGameFromDiscoveryResult::Created),
                                                 Fd("id", &MintGameFromDiscoveryResult::Id));
};
template <>
struct Schema<CreateLayoutProposalRequest> {
  // kObject on body is checked only when reading; when writing, the raw body is copied as given.
  static constexpr auto fields = std::make_tuple(
      Fd("body", &CreateLayoutProposalRequest::Body, kAlways, kObject),
      Fd("forked_from_layout_id", &CreateLayoutProposalRequest::ForkedFromLayoutId, kNull),
      Fd("forked_from_layout_version", &CreateLayoutProposalRequest::ForkedFromLayoutVersion, kNull),
      Fd("name", &CreateLayoutProposalRequest::Name));
};
template <>
struct Schema<LayoutProposal> {
  // Reading rejects a body that is neither an object nor null.
  static constexpr auto fields = std::make_tuple(
      Fd("body", &LayoutProposal::Body, kAlways, kObject), Fd("created_at", &LayoutProposal::CreatedAt),
      Fd("forked_from_layout_id", &LayoutProposal::ForkedFromLayoutId, kNull),
      Fd("forked_from_layout_version", &LayoutProposal::ForkedFromLayoutVersion, kNull),
      Fd("game_id", &LayoutProposal::GameId), Fd("id", &LayoutProposal::Id), Fd("name", &LayoutProposal::Name),
      Fd("snapshot_count", &LayoutProposal::SnapshotCount), Fd("updated_at", &LayoutProposal::UpdatedAt));
};
template <>
struct Schema<LayoutProposalCreated> {
  static constexpr auto fields = std::make_tuple(Fd("id", &LayoutProposalCreated::Id));
};
template <>
struct Schema<LocationProposalCreated> {
  static constexpr auto fields = std::make_tuple(Fd("id", &LocationProposalCreated::Id));
};
template <>
struct Schema<LayoutProblemReportCreated> {
  static constexpr auto fields = std::make_tuple(Fd("id", &LayoutProblemReportCreated::Id));
};
template <>
struct Schema<CreateLocationProposalRequest> {
  // path is raw JSON that must be an object when read; the other optional members are written as
  // null when unset.
  static constexpr auto fields = std::make_tuple(
      Fd("compatible_layout_ids", &CreateLocationProposalRequest::CompatibleLayoutIds, kNull),
      Fd("debounce_seconds", &CreateLocationProposalRequest::DebounceSeconds, kNull),
      Fd("forked_from_location_id", &CreateLocationProposalRequest::ForkedFromLocationId, kNull),
      Fd("path", &CreateLocationProposalRequest::Path, kAlways, kObject),
      Fd("platform", &CreateLocationProposalRequest::Platform));
};
template <>
struct Schema<LocationProposal> {
  // Mirrors the create request with server-set members added; path is read with the same object
  // check.
  static constexpr auto fields = std::make_tuple(
      Fd("compatible_layout_ids", &LocationProposal::CompatibleLayoutIds, kNull),
      Fd("created_at", &LocationProposal::CreatedAt), Fd("debounce_seconds", &LocationProposal::DebounceSeconds, kNull),
      Fd("forked_from_location_id", &LocationProposal::ForkedFromLocationId, kNull),
      Fd("game_id", &LocationProposal::GameId), Fd("id", &LocationProposal::Id), Fd("path", &LocationProposal::Path),
      Fd("platform", &LocationProposal::Platform), Fd("snapshot_count", &LocationProposal::SnapshotCount),
      Fd("updated_at", &LocationProposal::UpdatedAt));
};
template <>
struct Schema<CreateLayoutProblemReportRequest> {
  // No presence marks, so all three keys are always written.
  static constexpr auto fields = std::make_tuple(Fd("layout_id", &CreateLayoutProblemReportRequest::LayoutId),
                                                 Fd("layout_version", &CreateLayoutProblemReportRequest::LayoutVersion),
                                                 Fd("problem_type", &CreateLayoutProblemReportRequest::ProblemType));
};
template <>
struct Schema<SaveHistoryItem> {
  // Only completed_at may come out as null; manifest_json carries no flag.
  static constexpr auto fields = std::make_tuple(
      Fd("archive_size_bytes", &SaveHistoryItem::ArchiveSizeBytes), Fd("completed_at", &SaveHistoryItem::CompletedAt, kNull),
      Fd("created_at", &SaveHistoryItem::CreatedAt), Fd("disk_size_bytes", &SaveHistoryItem::DiskSizeBytes),
      Fd("game_id", &SaveHistoryItem::GameId), Fd("id", &SaveHistoryItem::Id), Fd("is_manual", &SaveHistoryItem::IsManual),
      Fd("manifest_json", &SaveHistoryItem::ManifestJson), Fd("save_id", &SaveHistoryItem::SaveId),
      Fd("save_name", &SaveHistoryItem::SaveName), Fd("snapshot_id", &SaveHistoryItem::SnapshotId));
};
template <>
struct Schema<CreateUploadRequest> {
  // Each layout_* member is dropped when unset; every other key is always written.
  static constexpr auto fields = std::make_tuple(
      Fd("archive_format", &CreateUploadRequest::ArchiveFormat),
      Fd("archive_size_bytes", &CreateUploadRequest::ArchiveSizeBytes),
      Fd("disk_size_bytes", &CreateUploadRequest::DiskSizeBytes), Fd("game_id", &CreateUploadRequest::GameId),
      Fd("is_manual", &CreateUploadRequest::IsManual), Fd("layout_id", &CreateUploadRequest::LayoutId, kOmitted),
      Fd("layout_source", &CreateUploadRequest::LayoutSource, kOmitted),
      Fd("layout_version", &CreateUploadRequest::LayoutVersion, kOmitted),
      Fd("manifest_json", &CreateUploadRequest::ManifestJson), Fd("save_id", &CreateUploadRequest::SaveId),
      Fd("save_name", &CreateUploadRequest::SaveName), Fd("snapshot_id", &CreateUploadRequest::SnapshotId));
};
template <>
struct Schema<UploadIntent> {
  // upload_url and upload_expires_at are written as null when unset.
  static constexpr auto fields =
      std::make_tuple(Fd("id", &UploadIntent::Id), Fd("status", &UploadIntent::Status),
                      Fd("upload_expires_at", &UploadIntent::UploadExpiresAt, kNull),
                      Fd("upload_url", &UploadIntent::UploadUrl, kNull));
};
template <>
struct Schema<DownloadResponse> {
  static constexpr auto fields = std::make_tuple(Fd("download_url", &DownloadResponse::DownloadUrl),
                                                 Fd("expires_at", &DownloadResponse::ExpiresAt));
};

template <>
struct Schema<UserCreateRequest> {
  // Both members are always written, and the email is validated.
  static constexpr auto fields = std::make_tuple(Fd("email", &UserCreateRequest::Email, kAlways, kEmail),
                                                 Fd("name", &UserCreateRequest::Name));
};
template <>
struct Schema<UserAdminUpdateRequest> {
  // Output differs by member: an unset avatar_url is written as null, while an unset email,
  // email_confirmed or name is left out, so only the set members of those three appear.
  static constexpr auto fields = std::make_tuple(
      Fd("avatar_url", &UserAdminUpdateRequest::AvatarUrl, kNull),
      Fd("email", &UserAdminUpdateRequest::Email, kOmitted, kEmail),
      Fd("email_confirmed", &UserAdminUpdateRequest::EmailConfirmed, kOmitted),
      Fd("name", &UserAdminUpdateRequest::Name, kOmitted));
};
template <>
struct Schema<PasswordResetResponse> {
  static constexpr auto fields = std::make_tuple(Fd("password", &PasswordResetResponse::Password));
};
template <>
struct Schema<ExternalServiceNameRequest> {
  // The three name requests share one shape: a single name that is always written.
  static constexpr auto fields = std::make_tuple(Fd("name", &ExternalServiceNameRequest::Name));
};
template <>
struct Schema<GenreNameRequest> {
  static constexpr auto fields = std::make_tuple(Fd("name", &GenreNameRequest::Name));
};
template <>
struct Schema<TagNameRequest> {
  static constexpr auto fields = std::make_tuple(Fd("name", &TagNameRequest::Name));
};
template <>
struct Schema<PasswordChangeRequest> {
  static constexpr auto fields = std::make_tuple(Fd("current_password", &PasswordChangeRequest::CurrentPassword),
                                                 Fd("new_password", &PasswordChangeRequest::NewPassword));
};
template <>
struct Schema<PasswordSetupRequestBody> {
  // A body with only an email; an invalid address fails encoding before any request is built.
  static constexpr auto fields = std::make_tuple(Fd("email", &PasswordSetupRequestBody::Email, kAlways, kEmail));
};
template <>
struct Schema<PasswordSetupCompleteRequest> {
  static constexpr auto fields = std::make_tuple(Fd("email", &PasswordSetupCompleteRequest::Email, kAlways, kEmail),
                                                 Fd("password", &PasswordSetupCompleteRequest::Password),
                                                 Fd("token", &PasswordSetupCompleteRequest::Token));
};
template <>
struct Schema<LoginActionCompleteRequest> {
  static constexpr auto fields = std::make_tuple(Fd("email", &LoginActionCompleteRequest::Email, kAlways, kEmail),
                                                 Fd("password", &LoginActionCompleteRequest::Password));
};
template <>
struct Schema<UserSelfUpdateRequest> {
  // An unset avatar_url is written as null; an unset name is left out.
  static constexpr auto fields = std::make_tuple(Fd("avatar_url", &UserSelfUpdateRequest::AvatarUrl, kNull),
                                                 Fd("name", &UserSelfUpdateRequest::Name, kOmitted));
};
template <>
struct Schema<GameWriteRequest> {
  // Unlike GameDetail, deprecated is omitted when unset, and there is no id or platforms key.
  static constexpr auto fields = std::make_tuple(
      Fd("alternate_names", &GameWriteRequest::AlternateNames),
      Fd("debounce_seconds", &GameWriteRequest::DebounceSeconds, kOmitted),
      Fd("deprecated", &GameWriteRequest::Deprecated, kOmitted), Fd("description", &GameWriteRequest::Description, kNull),
      Fd("developer", &GameWriteRequest::Developer, kNull), Fd("external_services", &GameWriteRequest::ExternalServices),
      Fd("genres", &GameWriteRequest::Genres), Fd("images", &GameWriteRequest::Images),
      Fd("install_locations", &GameWriteRequest::InstallLocations), Fd("links", &GameWriteRequest::Links),
      Fd("name", &GameWriteRequest::Name), Fd("parent_game_id", &GameWriteRequest::ParentGameId, kNull),
      Fd("publisher", &GameWriteRequest::Publisher, kNull),
      Fd("release_platforms", &GameWriteRequest::ReleasePlatforms, kNull),
      Fd("release_year", &GameWriteRequest::ReleaseYear, kNull), Fd("save_locations", &GameWriteRequest::SaveLocations),
      Fd("tags", &GameWriteRequest::Tags), Fd("versions", &GameWriteRequest::Versions));
};
template <>
struct Schema<HealthStatus> {
  // version is omitted when unset; status is always written.
  static constexpr auto fields =
      std::make_tuple(Fd("status", &HealthStatus::Status), Fd("version", &HealthStatus::Version, kOmitted));
};
template <>
struct Schema<HealthReadyStatus> {
  // Only status is always written; the build members, dependencies and version are omitted when
  // unset.
  static constexpr auto fields = std::make_tuple(
      Fd("build_commit", &HealthReadyStatus::BuildCommit, kOmitted),
      Fd("build_time", &HealthReadyStatus::BuildTime, kOmitted),
      Fd("dependencies", &HealthReadyStatus::Dependencies, kOmitted), Fd("status", &HealthReadyStatus::Status),
      Fd("version", &HealthReadyStatus::Version, kOmitted));
};

}  // namespace vn::openapi::codec

namespace vn::openapi {

// Forwards to the codec; the template is defined only here, so callers can link only the types
// instantiated below.
template <typename T>
Result<std::string> EncodeJson(const T& value) {
  return codec::Encode(value);
}
template <typename T>
Result<T> DecodeJson(std::string_view text) {
  return codec::Decode<T>(text);
}

// Instantiates encode and decode for a record and for a vector of it; encoding a vector writes an
// array of objects.
#define VN_OPENAPI_CODEC(T)                                                       \
  template Result<std::string> EncodeJson<T>(const T&);                           \
  template Result<T> DecodeJson<T>(std::string_view);                             \
  template Result<std::string> EncodeJson<std::vector<T>>(const std::vector<T>&); \
  template Result<std::vector<T>> DecodeJson<std::vector<T>>(std::string_view);

// Each record listed here needs a Schema specialization above, or the record overloads do not
// match and compilation fails.
VN_OPENAPI_CODEC(ApiError)
VN_OPENAPI_CODEC(LoginRequest)
VN_OPENAPI_CODEC(TokenRefreshRequest)
VN_OPENAPI_CODEC(TokenResponse)
VN_OPENAPI_CODEC(AccessTokenResponse)
VN_OPENAPI_CODEC(LoginActionCreateRequest)
VN_OPENAPI_CODEC(LoginActionCreated)
VN_OPENAPI_CODEC(LoginActionStatusResponse)
VN_OPENAPI_CODEC(User)
VN_OPENAPI_CODEC(GameExternalService)
VN_OPENAPI_CODEC(GameImage)
VN_OPENAPI_CODEC(GameLink)
VN_OPENAPI_CODEC(GameInstallLocationContentCheck)
VN_OPENAPI_CODEC(GameInstallLocation)
VN_OPENAPI_CODEC(GameVersion)
VN_OPENAPI_CODEC(GameSaveLocation)
VN_OPENAPI_CODEC(GameSummary)
VN_OPENAPI_CODEC(GameDetail)
VN_OPENAPI_CODEC(MintGameFromDiscoveryRequest)
VN_OPENAPI_CODEC(MintGameFromDiscoveryResult)
VN_OPENAPI_CODEC(CreateLayoutProposalRequest)
VN_OPENAPI_CODEC(LayoutProposal)
VN_OPENAPI_CODEC(LayoutProposalCreated)
VN_OPENAPI_CODEC(LocationProposalCreated)
VN_OPENAPI_CODEC(LayoutProblemReportCreated)
VN_OPENAPI_CODEC(CreateLocationProposalRequest)
VN_OPENAPI_CODEC(LocationProposal)
VN_OPENAPI_CODEC(CreateLayoutProblemReportRequest)
VN_OPENAPI_CODEC(SaveHistoryItem)
VN_OPENAPI_CODEC(CreateUploadRequest)
VN_OPENAPI_CODEC(UploadIntent)
VN_OPENAPI_CODEC(DownloadResponse)
VN_OPENAPI_CODEC(UserCreateRequest)
VN_OPENAPI_CODEC(UserAdminUpdateRequest)
VN_OPENAPI_CODEC(PasswordResetResponse)
VN_OPENAPI_CODEC(ExternalServiceNameRequest)
VN_OPENAPI_CODEC(GenreNameRequest)
VN_OPENAPI_CODEC(TagNameRequest)
VN_OPENAPI_CODEC(PasswordChangeRequest)
VN_OPENAPI_CODEC(PasswordSetupRequestBody)
VN_OPENAPI_CODEC(PasswordSetupCompleteRequest)
VN_OPENAPI_CODEC(LoginActionCompleteRequest)
VN_OPENAPI_CODEC(UserSelfUpdateRequest)
VN_OPENAPI_CODEC(GameWriteRequest)
VN_OPENAPI_CODEC(HealthStatus)
VN_OPENAPI_CODEC(HealthReadyStatus)
// The answers that are lists of names.
template Result<std::vector<std::string>> DecodeJson<std::vector<std::string>>(std::string_view);
// A list of names can also be encoded, as a JSON array of strings.
template Result<std::string> EncodeJson<std::vector<std::string>>(const std::vector<std::string>&);

#undef VN_OPENAPI_CODEC

}  // namespace vn::openapi
