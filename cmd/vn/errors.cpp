/*
 * Maps failed gRPC statuses from the service to the CLI's typed error and process exit codes.
 * wrapErr is the entry point: a status that looks like a missing or refusing socket becomes fixed
 * advice with code 1, and any other failure pairs exitCodeFromStatus with grpcMessage. A
 * structured error detail on the status takes precedence over the bare gRPC code. The two tables
 * agree, so NOT_FOUND exits 3 either way.
 */
#include <string>

#include "app.h"
#include "base/text.h"
#include "protocol/status.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::vncli {

namespace v2 = client::v2;

Error newCLIError(int code, std::string msg) {
  // The copy is taken before the move: one string goes into the typed CLIError payload, the other
  // becomes the error's text.
  std::string text = msg;
  return Error::Typed(CLIError{code, std::move(msg)}, std::move(text));
}

int exitCodeFromErrorCode(int code) {
  switch (code) {
    case v2::ERROR_CODE_AUTH_REQUIRED:
      return 5;
    case v2::ERROR_CODE_NOT_FOUND:
      return 3;
    case v2::ERROR_CODE_INVALID_ARGUMENT:
      return 2;
    case v2::ERROR_CODE_CONFLICT:
      return 4;
    case v2::ERROR_CODE_BUSY:
      return 8;
    case v2::ERROR_CODE_OFFLINE:
      return 7;
    default:
      return 1;
  }
}

int exitCodeFromStatus(const grpc::Status& status) {
  if (status.ok()) return 0;
  // A detail decides the code even against the gRPC code, so an UNAVAILABLE status carrying a
  // NOT_FOUND detail exits 3, not 7.
  if (auto detail = protocol::ErrorDetailOf(status)) return exitCodeFromErrorCode(detail->code);
  switch (status.error_code()) {
    case grpc::StatusCode::INVALID_ARGUMENT:
      return 2;
    case grpc::StatusCode::NOT_FOUND:
      return 3;
    case grpc::StatusCode::ALREADY_EXISTS:
      return 4;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return 8;
    case grpc::StatusCode::UNAVAILABLE:
      return 7;
    case grpc::StatusCode::UNAUTHENTICATED:
      return 5;
    default:
      return 1;
  }
}

std::string grpcMessage(const grpc::Status& status) {
  // The first detail with a message, even when an earlier one decided the exit status.
  for (const auto& detail : protocol::ErrorDetailsOf(status)) {
    if (!detail.message.empty()) return detail.message;
  }
  return status.error_message();
}

bool isServiceNotRunning(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  // A status with a detail came from a service that answered, so it is never read as a dead
  // socket.
  if (protocol::ErrorDetailOf(status)) return false;
  // Lowercased first so the substring checks match whatever case the transport used.
  std::string msg = ToLowerASCII(status.error_message());
  return msg.find("no such file or directory") != std::string::npos ||
         msg.find("connection refused") != std::string::npos || msg.find("dial unix") != std::string::npos;
}

Error wrapErr(const grpc::Status& status) {
  if (status.ok()) return kOk;
  if (isServiceNotRunning(status)) {
    return newCLIError(1, std::string("vn-service is not running; start it with `vn service start`"));
  }
  return newCLIError(exitCodeFromStatus(status), grpcMessage(status));
}

}  // namespace vn::vncli
