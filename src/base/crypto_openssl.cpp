// The hashes, HMAC and random bytes of crypto.h through OpenSSL (every system but Windows).
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace kv::base {

namespace {
Bytes digest(const EVP_MD* md, std::string_view data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}
Bytes hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}
}  // namespace

Bytes Sha256(std::string_view data) { return digest(EVP_sha256(), data); }

struct Hasher::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  const EVP_MD* md = algorithm == Algorithm::kSha1     ? EVP_sha1()
                     : algorithm == Algorithm::kSha512 ? EVP_sha512()
                                                       : EVP_sha256();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), md, nullptr) != 1) {
    throw std::runtime_error("digest: cannot start");
  }
}

Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

std::string Hasher::HexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out, &len);
  return HexLower(Bytes(out, out + len));
}

Bytes Sha1(std::string_view data) { return digest(EVP_sha1(), data); }
Bytes HmacSha256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}
Bytes HmacSha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // Without a working random source no secret can be made safely.
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

}  // namespace kv::base
