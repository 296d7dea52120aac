/*
 * Turns failures from service calls, autostart and dialing into AppError values with a stable code
 * the page can branch on and a message fit to show. wrapErr is the entry point: it passes an
 * AppError through unchanged, and otherwise wrapAppError reads a CallStatus, preferring the call's
 * protocol ErrorDetail (via mapErrorCode) over its raw gRPC status code. For INVALID_ARGUMENT,
 * CONFLICT and FAILED_PRECONDITION details, the service's own text is kept after
 * stripRestapiPrefix, cleanValidationDetail and tidyCodeResidue drop transport prefixes and
 * validator code tags. If that text comes out empty, the fixed message is used instead. ToError
 * attaches the AppError so As<AppError> finds it again, with its JSON as the error text.
 */
#include "apperror.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/autostart/autostart.h"
#include "protocol/status.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::gui {

namespace v2 = client::v2;

namespace {

// Fixed page messages. They are used whenever a code carries no usable service detail, and as the
// fallback when a cleaned detail comes out empty.
constexpr const char* kAuthMsg = "Please sign in to continue.";
constexpr const char* kNotFoundMsg = "This item was not found. It may have been removed.";
constexpr const char* kInvalidMsg = "Invalid input.";
constexpr const char* kConflictMsg = "This game is already being monitored.";
constexpr const char* kBusyMsg = "Another operation is in progress. Please wait.";
constexpr const char* kOfflineMsg = "Cannot reach Varnel servers. Check your connection.";
constexpr const char* kPreconditionMsg = "This action isn't available right now.";
constexpr const char* kUnavailableMsg = "Cannot reach the service. It may be starting up.";
constexpr const char* kInternalMsg = "Something went wrong. Please try again.";

// Matches a whole message of the form "SLV3: save_layout.bogus: unknown field", capturing "bogus"
// as the path and "unknown field" as the message. Function-local statics compile each pattern
// once, on first use.
const RE2& FieldErrorPattern() {
  static const RE2 re("^SLV[0-9]+[A-Z_]*: save_layout\\.([^:]+): (.+)$");
  return re;
}
// Matches a validator code tag anywhere in the text: "SLV" or "SLOC", then digits, then optional
// capitals or underscores. GlobalReplace deletes every such tag.
const RE2& CodeResiduePattern() {
  static const RE2 re("(?:SLV|SLOC)[0-9]+[A-Z_]*");
  return re;
}

// The spellings match the runtime's own "code = ..." text, so CANCELLED reads "Canceled". Any
// value not listed reads "Unknown".
const char* StatusName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Moves past each inserted `to`, so replacements are never rescanned. Example: three spaces with "
// " → " " give two spaces after one pass, which is why tidyCodeResidue loops.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

// If the writer fails to finish, the bare Message becomes the error text instead of JSON.
std::string AppError::Json() const {
  JsonWriter w;
  w.BeginObject().Member("code", Code).Member("message", Message).EndObject();
  auto text = w.Finish();
  return text ? *text : Message;
}

Error AppError::ToError() const { return Error::Typed(*this, Json()); }

// Keeps the grpc::Status inside the error so wrapAppError can later read its code and ErrorDetail.
Error CallError(const grpc::Status& status) {
  return Error::Typed(CallStatus{status},
                      Sprintf("rpc error: code = %s desc = %s", StatusName(status.error_code()),
                              status.error_message()));
}

std::pair<std::string, std::string> mapErrorCode(v2::ErrorCode code, std::string_view detail) {
  // Keeps the cleaned service text unless cleaning left nothing.
  auto or_default = [](std::string text, const char* fallback) {
    return text.empty() ? std::string(fallback) : text;
  };
  // Only the three codes below pass the service's detail on; every other code, including unlisted
  // ones, gets a fixed message.
  switch (code) {
    case v2::ERROR_CODE_AUTH_REQUIRED: return {"AUTH_REQUIRED", kAuthMsg};
    case v2::ERROR_CODE_NOT_FOUND: return {"NOT_FOUND", kNotFoundMsg};
    case v2::ERROR_CODE_INVALID_ARGUMENT:
      return {"INVALID_ARGUMENT", or_default(cleanValidationDetail(detail), kInvalidMsg)};
    case v2::ERROR_CODE_CONFLICT: return {"CONFLICT", or_default(stripRestapiPrefix(detail), kConflictMsg)};
    case v2::ERROR_CODE_BUSY: return {"BUSY", kBusyMsg};
    case v2::ERROR_CODE_OFFLINE: return {"OFFLINE", kOfflineMsg};
    case v2::ERROR_CODE_FAILED_PRECONDITION:
      return {"FAILED_PRECONDITION", or_default(cleanValidationDetail(detail), kPreconditionMsg)};
    default: return {"INTERNAL", kInternalMsg};
  }
}

AppError wrapAppError(const Error& e) {
  // Checked first so an error that is already shaped keeps its code and message.
  if (const AppError* app = As<AppError>(e)) return *app;
  const CallStatus* call = As<CallStatus>(e);
  // Errors that are neither an AppError nor a failed call never show their own text on the page.
  if (!call) return {"INTERNAL", kInternalMsg};
  // A protocol ErrorDetail wins over the gRPC status code, because it can carry a cleanable
  // message.
  if (auto detail = protocol::ErrorDetailOf(call->status)) {
    auto [code, message] = mapErrorCode(detail->code, detail->message);
    return {code, message};
  }
  // Status-only fallback. UNAVAILABLE maps to SERVICE_UNAVAILABLE here, a code the ErrorDetail
  // mapping never produces.
  switch (call->status.error_code()) {
    case grpc::StatusCode::INVALID_ARGUMENT: return {"INVALID_ARGUMENT", kInvalidMsg};
    case grpc::StatusCode::NOT_FOUND: return {"NOT_FOUND", kNotFoundMsg};
    case grpc::StatusCode::ALREADY_EXISTS: return {"CONFLICT", kConflictMsg};
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return {"BUSY", kBusyMsg};
    case grpc::StatusCode::FAILED_PRECONDITION: return {"FAILED_PRECONDITION", kPreconditionMsg};
    case grpc::StatusCode::UNAVAILABLE: return {"SERVICE_UNAVAILABLE", kUnavailableMsg};
    case grpc::StatusCode::UNAUTHENTICATED: return {"AUTH_REQUIRED", kAuthMsg};
    default: return {"INTERNAL", kInternalMsg};
  }
}

Error wrapErr(const Error& e) {
  // No error stays no error, so callers can wrap every result unconditionally.
  if (!e) return kOk;
  if (As<AppError>(e)) return e;
  return wrapAppError(e).ToError();
}

// Example: "restapi: 409: game_exists: Already monitored" loses the prefix, then "409: ", then
// "game_exists: ", leaving "Already monitored". Text without the prefix is only trimmed.
std::string stripRestapiPrefix(std::string_view t) {
  std::string_view s = TrimSpace(t);
  constexpr std::string_view kPrefix = "restapi: ";
  if (!s.starts_with(kPrefix)) return std::string(s);
  s.remove_prefix(kPrefix.size());
  // The first segment after the prefix is always dropped, whatever it holds.
  if (size_t i = s.find(": "); i != std::string_view::npos) s.remove_prefix(i + 2);
  // A second segment is dropped only if it has 1 to 31 characters, all lowercase letters, digits
  // or underscores. Otherwise it is taken to be part of the message and kept.
  if (size_t i = s.find(": "); i != std::string_view::npos && i >= 1 && i <= 31) {
    bool code = true;
    for (char c : s.substr(0, i)) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) code = false;
    }
    if (code) s.remove_prefix(i + 2);
  }
  return std::string(TrimSpace(s));
}

std::string cleanValidationDetail(std::string_view t) {
  std::string s = stripRestapiPrefix(t);
  std::string path, message;
  // A field error becomes "path — message". For example, "SLV3: save_layout.bogus: unknown field"
  // gives "bogus — unknown field".
  if (RE2::FullMatch(s, FieldErrorPattern(), &path, &message)) return path + " \u2014 " + message;
  // Tested first so text without code tags is returned untouched, without tidyCodeResidue's
  // trimming and space collapsing.
  if (RE2::PartialMatch(s, CodeResiduePattern())) {
    RE2::GlobalReplace(&s, CodeResiduePattern(), "");
    return tidyCodeResidue(s);
  }
  return s;
}

std::string tidyCodeResidue(std::string_view t) {
  // Example: after the tags are removed, "SLV7(): bad layout" is "(): bad layout"; dropping "()"
  // and trimming gives ": bad layout", and stripping ": " below gives "bad layout".
  std::string s(TrimSpace(ReplaceAll(std::string(t), "()", "")));
  // ": " is checked before ":" so that a leading colon-space pair goes entirely, not just the
  // colon.
  if (s.starts_with(": ")) s.erase(0, 2);
  if (s.starts_with(":")) s.erase(0, 1);
  while (s.find("  ") != std::string::npos) s = ReplaceAll(s, "  ", " ");
  // Collapsing spaces can leave a single space at either end, so the text is trimmed again.
  return std::string(TrimSpace(s));
}

Error wrapAutostartErr(const Error& e) {
  if (!e) return kOk;
  // Only the not-supported case gets its own text. The underlying error's text is never shown.
  if (Is(e, autostart::ErrNotSupported)) {
    return AppError{"INTERNAL", "Launch at startup is not supported on this platform."}.ToError();
  }
  return AppError{"INTERNAL", "Could not update Launch at startup setting. Please try again."}.ToError();
}

Error ServiceUnavailable(const Error& dial_err) {
  // The dial error's text becomes the message verbatim, unlike wrapAppError's fixed texts.
  return AppError{"SERVICE_UNAVAILABLE", dial_err.Text()}.ToError();
}

}  // namespace vn::gui
