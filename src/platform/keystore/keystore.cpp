/*
 * Chooses the keystore backend and scopes item names per state folder. NewWithBusTimeout first
 * tries the Secret Service: it connects with bounded calls and looks up the probe item, where a
 * missing item still counts as working. Failing that, it builds a FileKeystore and probes it with
 * Get, accepting success or ErrNotFound. Names given to the keyring pass through scopedKey, using
 * a prefix keyPrefix derives from the state folder.
 */
#include "platform/keystore/keystore.h"

#include <openssl/sha.h>

#include "base/format.h"
#include "base/paths.h"
#include "platform/keystore/file_keystore.h"
#include "platform/keystore/secret_service.h"
#include "platform/statedir/statedir.h"

namespace vn::keystore {

const Error ErrNotFound = Error::New("keystore: key not found");
const Error ErrKeystoreUnavailable = Error::New("keystore: no credential store available");

namespace {

// Bus calls (and the connection) give up after this long, so a missing or hung keyring never
// holds up start-up; prompts the user answers are waited for without a limit.
constexpr int kBusCallTimeoutMs = 10000;

// Cleans before making the path absolute; if Abs fails, the cleaned path is used unchanged.
std::string AbsClean(const std::string& dir) {
  std::string clean = path::Clean(dir);
  auto abs = path::Abs(clean);
  return abs ? *abs : clean;
}

class OsKeystore final : public KeystoreIface {
 public:
  OsKeystore(std::unique_ptr<SecretService> ss, std::string prefix) : ss_(std::move(ss)), prefix_(std::move(prefix)) {}

  Result<std::string> Get(const std::string& name) override {
    auto secret = ss_->Lookup(kServiceName, scopedKey(prefix_, name));
    if (!secret) {
      // A missing keyring item is mapped to ErrNotFound, so callers see one sentinel from both
      // backends.
      if (Is(secret.error(), ErrItemMissing)) return Fail(ErrNotFound);
      return Fail(Errorf("keystore/os: get %q: %w", name, secret.error()));
    }
    return secret;
  }

  Error Set(const std::string& name, const std::string& value) override {
    if (Error err = ss_->Store(kServiceName, scopedKey(prefix_, name), value)) {
      return Errorf("keystore/os: set %q: %w", name, err);
    }
    return kOk;
  }

  Error Delete(const std::string& name) override {
    Error err = ss_->Remove(kServiceName, scopedKey(prefix_, name));
    if (err && !Is(err, ErrItemMissing)) return Errorf("keystore/os: delete %q: %w", name, err);
    return kOk;
  }

 private:
  std::unique_ptr<SecretService> ss_;
  std::string prefix_;
};

// The probe lookup forces a real round trip, so a bus without a working keyring fails here rather
// than at first use.
Result<std::unique_ptr<SecretService>> newOSKeystore(int bus_call_timeout_ms) {
  auto ss = SecretService::Connect(bus_call_timeout_ms);
  if (!ss) return Fail(ss.error());
  auto probe = (*ss)->Lookup(kServiceName, kProbeItem);
  if (!probe && !Is(probe.error(), ErrItemMissing)) return Fail(probe.error());
  return ss;
}

}  // namespace

std::string keyPrefix(const std::string& state_dir) {
  const std::string dir = AbsClean(state_dir);
  // Both sides are normalised, so "dir/", "dir/./x/.." and a relative spelling of the default
  // folder all yield the empty prefix.
  if (dir == AbsClean(statedir::Dir())) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(dir.data()), dir.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The prefix goes after the first slash only: "a/b/c" becomes "a/<prefix>/b/c", and a name with no
// slash gets the prefix in front.
std::string scopedKey(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  auto slash = name.find('/');
  if (slash == std::string::npos) return prefix + "/" + name;
  return name.substr(0, slash + 1) + prefix + "/" + name.substr(slash + 1);
}

Result<std::shared_ptr<KeystoreIface>> New(const std::string& state_dir) {
  return NewWithBusTimeout(state_dir, kBusCallTimeoutMs);
}

Result<std::shared_ptr<KeystoreIface>> NewWithBusTimeout(const std::string& state_dir, int bus_call_timeout_ms) {
  const std::string prefix = keyPrefix(state_dir);
  auto os = newOSKeystore(bus_call_timeout_ms);
  if (os) return std::shared_ptr<KeystoreIface>(std::make_shared<OsKeystore>(std::move(*os), prefix));
  Error os_err = Errorf("secret service unavailable: %w", os.error());

  // Reads "keystore.dat" only; no file is made until the first Set.
  auto file = std::make_shared<FileKeystore>(state_dir);
  auto probe = file->Get(kProbeItem);
  // Only a probe that succeeds or reports exactly ErrNotFound accepts the file store. A read or
  // parse failure of keystore.dat makes New fail with both causes.
  if (probe || probe.error().SameAs(ErrNotFound)) return std::shared_ptr<KeystoreIface>(file);
  return Fail(Errorf("%w: os keystore: %v; file keystore: %v", ErrKeystoreUnavailable, os_err, probe.error()));
}

}  // namespace vn::keystore
