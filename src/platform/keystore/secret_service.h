// A small client of the freedesktop Secret Service ("org.freedesktop.secrets" on the session
// bus), doing exactly what the keyring items of this program need.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vn::keystore {

// Internal: the item does not exist (callers decide what a missing item means).
extern const Error ErrItemMissing;

class SecretService {
 public:
  // Connects to the session bus. Every bus call, the connection included, is bounded by
  // `call_timeout_ms`; only waiting for an unlock or confirmation prompt that the desktop shows is
  // not, and that wait ends when the service leaves the bus.
  static Result<std::unique_ptr<SecretService>> Connect(int call_timeout_ms);
  ~SecretService();

  // The secret of the item with attributes username=`user`, service=`service`; ErrItemMissing
  // when there is none.
  Result<std::string> Lookup(const std::string& service, const std::string& user);
  // Creates (or replaces) the item with the label "Password for '<user>' on '<service>'".
  Error Store(const std::string& service, const std::string& user, const std::string& secret);
  // Deletes the item; ErrItemMissing when there is none.
  Error Remove(const std::string& service, const std::string& user);

 private:
  explicit SecretService(GDBusConnection* conn, int call_timeout_ms) : conn_(conn), timeout_ms_(call_timeout_ms) {}
  struct Impl;

  GDBusConnection* conn_;
  int timeout_ms_;
};

}  // namespace vn::keystore
