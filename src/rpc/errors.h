// How the service's errors leave the RPC server: a status whose code follows the error-code table
// and which carries one ErrorDetail, or a bare INTERNAL status for errors that carry no code.
#pragma once

#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "base/error.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::rpc {

// An error that carries a client-protocol error code. It wraps no cause: once an adapter has
// turned a backend error into a CodedError, the backend's kinds are no longer seen through it.
struct CodedError {
  client::v2::ErrorCode code = client::v2::ERROR_CODE_UNSPECIFIED;
  std::string message;

  const std::string& Error() const { return message; }
  client::v2::ErrorCode RpcErrorCode() const { return code; }
};

// A coded error value whose text is `message`.
vn::Error NewCodedError(client::v2::ErrorCode code, std::string message);

// The outermost coded error in `err`'s chain (ours or a save layout's validation fault).
std::optional<CodedError> FindCoded(const vn::Error& err);

// The status code that goes with an error code: INTERNAL for UNSPECIFIED and unknown codes.
grpc::StatusCode GrpcCodeFor(client::v2::ErrorCode code);

// A status with GrpcCodeFor(code), `message`, and one ErrorDetail {code, message}.
grpc::Status ToStatusError(client::v2::ErrorCode code, const std::string& message);

// The error code of a failed operation (a capture, upload, restore or deletion) whose cause is
// `err`: the backend's kinds (offline, sign-in required, invalid argument, not found, conflict)
// anywhere in the chain, else the outermost coded error's code, else INTERNAL. A script can then
// tell an outage or a missing entry from a fault.
client::v2::ErrorCode OperationErrorCode(const vn::Error& err);

// The status for any error of the service, first match wins: offline anywhere in the chain;
// the backend's sign-in-required kind; the backend's invalid-argument kind; the outermost coded
// error with its own text; else a bare INTERNAL with the full text. Success gives OK.
grpc::Status MapError(const vn::Error& err);

}  // namespace vn::rpc
