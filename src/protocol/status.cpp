/*
 * Converts between the program's ErrorCode and gRPC statuses. ErrorStatus packs an ErrorDetail
 * into an rpcstatus::Status and attaches the serialised bytes as the status's error details.
 * ErrorDetailsOf parses those bytes back and keeps each Any that holds an ErrorDetail;
 * ErrorDetailOf takes the first of them.
 */
#include "protocol/status.h"

#include "vn/client/v2/vn.pb.h"
#include "vn/rpcstatus/status.pb.h"

namespace vn::protocol {

namespace v2 = client::v2;

grpc::StatusCode StatusCodeOf(v2::ErrorCode code) {
  switch (code) {
    case v2::ERROR_CODE_AUTH_REQUIRED: return grpc::StatusCode::UNAUTHENTICATED;
    case v2::ERROR_CODE_NOT_FOUND: return grpc::StatusCode::NOT_FOUND;
    case v2::ERROR_CODE_INVALID_ARGUMENT: return grpc::StatusCode::INVALID_ARGUMENT;
    case v2::ERROR_CODE_CONFLICT: return grpc::StatusCode::ALREADY_EXISTS;
    case v2::ERROR_CODE_BUSY: return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case v2::ERROR_CODE_OFFLINE: return grpc::StatusCode::UNAVAILABLE;
    case v2::ERROR_CODE_INTERNAL: return grpc::StatusCode::INTERNAL;
    case v2::ERROR_CODE_FAILED_PRECONDITION: return grpc::StatusCode::FAILED_PRECONDITION;
    case v2::ERROR_CODE_UNIMPLEMENTED: return grpc::StatusCode::UNIMPLEMENTED;
    // Covers 0 and undeclared values, so no error code ever maps to OK.
    default: return grpc::StatusCode::INTERNAL;
  }
}

grpc::Status ErrorStatus(v2::ErrorCode code, const std::string& message) {
  grpc::StatusCode status_code = StatusCodeOf(code);
  v2::ErrorDetail detail;
  detail.set_code(code);
  detail.set_message(message);
  rpcstatus::Status st;
  // The embedded status repeats the gRPC code and message, so a reader of the details alone sees
  // both.
  st.set_code(static_cast<int32_t>(status_code));
  st.set_message(message);
  std::string details;
  if (!st.add_details()->PackFrom(detail) || !st.SerializeToString(&details)) {
    return grpc::Status(status_code, message);  // sent without the detail
  }
  return grpc::Status(status_code, message, details);
}

std::vector<ErrorDetailInfo> ErrorDetailsOf(const grpc::Status& status) {
  std::vector<ErrorDetailInfo> out;
  const std::string& bin = status.error_details();
  // Empty or unparseable details give an empty list, not an error.
  if (bin.empty()) return out;
  rpcstatus::Status st;
  if (!st.ParseFromString(bin)) return out;
  for (const google::protobuf::Any& any : st.details()) {
    v2::ErrorDetail detail;
    // Any entries of other types, or ones that fail to unpack, are skipped without notice.
    if (any.Is<v2::ErrorDetail>() && any.UnpackTo(&detail)) out.push_back({detail.code(), detail.message()});
  }
  return out;
}

std::optional<ErrorDetailInfo> ErrorDetailOf(const grpc::Status& status) {
  auto all = ErrorDetailsOf(status);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace vn::protocol
