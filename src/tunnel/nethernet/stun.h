// The STUN checks of the NetherNet UDP router: which datagrams look like STUN, which server
// ufrag a Binding request names, and whether it proves the negotiation's ICE password.
#pragma once

#include <string>
#include <string_view>

#include "tunnel/nethernet/sdp.h"

namespace kv::tunnel::nethernet {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunUsername = 0x0006;
inline constexpr std::uint16_t kStunMessageIntegrity = 0x0008;

// At least a STUN header with its two zero bits and the magic cookie.
bool StunShaped(std::string_view datagram);

// The server ufrag (the part of USERNAME before its first colon) that a well-formed Binding
// request names; empty otherwise.
std::string NetherNetServerUfrag(std::string_view datagram);

// A Binding request for exactly this binding whose MESSAGE-INTEGRITY is the HMAC-SHA1 of the
// message under the binding's password (compared in constant time).
bool AuthenticateNetherNetSTUN(std::string_view datagram, const NetherNetBinding& binding);

}  // namespace kv::tunnel::nethernet
