// The SDP rules of a NetherNet negotiation: reading an attribute, rewriting an offer or answer
// around one host candidate, and checking BDS's answer for its ICE credentials and internal UDP
// address. Pure functions; every failure is a plain error with a fixed text.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::tunnel::nethernet {

// The ICE facts of one negotiation.
struct NetherNetBinding {
  std::string server_ufrag;               // BDS's ice-ufrag from the answer, 4 to 256 bytes
  std::string client_ufrag;               // the player's ice-ufrag from the offer, 4 to 256 bytes
  std::string password;                   // BDS's ice-pwd, 22 to 256 bytes: the STUN integrity key
  boost::asio::ip::udp::endpoint target;  // BDS's internal UDP address
};

// The value of the first "a=<name>:" line, at session or media level.
Result<std::string> NetherNetAttribute(std::string_view sdp, std::string_view name);

// The document with one candidate, connection address and media port: the endpoint's. Lines
// end in CR LF afterwards.
Result<std::string> RewriteNetherNetOffer(std::string_view sdp,
                                          const std::optional<boost::asio::ip::udp::endpoint>& ep);

struct RewrittenAnswer {
  std::string answer;
  NetherNetBinding binding;
};

// Checks BDS's answer to `offer` (as the player sent it), picks BDS's one usable host
// candidate and rewrites the answer around `public_ep`. `local_ips` (texts of this PC's
// addresses) widens the choice only when `backend_ip` is a loopback address.
Result<RewrittenAnswer> RewriteNetherNet(std::string_view offer, std::string_view answer,
                                         const boost::asio::ip::address& backend_ip,
                                         const boost::asio::ip::udp::endpoint& public_ep,
                                         const std::set<std::string>& local_ips);

// The single candidate line a rewritten document carries.
std::string NetherNetCandidateLine(const boost::asio::ip::udp::endpoint& ep);

}  // namespace kv::tunnel::nethernet
