// The core as the RPC server reaches it: protocol requests in, protocol records and coded errors
// out. Errors keep the core's whole text; only the code is chosen here.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"
#include "rpc/service.h"

namespace vn::core {

namespace pb = ::vn::client::v2;

// The code of a core or backend failure, tested through any wrapping: auth required, offline,
// not found, conflict, invalid argument, else internal.
pb::ErrorCode mapCoreErrorCode(const Error& err);
// A coded error with that code and the error's whole text; success stays success.
Error mapCoreError(const Error& err);

// logged_in from the status; user_email only when there is one.
pb::AuthState ToAuthState(const AuthStatus& status);
// "authed", "pending", anything else unspecified.
pb::LoginActionStatus ToLoginActionStatus(std::string_view status);

class CoreAdapter final : public rpc::CoreIface {
 public:
  explicit CoreAdapter(Core& c) : c_(c) {}

  Result<pb::AuthState> ConsumeLoginAction(const Context& ctx, const pb::ConsumeLoginActionRequest& req) override;
  Result<pb::CreateLoginActionResponse> CreateLoginAction(const Context& ctx,
                                                          const pb::CreateLoginActionRequest& req) override;
  // Never fails.
  Result<rpc::CoreIface::AuthStatus> GetAuthStatus(const Context& ctx) override;
  // Never fails.
  Result<rpc::CoreIface::AuthStatus> WaitAuthStatus(const Context& ctx) override;
  Result<pb::GetLoginActionResponse> GetLoginAction(const Context& ctx, const pb::GetLoginActionRequest& req) override;
  Result<pb::AuthState> Login(const Context& ctx, const pb::LoginRequest& req) override;
  // Never fails.
  Error Logout(const Context& ctx) override;

 private:
  Core& c_;
};

}  // namespace vn::core
