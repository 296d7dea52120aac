// The core as the RPC server reaches it: protocol requests in, protocol records and coded errors
// out. Errors keep the core's whole text; only the code is chosen here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::core {

namespace pb = ::vn::client::v2;

// A failure as the client sees it: a protocol error code and the message, no wrapped cause.
struct CodedError {
  pb::ErrorCode code = pb::ERROR_CODE_INTERNAL;
  std::string msg;
};

// The code of a core or backend failure, tested through any wrapping: auth required, offline,
// not found, conflict, else internal.
pb::ErrorCode mapCoreErrorCode(const Error& err);
CodedError mapCoreError(const Error& err);

// logged_in from the status; user_email only when there is one.
pb::AuthState ToAuthState(const AuthStatus& status);
// "authed", "pending", anything else unspecified.
pb::LoginActionStatus ToLoginActionStatus(std::string_view status);

template <typename T>
using Coded = std::expected<T, CodedError>;

class coreAdapter {
 public:
  explicit coreAdapter(Core& c) : c_(c) {}

  // A missing request (nullptr) counts as one with every field empty.
  Coded<pb::AuthState> ConsumeLoginAction(const Context& ctx, const pb::ConsumeLoginActionRequest* req);
  Coded<pb::CreateLoginActionResponse> CreateLoginAction(const Context& ctx, const pb::CreateLoginActionRequest* req);
  // The state, its logged-in flag; never fails.
  std::pair<pb::AuthState, bool> GetAuthStatus(const Context& ctx);
  Coded<pb::GetLoginActionResponse> GetLoginAction(const Context& ctx, const pb::GetLoginActionRequest* req);
  Coded<pb::AuthState> Login(const Context& ctx, const pb::LoginRequest* req);
  void Logout(const Context& ctx);

 private:
  Core& c_;
};

}  // namespace vn::core
