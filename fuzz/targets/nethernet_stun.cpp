// Datagrams at the NetherNet UDP router: the STUN shape check, the ufrag a Binding request
// names, and the integrity check. With the first byte odd the target signs the message
// itself, so that the check's acceptance path is reached too.
#include <string>

#include "base/crypto.h"
#include "fuzz.h"
#include "tunnel/nethernet/stun.h"

KV_FUZZ_TOKENS(std::string("\0\x01", 2), std::string("\x21\x12\xa4\x42", 4),
               std::string("\0\x06", 2), std::string("\0\x08\0\x14", 4),
               std::string("\x80\x28\0\x04", 4), "SRVR:PLYR", "SRVR", ":", std::string(20, '\0'))

namespace nn = kv::tunnel::nethernet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  bool sign = in.Byte() & 1;
  std::string msg(in.Rest());
  nn::NetherNetBinding binding;
  binding.server_ufrag = "SRVR";
  binding.client_ufrag = "PLYR";
  binding.password = "abcdefghijklmnopqrstuvwx";
  if (sign && msg.size() >= 20) {
    // Length field covering the integrity attribute, then the HMAC over the message so far.
    std::size_t len = msg.size() - 20 + 24;
    msg[2] = static_cast<char>(len >> 8);
    msg[3] = static_cast<char>(len & 0xff);
    auto mac = kv::base::HmacSha1(binding.password, msg);
    msg += std::string("\0\x08\0\x14", 4) + std::string(mac.begin(), mac.end());
  }
  (void)nn::StunShaped(msg);
  std::string ufrag = nn::NetherNetServerUfrag(msg);
  if (ufrag.find(':') != std::string::npos) kv::fuzz::Fail("ufrag holds a colon");
  bool ok = nn::AuthenticateNetherNetSTUN(msg, binding);
  if (ok && !nn::StunShaped(msg)) kv::fuzz::Fail("accepted a datagram that is not STUN-shaped");
  if (ok && ufrag != binding.server_ufrag) kv::fuzz::Fail("accepted another ufrag");
  return 0;
}
