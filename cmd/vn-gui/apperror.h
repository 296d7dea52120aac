// The one kind of error the page receives: a stable code it can branch on and a message fit to
// show. The error text handed to the page is the AppError's compact JSON.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace vn::client::v2 {
enum ErrorCode : int;
}  // namespace vn::client::v2

namespace vn::gui {

struct AppError {
  std::string Code;
  std::string Message;

  // {"code":...,"message":...}
  std::string Json() const;
  // An Error whose text is Json() and which As<AppError> finds.
  Error ToError() const;
};

// A failed protocol call as an error: its text reads like the RPC runtime's own
// ("rpc error: code = Unavailable desc = ...") and As<CallStatus> finds the status.
struct CallStatus {
  grpc::Status status;
};
Error CallError(const grpc::Status& status);

// Any failure of a service call shaped for the page: an AppError passes unchanged; a failed call
// is judged by its first ErrorDetail, else by its status code; anything else is INTERNAL.
Error wrapErr(const Error& e);
AppError wrapAppError(const Error& e);

std::pair<std::string, std::string> mapErrorCode(client::v2::ErrorCode code, std::string_view detail);
std::string stripRestapiPrefix(std::string_view t);
std::string cleanValidationDetail(std::string_view t);
std::string tidyCodeResidue(std::string_view t);

// Autostart failures reach the page only as one of two fixed INTERNAL texts.
Error wrapAutostartErr(const Error& e);

// The page-facing error of a dial that failed at start-up or in StartService.
Error ServiceUnavailable(const Error& dial_err);

}  // namespace vn::gui
