// Coded errors on the wire: a failed call's status carries one ErrorDetail (code and message) in
// its details, and clients read it back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

namespace vn::client::v2 {
enum ErrorCode : int;
}  // namespace vn::client::v2

namespace vn::protocol {

// The status code that goes with an error code; INTERNAL for 0 and undeclared codes.
grpc::StatusCode StatusCodeOf(client::v2::ErrorCode code);

// A failed status with the code's status code, `message`, and an ErrorDetail holding both.
grpc::Status ErrorStatus(client::v2::ErrorCode code, const std::string& message);

struct ErrorDetailInfo {
  client::v2::ErrorCode code;
  std::string message;
};

// The first ErrorDetail among the status's details; nullopt when there is none (the caller then
// goes by the status code alone).
std::optional<ErrorDetailInfo> ErrorDetailOf(const grpc::Status& status);

// Every ErrorDetail among the status's details, in order.
std::vector<ErrorDetailInfo> ErrorDetailsOf(const grpc::Status& status);

}  // namespace vn::protocol
