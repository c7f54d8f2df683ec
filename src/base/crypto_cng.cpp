// The hashes, HMAC and random bytes of crypto.h through Windows' own CNG (BCrypt).
#include "base/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace kv::base {

namespace {

enum Kind { kSha1, kSha256, kSha512, kHmacSha1, kHmacSha256, kKinds };

// One algorithm provider per kind for the whole run: opening one is the costly part.
BCRYPT_ALG_HANDLE provider(Kind kind) {
  static BCRYPT_ALG_HANDLE handles[kKinds] = {};
  static std::once_flag once[kKinds];
  std::call_once(once[kind], [kind] {
    static const LPCWSTR names[kKinds] = {BCRYPT_SHA1_ALGORITHM, BCRYPT_SHA256_ALGORITHM,
                                          BCRYPT_SHA512_ALGORITHM, BCRYPT_SHA1_ALGORITHM,
                                          BCRYPT_SHA256_ALGORITHM};
    bool hmac = kind == kHmacSha1 || kind == kHmacSha256;
    if (BCryptOpenAlgorithmProvider(&handles[kind], names[kind], nullptr,
                                    hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) < 0) {
      handles[kind] = nullptr;
    }
  });
  if (!handles[kind]) throw std::runtime_error("digest: cannot open the algorithm provider");
  return handles[kind];
}

ULONG digestLength(BCRYPT_ALG_HANDLE alg) {
  DWORD len = 0;
  ULONG got = 0;
  BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof len, &got, 0);
  return len;
}

Bytes run(Kind kind, std::string_view key, std::string_view data) {
  bool hmac = kind == kHmacSha1 || kind == kHmacSha256;
  BCRYPT_ALG_HANDLE alg = provider(kind);
  BCRYPT_HASH_HANDLE h = nullptr;
  auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (BCryptCreateHash(alg, &h, nullptr, 0, hmac ? k : nullptr,
                       hmac ? static_cast<ULONG>(key.size()) : 0, 0) < 0) {
    throw std::runtime_error("digest: cannot start");
  }
  Bytes out(digestLength(alg));
  BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                 static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(h);
  return out;
}

}  // namespace

Bytes Sha256(std::string_view data) { return run(kSha256, {}, data); }
Bytes Sha1(std::string_view data) { return run(kSha1, {}, data); }
Bytes HmacSha256(std::string_view key, std::string_view data) {
  return run(kHmacSha256, key, data);
}
Bytes HmacSha1(std::string_view key, std::string_view data) {
  return run(kHmacSha1, key, data);
}

struct Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG length = 0;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  Kind kind = algorithm == Algorithm::kSha1     ? kSha1
              : algorithm == Algorithm::kSha512 ? kSha512
                                                : kSha256;
  BCRYPT_ALG_HANDLE alg = provider(kind);
  state_->length = digestLength(alg);
  if (BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
    throw std::runtime_error("digest: cannot start");
  }
}

Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  // BCrypt takes at most 4 GiB at a time.
  while (!data.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::string Hasher::HexDigest() {
  Bytes out(state_->length);
  BCryptFinishHash(state_->hash, out.data(), state_->length, 0);
  return HexLower(out);
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    // Without a working random source no secret can be made safely.
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

}  // namespace kv::base
