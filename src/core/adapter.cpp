/*
 * Adapts the core client to the RPC layer: it calls `c_`, maps core errors onto protocol error
 * codes carrying the original text, and converts the core's auth and login-action results into
 * protocol messages. Login and ConsumeLoginAction report the auth state read after the action
 * succeeds, not a value returned by the action itself.
 */
#include "core/adapter.h"

#include "restapi/restapi.h"
#include "rpc/errors.h"

namespace vn::core {

// The checks run in order and the first match wins; any error not matched here becomes
// ERROR_CODE_INTERNAL.
pb::ErrorCode mapCoreErrorCode(const Error& err) {
  if (Is(err, restapi::ErrAuthRequired)) return pb::ERROR_CODE_AUTH_REQUIRED;
  if (Is(err, restapi::ErrOffline)) return pb::ERROR_CODE_OFFLINE;
  if (Is(err, restapi::ErrNotFound)) return pb::ERROR_CODE_NOT_FOUND;
  if (Is(err, restapi::ErrConflict)) return pb::ERROR_CODE_CONFLICT;
  if (Is(err, restapi::ErrInvalidArgument)) return pb::ERROR_CODE_INVALID_ARGUMENT;
  return pb::ERROR_CODE_INTERNAL;
}

Error mapCoreError(const Error& err) {
  // A null error stays null, so the result can be tested the same way as the input.
  if (!err) return {};
  return rpc::NewCodedError(mapCoreErrorCode(err), err.Text());
}

pb::AuthState ToAuthState(const AuthStatus& status) {
  pb::AuthState out;
  out.set_logged_in(status.LoggedIn);
  // An empty email leaves the field unset instead of setting an empty string.
  if (!status.UserEmail.empty()) out.set_user_email(status.UserEmail);
  return out;
}

pb::LoginActionStatus ToLoginActionStatus(std::string_view status) {
  if (status == "authed") return pb::LOGIN_ACTION_STATUS_AUTHED;
  if (status == "pending") return pb::LOGIN_ACTION_STATUS_PENDING;
  // Any other string, including an empty one, maps to UNSPECIFIED.
  return pb::LOGIN_ACTION_STATUS_UNSPECIFIED;
}

Result<pb::AuthState> CoreAdapter::Login(const Context& ctx, const pb::LoginRequest& req) {
  if (Error err = c_.Login(ctx, req.email(), req.password())) return Fail(mapCoreError(err));
  return ToAuthState(c_.GetAuthStatus());
}

Error CoreAdapter::Logout(const Context&) {
  // Logout cannot fail here: the core call returns nothing, so the result is always success.
  c_.Logout();
  return {};
}

namespace {

rpc::CoreIface::AuthStatus ToRpcStatus(const core::AuthStatus& s, std::string monitoring_error) {
  // The monitoring error is passed on only while logged in; a logged-out status always carries an
  // empty one.
  return rpc::CoreIface::AuthStatus{ToAuthState(s), s.LoggedIn, s.LoggedIn ? std::move(monitoring_error) : ""};
}

}  // namespace

Result<rpc::CoreIface::AuthStatus> CoreAdapter::GetAuthStatus(const Context&) {
  return ToRpcStatus(c_.GetAuthStatus(), c_.MonitoringError());
}

Result<rpc::CoreIface::AuthStatus> CoreAdapter::WaitAuthStatus(const Context& ctx) {
  return ToRpcStatus(c_.WaitAuthStatus(ctx), c_.MonitoringError());
}

Result<pb::CreateLoginActionResponse> CoreAdapter::CreateLoginAction(const Context& ctx,
                                                                     const pb::CreateLoginActionRequest& req) {
  // A request without an email is passed to the core as an empty string.
  auto created = c_.CreateLoginAction(ctx, req.has_email() ? req.email() : "");
  if (!created) return Fail(mapCoreError(created.error()));
  pb::CreateLoginActionResponse out;
  out.set_action_id(created->ActionID);
  out.set_login_url(created->LoginURL);
  // The core's expiry is narrowed to the message's 32-bit field with a plain cast.
  out.set_expires_in(static_cast<int32_t>(created->ExpiresIn));
  return out;
}

Result<pb::GetLoginActionResponse> CoreAdapter::GetLoginAction(const Context& ctx,
                                                               const pb::GetLoginActionRequest& req) {
  auto got = c_.GetLoginAction(ctx, req.action_id());
  if (!got) return Fail(mapCoreError(got.error()));
  pb::GetLoginActionResponse out;
  out.set_status(ToLoginActionStatus(got->Status));
  out.set_expires_in(static_cast<int32_t>(got->ExpiresIn));
  return out;
}

Result<pb::AuthState> CoreAdapter::ConsumeLoginAction(const Context& ctx, const pb::ConsumeLoginActionRequest& req) {
  if (Error err = c_.ConsumeLoginAction(ctx, req.action_id())) return Fail(mapCoreError(err));
  return ToAuthState(c_.GetAuthStatus());
}

}  // namespace vn::core
