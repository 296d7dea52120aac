#include "core/adapter.h"

#include "restapi/restapi.h"

namespace vn::core {

pb::ErrorCode mapCoreErrorCode(const Error& err) {
  if (Is(err, restapi::ErrAuthRequired)) return pb::ERROR_CODE_AUTH_REQUIRED;
  if (Is(err, restapi::ErrOffline)) return pb::ERROR_CODE_OFFLINE;
  if (Is(err, restapi::ErrNotFound)) return pb::ERROR_CODE_NOT_FOUND;
  if (Is(err, restapi::ErrConflict)) return pb::ERROR_CODE_CONFLICT;
  return pb::ERROR_CODE_INTERNAL;
}

CodedError mapCoreError(const Error& err) { return CodedError{mapCoreErrorCode(err), err.Text()}; }

pb::AuthState ToAuthState(const AuthStatus& status) {
  pb::AuthState out;
  out.set_logged_in(status.LoggedIn);
  if (!status.UserEmail.empty()) out.set_user_email(status.UserEmail);
  return out;
}

pb::LoginActionStatus ToLoginActionStatus(std::string_view status) {
  if (status == "authed") return pb::LOGIN_ACTION_STATUS_AUTHED;
  if (status == "pending") return pb::LOGIN_ACTION_STATUS_PENDING;
  return pb::LOGIN_ACTION_STATUS_UNSPECIFIED;
}

Coded<pb::AuthState> coreAdapter::Login(const Context& ctx, const pb::LoginRequest* req) {
  const pb::LoginRequest empty;
  const pb::LoginRequest& r = req ? *req : empty;
  if (Error err = c_.Login(ctx, r.email(), r.password())) return std::unexpected(mapCoreError(err));
  return ToAuthState(c_.GetAuthStatus());
}

void coreAdapter::Logout(const Context&) { c_.Logout(); }

std::pair<pb::AuthState, bool> coreAdapter::GetAuthStatus(const Context&) {
  AuthStatus s = c_.GetAuthStatus();
  return {ToAuthState(s), s.LoggedIn};
}

Coded<pb::CreateLoginActionResponse> coreAdapter::CreateLoginAction(const Context& ctx,
                                                                    const pb::CreateLoginActionRequest* req) {
  std::string hint = req && req->has_email() ? req->email() : "";
  auto created = c_.CreateLoginAction(ctx, hint);
  if (!created) return std::unexpected(mapCoreError(created.error()));
  pb::CreateLoginActionResponse out;
  out.set_action_id(created->ActionID);
  out.set_login_url(created->LoginURL);
  out.set_expires_in(static_cast<int32_t>(created->ExpiresIn));
  return out;
}

Coded<pb::GetLoginActionResponse> coreAdapter::GetLoginAction(const Context& ctx,
                                                              const pb::GetLoginActionRequest* req) {
  auto got = c_.GetLoginAction(ctx, req ? req->action_id() : "");
  if (!got) return std::unexpected(mapCoreError(got.error()));
  pb::GetLoginActionResponse out;
  out.set_status(ToLoginActionStatus(got->Status));
  out.set_expires_in(static_cast<int32_t>(got->ExpiresIn));
  return out;
}

Coded<pb::AuthState> coreAdapter::ConsumeLoginAction(const Context& ctx, const pb::ConsumeLoginActionRequest* req) {
  if (Error err = c_.ConsumeLoginAction(ctx, req ? req->action_id() : "")) return std::unexpected(mapCoreError(err));
  return ToAuthState(c_.GetAuthStatus());
}

}  // namespace vn::core
