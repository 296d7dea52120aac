// For the benchmark clients (vn-transfer-bench, vn-restore-bench): a backend client signed in to a
// running vn-fake-backend with its built-in account.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fakebackend/fake_backend.h"
#include "restapi/restapi.h"

namespace vn::fakebackend {

// Signs in with the account's password; every later request carries the access token it got.
inline Result<std::shared_ptr<restapi::ClientIface>> SignedInClient(const std::string& base,
                                                                     std::string_view process_name) {
  auto client = restapi::NewGeneratedClient(base, process_name, "0");
  if (!client) return client;
  const Options account;
  auto tokens = (*client)->Login(Background(), {account.email, account.password});
  if (!tokens) return Fail(tokens.error());
  std::string access = tokens->AccessToken;
  (*client)->SetTokenHook([access] { return access; });
  return client;
}

}  // namespace vn::fakebackend
