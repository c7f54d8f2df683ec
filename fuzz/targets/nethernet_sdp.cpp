// A player's SDP offer and BDS's answer, rewritten around one host candidate. Whatever comes
// in, a rewritten document carries exactly one candidate line, the public endpoint's.
#include <string>

#include "base/strings.h"
#include "fuzz.h"
#include "tunnel/nethernet/sdp.h"

KV_FUZZ_TOKENS("a=candidate:", " typ host", " typ srflx",
               "a=ice-ufrag:", "a=ice-pwd:", "m=application ", "c=IN IP4 ", "c=IN IP6 ",
               "127.0.0.1", "::1", "192.168.1.20", " UDP ", " udp ", " tcp ", "a=end-of-candidates",
               "a=remote-candidates:", "\r\n", "\n", "v=0\n", "a=mid:0\n", " raddr ", " rport ",
               "fe80::1%eth0", "0.0.0.0", "abcdefghijklmnopqrstuvwx", "\xc3\xa9", "\xed\xa0\x80",
               "\xf4\x90\x80\x80")

namespace ip = boost::asio::ip;
namespace nn = kv::tunnel::nethernet;

namespace {

// Candidate lines of a rewritten document (its lines end in CR LF).
std::size_t candidates(std::string_view doc) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < doc.size();) {
    auto end = doc.find('\n', at);
    if (end == std::string_view::npos) end = doc.size();
    if (doc.substr(at, end - at).starts_with("a=candidate:")) ++n;
    at = end + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::uint8_t mode = in.Byte();
  std::string_view offer = in.Until(kv::fuzz::kSplit);
  std::string_view answer = in.Rest();

  (void)nn::NetherNetAttribute(offer, "ice-ufrag");
  (void)kv::base::IsValidUTF8(offer);
  const ip::udp::endpoint pub(
      mode & 1 ? ip::make_address("2001:db8::7") : ip::make_address("203.0.113.7"), 19132);
  auto rewritten = nn::RewriteNetherNetOffer(offer, pub);
  if (rewritten && candidates(*rewritten) != 1) kv::fuzz::Fail("offer with other candidates");
  (void)nn::RewriteNetherNetOffer(offer, std::nullopt);

  const ip::address backend =
      mode & 2 ? ip::make_address("127.0.0.1") : ip::make_address("192.168.1.20");
  std::set<std::string> locals = {"192.168.1.20", "10.0.0.5", "::1"};
  auto both = nn::RewriteNetherNet(offer, answer, backend, pub, locals);
  if (both) {
    if (candidates(both->answer) != 1) kv::fuzz::Fail("answer with other candidates");
    const auto& b = both->binding;
    if (b.password.size() < 22 || b.password.size() > 256 || b.server_ufrag.size() < 4 ||
        b.server_ufrag.size() > 256 || b.client_ufrag.size() < 4 || b.client_ufrag.size() > 256) {
      kv::fuzz::Fail("ICE credentials outside their bounds accepted");
    }
  }
  return 0;
}
