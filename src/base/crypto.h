// Hashes, HMAC, base64, random bytes and UUIDs (OpenSSL; CNG on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::base {

using Bytes = std::vector<std::uint8_t>;

Bytes Sha256(std::string_view data);
Bytes Sha1(std::string_view data);
Bytes HmacSha256(std::string_view key, std::string_view data);
Bytes HmacSha1(std::string_view key, std::string_view data);
std::string HexLower(const Bytes& b);

// A digest fed in pieces, for files too large to hold.
class Hasher {
 public:
  enum class Algorithm { kSha1, kSha256, kSha512 };
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The digest in lower-case hex; the hasher is spent afterwards.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of a file's contents in lower-case hex.
Result<std::string> FileSha256Hex(const std::string& path);

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
inline std::string Base64Encode(const Bytes& b) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Strict standard base64; anything else is an error.
Result<std::string> Base64Decode(std::string_view text);

// Cryptographically strong random bytes.
Bytes RandomBytes(size_t n);
// A version-4 UUID in its 36-character lower-case form.
std::string NewUUID();

// Equality that takes the same time wherever the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kv::base
