// The encrypted-file keystore: "keystore.key" holds 32 random bytes (the AES-256 key) and
// "keystore.dat" a compact JSON object from item name to Base64(nonce || ciphertext || tag).
// Both files are written atomically with mode 0600. A key is made only when storing: reading
// never replaces an existing key file.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "platform/keystore/keystore.h"

namespace vn::keystore {

class FileKeystore final : public KeystoreIface {
 public:
  explicit FileKeystore(std::string state_dir) : stateDir(std::move(state_dir)) {}

  Error Delete(const std::string& name) override;
  Result<std::string> Get(const std::string& name) override;
  Error Set(const std::string& name, const std::string& value) override;

 private:
  Result<std::string> loadKey() const;
  Result<std::string> loadOrCreateKey() const;
  Result<std::map<std::string, std::string>> loadData() const;
  Error saveData(const std::map<std::string, std::string>& data) const;

  std::string stateDir;
};

// AES-256-GCM with a random 12-byte nonce and no additional data, in standard padded Base64.
Result<std::string> encryptGCM(const std::string& key, const std::string& plaintext);
Result<std::string> decryptGCM(const std::string& key, const std::string& encoded);

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vn::keystore
