// The one fault that layout validation reports: a stable code, the place in the document and a
// fixed message. Callers find it through any wrapping with As<ValidationError>(err).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::client::v2 {
enum ErrorCode : int;  // generated from the client protocol
}

namespace vn::layoutvalidate {

inline constexpr std::string_view kCodeUnknownKey = "SLV001_UNKNOWN_KEY";
inline constexpr std::string_view kCodeMissingRequiredField = "SLV002_MISSING_REQUIRED_FIELD";
inline constexpr std::string_view kCodeInvalidRegex = "SLV004_INVALID_REGEX";
inline constexpr std::string_view kCodeInvalidGlob = "SLV005_INVALID_GLOB";
inline constexpr std::string_view kCodeUnsupportedClauseInSection = "SLV006_UNSUPPORTED_CLAUSE_IN_SECTION";
inline constexpr std::string_view kCodeInvalidFieldType = "SLV008_INVALID_FIELD_TYPE";
inline constexpr std::string_view kCodeInvalidPlatformValue = "SLV009_INVALID_PLATFORM_VALUE";
inline constexpr std::string_view kCodeInvalidOptionalPolicy = "SLV010_INVALID_OPTIONAL_POLICY";
inline constexpr std::string_view kCodeInvalidNameExtractor = "SLV011_INVALID_NAME_EXTRACTOR";
inline constexpr std::string_view kCodeInvalidContinuityExtractor = "SLV012_INVALID_CONTINUITY_EXTRACTOR";
inline constexpr std::string_view kCodeInvalidDiscoveryForm = "SLV013_INVALID_DISCOVERY_FORM";
inline constexpr std::string_view kCodeInvalidTriggerForm = "SLV014_INVALID_TRIGGER_FORM";
inline constexpr std::string_view kCodeSelfClauseRejected = "SLV015_SELF_CLAUSE_REJECTED";
inline constexpr std::string_view kCodeAliasKeyRejected = "SLV017_ALIAS_KEY_REJECTED";

inline constexpr std::string_view kPhaseDefinitionLoad = "definition_load";

struct ValidationError {
  std::string Code;
  std::string Path;
  std::string Message;
  std::string Phase;

  // Code, path and message joined by ": ".
  std::string Error() const;
  // The client protocol's ErrorCode number this fault answers with (ERROR_CODE_INVALID_ARGUMENT),
  // so the service reports a bad layout as an invalid argument carrying Error() as its message.
  client::v2::ErrorCode RpcErrorCode() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// A new validation fault in the phase "definition_load", as an error value whose text is the
// fault's Error().
vn::Error NewError(std::string_view code, std::string_view path, std::string_view message);

}  // namespace vn::layoutvalidate
