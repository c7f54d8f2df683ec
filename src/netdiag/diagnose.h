// Why a Farwire tunnel's control link cannot be opened: dials the tunnel node and a public
// reference address at the same time and names the likely cause.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kv::netdiag {

// Outcomes of one TCP dial.
inline constexpr std::string_view kReachable = "reachable";
inline constexpr std::string_view kRefused = "refused (node reachable)";
inline constexpr std::string_view kNoResponse = "no response";
inline constexpr std::string_view kDialError = "error";

struct Diagnosis {
  std::string verdict;
  std::string host;       // as passed in
  int port = 0;           // as passed in
  std::string control;    // the node's control port
  std::string reference;  // the node's port 443
  std::string internet;   // a well-known public address
};

// What the diagnosis dials besides the control port.
struct DiagnosisTargets {
  std::string internet_host = "1.1.1.1";
  int internet_port = 443;
  int reference_port = 443;
  std::chrono::milliseconds node_limit{5'000};
  std::chrono::milliseconds internet_limit{4'000};
};

// Dials the three targets at once and returns after all three finished (at most the longest
// limit, earlier when `ctx` ends).
Diagnosis Run(const Context& ctx, const std::string& host, int port,
              const DiagnosisTargets& targets = {});

// The outcome a failed dial's error text stands for.
std::string_view OutcomeOfError(std::string_view error_text);
// The verdict for three outcomes.
std::string Verdict(std::string_view control, std::string_view internet,
                    std::string_view reference);

// A host text that is safe to show and log: "1.***.***.4" for a dotted IPv4 address, the first
// and last three bytes of a longer name, "***" for a short one, "unknown" for a blank one.
std::string MaskHost(std::string_view host);

}  // namespace kv::netdiag
