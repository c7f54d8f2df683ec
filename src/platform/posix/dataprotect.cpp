// Stand-in for per-user data protection: AES-256-GCM under a random key that only this user
// can read (0600 in the configuration folder). Blob: version byte, 12-byte nonce, ciphertext,
// 16-byte tag.
#include "platform/dataprotect.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace kv::platform {

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

Result<std::string> keyPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return (std::filesystem::path(*dir) / ".user-key").string();
}

Result<std::string> readKey(const std::string& path) {
  auto key = ReadFile(path);
  if (key && key->size() != kKeyLen) return Fail("protection key " + path + " is damaged");
  return key;
}

// Reads the user's key, making it on first use. Threads and processes racing to make it agree
// on one: each writes its candidate under a name of its own and publishes it with link(), which
// never replaces an existing file; whoever loses reads the winner's. Either way the key returned
// is the one the file holds.
Result<std::string> userKey() {
  auto path = keyPath();
  if (!path) return path;
  auto existing = readKey(*path);
  if (existing || !Is(existing.error(), ErrNotFound)) return existing;

  auto dir = std::filesystem::path(*path).parent_path().string();
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  auto key = base::RandomBytes(kKeyLen);
  std::string candidate = dir + "/.user-key-" + base::HexLower(base::RandomBytes(8)) + ".new";
  if (auto st =
          AtomicWrite(candidate, std::string(key.begin(), key.end()), {.sync = true, .mode = 0600});
      !st) {
    return Fail(st.error());
  }
  int rc = ::link(candidate.c_str(), path->c_str());
  int err = errno;
  ::unlink(candidate.c_str());
  if (rc != 0 && err != EEXIST) return Fail(Error::FromErrno("publish protection key", err));
  return readKey(*path);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u8(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> ProtectData(std::string_view plain) {
  auto key = userKey();
  if (!key) return key;
  auto nonce = base::RandomBytes(kNonceLen);
  std::string out(1 + kNonceLen + plain.size() + kTagLen, '\0');
  out[0] = static_cast<char>(kVersion);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceLen);
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u8(*key), nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), ct, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) != 1) {
    return Fail("protect data: encryption failed");
  }
  return out;
}

Result<std::string> UnprotectData(std::string_view blob) {
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kVersion) {
    return Fail("unprotect data: not a protected blob");
  }
  auto key = userKey();
  if (!key) return key;
  auto nonce = blob.substr(1, kNonceLen);
  auto body = blob.substr(1 + kNonceLen, blob.size() - 1 - kNonceLen - kTagLen);
  std::string tag(blob.substr(blob.size() - kTagLen));
  std::string out(body.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u8(*key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(c.get(), pt, &len, u8(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), pt + len, &len) != 1) {
    return Fail("unprotect data: the data was not protected for this user or was altered");
  }
  return out;
}

}  // namespace kv::platform
