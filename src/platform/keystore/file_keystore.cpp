/*
 * Implements the file-backed keystore and its AES-256-GCM and Base64 helpers. Set loads or creates
 * the 32-byte key and seals the value under a fresh random nonce. It then reads the whole JSON
 * map, replaces one entry and rewrites the file. Get reads the map first and loads the key only
 * when the name is present, and Delete rewrites the map without the name. Every call re-reads both
 * files, so the object holds nothing but the folder path.
 */
#include "platform/keystore/file_keystore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"

namespace vn::keystore {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Frees the cipher context on every return path, including each early failure.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The string is sized first so RAND_bytes writes straight into its buffer; any failure of the
// random source becomes an error.
Error RandomBytes(std::string* out, size_t n) {
  out->assign(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out->data()), static_cast<int>(n)) != 1) {
    return Error::New("crypto/rand: random source failed");
  }
  return kOk;
}

// Shared so that a body too short to hold a tag and a failed tag check report the same cause.
const Error ErrAuth = Error::New("cipher: message authentication failed");

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Packs each 3 bytes into 24 bits and emits four 6-bit alphabet indices. A tail of 1 or 2 bytes is
// padded with '='. For "fo", v = 0x666F00 gives indices 25, 38 and 60, producing "Zm8=".
std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Input must come in 4-character groups; otherwise the error points at the start of the incomplete
// group, e.g. "Zg=" fails at byte 0. '=' is accepted only in the last group, at position 2 (when
// position 3 is also '=') or 3. Each pad still shifts v so the data bits stay aligned, and pad
// drops the matching output bytes.
Result<std::string> Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte %d", at)); };
  if (text.size() % 4 != 0) return illegal(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; j++) {
      char c = text[i + j];
      // NUL is tested apart because strchr would match the alphabet's terminator and yield index
      // 64.
      const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        pad++;
        v <<= 6;
        continue;
      }
      if (p == nullptr || pad > 0) return illegal(i + j);
      v = (v << 6) | uint32_t(p - kAlphabet);
    }
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

// Output is nonce, ciphertext and tag, sized up front. GCM ciphertext is as long as the plaintext,
// so the tag is written at dst plus the plaintext size: "secret" gives 12 + 6 + 16 = 34 bytes, or
// 48 Base64 characters.
Result<std::string> encryptGCM(const std::string& key, const std::string& plaintext) {
  std::string nonce;
  if (Error err = RandomBytes(&nonce, kNonceSize)) return Fail(Errorf("generate nonce: %w", err));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = nonce;
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0;
  // The cipher is chosen first and the nonce length set before key and nonce are supplied in a
  // second init.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), dst + plaintext.size()) != 1) {
    return Fail(Error::New("cipher: encryption failed"));
  }
  return Base64Encode(out);
}

// Fewer than 12 raw bytes is "ciphertext too short", while 12 to 27 bytes is ErrAuth. The expected
// tag is set before Final, which rejects a wrong key or altered data, and every such failure is
// reported as ErrAuth.
Result<std::string> decryptGCM(const std::string& key, const std::string& encoded) {
  auto raw = Base64Decode(encoded);
  if (!raw) return Fail(Errorf("base64 decode: %w", raw.error()));
  if (raw->size() < kNonceSize) return Fail(Error::New("ciphertext too short"));
  if (raw->size() < kNonceSize + kTagSize) return Fail(Errorf("decrypt: %w", ErrAuth));
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t ct_len = raw->size() - kNonceSize - kTagSize;
  std::string plain(ct_len, '\0');
  std::string tag = raw->substr(kNonceSize + ct_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, bytes + kNonceSize, int(ct_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1) {
    return Fail(Errorf("decrypt: %w", ErrAuth));
  }
  return plain;
}

// A read never makes a key: replacing an existing key file would make every stored value
// unreadable, and a missing key means nothing stored can be decrypted anyway.
Result<std::string> FileKeystore::loadKey() const {
  const std::string path = path::Join(stateDir, "keystore.key");
  auto key = ReadFile(path);
  if (!key) return Fail(Errorf("read key file: %w", key.error()));
  // A key of the wrong length is an error here; only loadOrCreateKey replaces it.
  if (key->size() != kKeySize) return Fail(Errorf("key file %q holds %d bytes, want %d", path, key->size(), kKeySize));
  return key;
}

// A 32-byte key is returned as is. A missing file or a key of the wrong length gets a fresh random
// key, written atomically with mode 0600. Any other read error is returned, and values sealed
// under a replaced key no longer decrypt.
Result<std::string> FileKeystore::loadOrCreateKey() const {
  const std::string path = path::Join(stateDir, "keystore.key");
  auto key = ReadFile(path);
  if (key && key->size() == kKeySize) return key;
  if (!key && !Is(key.error(), ENOENT)) return Fail(Errorf("read key file: %w", key.error()));
  std::string fresh;
  if (Error err = RandomBytes(&fresh, kKeySize)) return Fail(Errorf("generate key: %w", err));
  if (Error err = MkdirAll(stateDir, 0700)) return Fail(Errorf("create state dir: %w", err));
  if (Error err = AtomicWriteFile(path, fresh, 0600)) return Fail(Errorf("write key file: %w", err));
  return fresh;
}

// A missing file or a JSON null gives an empty map. A non-object document, or any value that is
// not a string, fails the whole load, naming the field.
Result<std::map<std::string, std::string>> FileKeystore::loadData() const {
  std::map<std::string, std::string> data;
  auto text = ReadFile(path::Join(stateDir, "keystore.dat"));
  if (!text) {
    if (Is(text.error(), ENOENT)) return data;
    return Fail(Errorf("read data file: %w", text.error()));
  }
  auto doc = ParseJson(*text);
  if (!doc) return Fail(Errorf("parse data file: %w", doc.error()));
  if (doc->is_null()) return data;
  if (!doc->is_object()) return Fail(Errorf("parse data file: %w", Error::Wrap("json: expected object", {ErrJsonType})));
  for (const auto& [name, value] : doc->items()) {
    auto s = JsonString(value, Sprintf("field %q", name));
    if (!s) return Fail(Errorf("parse data file: %w", s.error()));
    data[name] = std::move(*s);
  }
  return data;
}

Error FileKeystore::saveData(const std::map<std::string, std::string>& data) const {
  JsonWriter w;
  w.Object(data, [](JsonWriter& jw, const std::string& v) { jw.String(v); });
  auto encoded = w.Finish();
  if (!encoded) return Errorf("marshal data: %w", encoded.error());
  if (Error err = MkdirAll(stateDir, 0700)) return Errorf("create state dir: %w", err);
  return AtomicWriteFile(path::Join(stateDir, "keystore.dat"), *encoded, 0600);
}

// The map is consulted first, so an absent name gives ErrNotFound without touching the key file. A
// missing key file then is an error, never a new key.
Result<std::string> FileKeystore::Get(const std::string& name) {
  auto data = loadData();
  if (!data) return Fail(Errorf("keystore/file: load: %w", data.error()));
  auto it = data->find(name);
  if (it == data->end()) return Fail(ErrNotFound);
  auto key = loadKey();
  if (!key) return Fail(Errorf("keystore/file: load key: %w", key.error()));
  auto plain = decryptGCM(*key, it->second);
  if (!plain) return Fail(Errorf("keystore/file: decrypt %q: %w", name, plain.error()));
  return plain;
}

// The key is settled before the data is read, so a missing or short key file is created or
// replaced before the map is rewritten.
Error FileKeystore::Set(const std::string& name, const std::string& value) {
  auto key = loadOrCreateKey();
  if (!key) return Errorf("keystore/file: load key: %w", key.error());
  auto sealed = encryptGCM(*key, value);
  if (!sealed) return Errorf("keystore/file: encrypt %q: %w", name, sealed.error());
  auto data = loadData();
  if (!data) return Errorf("keystore/file: load data: %w", data.error());
  (*data)[name] = std::move(*sealed);
  return saveData(*data);
}

// Erasing an absent name changes nothing, but the map is still rewritten, creating the folder and
// data file if they did not exist.
Error FileKeystore::Delete(const std::string& name) {
  auto data = loadData();
  if (!data) return Errorf("keystore/file: load: %w", data.error());
  data->erase(name);
  return saveData(*data);
}

}  // namespace vn::keystore
