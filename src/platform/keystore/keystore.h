// Secret storage for the login tokens: the desktop keyring (the freedesktop Secret Service on the
// session bus) when one answers, otherwise an AES-256-GCM encrypted file in the state folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::keystore {

// "keystore: key not found": Get of an item that was never stored.
extern const Error ErrNotFound;
// "keystore: no credential store available"
extern const Error ErrKeystoreUnavailable;

inline constexpr char kServiceName[] = "varnel";
inline constexpr char kProbeItem[] = "__probe__";

class KeystoreIface {
 public:
  virtual ~KeystoreIface() = default;
  // Removing a missing item succeeds.
  virtual Error Delete(const std::string& name) = 0;
  virtual Result<std::string> Get(const std::string& name) = 0;
  virtual Error Set(const std::string& name, const std::string& value) = 0;
};

// The keyring when its probe answers (the probe's bus calls are bounded, so a missing or hung
// service never blocks start-up), else the file keystore of `state_dir` when "keystore.dat" is
// missing or readable, else ErrKeystoreUnavailable naming both failures.
Result<std::shared_ptr<KeystoreIface>> New(const std::string& state_dir);
// New with another bound on each bus call (tests).
Result<std::shared_ptr<KeystoreIface>> NewWithBusTimeout(const std::string& state_dir, int bus_call_timeout_ms);

// Empty for the default state folder; otherwise the lower-case hex SHA-256 of the absolute, clean
// state folder, so several state folders never share keyring items.
std::string keyPrefix(const std::string& state_dir);
// "varnel/access-token" -> "varnel/<prefix>/access-token" (unchanged with an empty prefix).
std::string scopedKey(const std::string& prefix, const std::string& name);

}  // namespace vn::keystore
