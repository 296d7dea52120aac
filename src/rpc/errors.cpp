/*
 * Converts service errors into gRPC statuses and client error codes. FindCoded searches an error's
 * chain depth first for a CodedError or a layout validation fault; MapError and OperationErrorCode
 * check the backend's kinds first, then the coded error, and finally fall back on INTERNAL.
 */
#include "rpc/errors.h"

#include "monitoring/layoutvalidate/validation_error.h"
#include "protocol/status.h"
#include "restapi/restapi.h"

namespace vn::rpc {

namespace v2 = client::v2;

vn::Error NewCodedError(v2::ErrorCode code, std::string message) {
  // The copy comes first because both arguments would otherwise read `message`, and the order in
  // which arguments are evaluated is unspecified.
  std::string text = message;
  return vn::Error::Typed(CodedError{code, std::move(message)}, std::move(text));
}

std::optional<CodedError> FindCoded(const vn::Error& err) {
  if (!err) return std::nullopt;
  if (const void* p = err.TypedPayload(typeid(CodedError))) return *static_cast<const CodedError*>(p);
  // A layout validation fault counts as coded, with its own code and text.
  if (const void* p = err.TypedPayload(typeid(layoutvalidate::ValidationError))) {
    const auto* v = static_cast<const layoutvalidate::ValidationError*>(p);
    return CodedError{v->RpcErrorCode(), v->Error()};
  }
  // Causes are searched in order and depth first; the first coded error found wins.
  for (const vn::Error& cause : err.Causes()) {
    if (auto c = FindCoded(cause)) return c;
  }
  return std::nullopt;
}

grpc::StatusCode GrpcCodeFor(v2::ErrorCode code) { return protocol::StatusCodeOf(code); }

grpc::Status ToStatusError(v2::ErrorCode code, const std::string& message) {
  return protocol::ErrorStatus(code, message);
}

v2::ErrorCode OperationErrorCode(const vn::Error& err) {
  static const std::pair<const vn::Error*, v2::ErrorCode> kBackendKinds[] = {
      {&restapi::ErrOffline, v2::ERROR_CODE_OFFLINE},
      {&restapi::ErrAuthRequired, v2::ERROR_CODE_AUTH_REQUIRED},
      {&restapi::ErrInvalidArgument, v2::ERROR_CODE_INVALID_ARGUMENT},
      {&restapi::ErrNotFound, v2::ERROR_CODE_NOT_FOUND},
      {&restapi::ErrConflict, v2::ERROR_CODE_CONFLICT},
  };
  for (const auto& [kind, code] : kBackendKinds) {
    if (Is(err, *kind)) return code;
  }
  // A coded error whose code is UNSPECIFIED is passed over, so the result is INTERNAL.
  if (auto coded = FindCoded(err); coded && coded->code != v2::ERROR_CODE_UNSPECIFIED) return coded->code;
  return v2::ERROR_CODE_INTERNAL;
}

grpc::Status MapError(const vn::Error& err) {
  if (!err) return grpc::Status::OK;
  if (Is(err, restapi::ErrOffline)) return ToStatusError(v2::ERROR_CODE_OFFLINE, err.Text());
  if (Is(err, restapi::ErrAuthRequired)) return ToStatusError(v2::ERROR_CODE_AUTH_REQUIRED, err.Text());
  // The backend refused the input itself: the caller can fix it, so it is not an internal fault.
  if (Is(err, restapi::ErrInvalidArgument)) return ToStatusError(v2::ERROR_CODE_INVALID_ARGUMENT, err.Text());
  if (auto coded = FindCoded(err)) return ToStatusError(coded->code, coded->message);
  // No code anywhere in the chain: a bare INTERNAL status with no ErrorDetail.
  return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
}

}  // namespace vn::rpc
