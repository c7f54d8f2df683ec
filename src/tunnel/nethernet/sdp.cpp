#include "tunnel/nethernet/sdp.h"

#include <fmt/format.h>

#include <vector>

#include "base/strings.h"
#include "net/ip.h"
#include "tunnel/nethernet/ip.h"

namespace kv::tunnel::nethernet {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kSdpMissingAttribute = "missing NetherNet negotiation attribute";

// Lines split at LF, the last one kept even when empty (a trailing LF gives an empty last
// line, which every caller skips or ignores).
std::vector<std::string_view> sdpLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view dropOneCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool sdpSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blank-separated fields; runs of blanks count as one.
std::vector<std::string_view> sdpFields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && sdpSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !sdpSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<unsigned> sdpPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

Result<std::string> NetherNetAttribute(std::string_view sdp, std::string_view name) {
  std::string prefix = fmt::format("a={}:", name);
  for (std::string_view line : sdpLines(sdp)) {
    if (line.starts_with(prefix)) return std::string(dropOneCR(line.substr(prefix.size())));
  }
  return Fail(std::string(kSdpMissingAttribute));
}

std::string NetherNetCandidateLine(const ip::udp::endpoint& ep) {
  return fmt::format("a=candidate:farwire 1 UDP 2130706431 {} {} typ host", IPText(ep.address()),
                     ep.port());
}

Result<std::string> RewriteNetherNetOffer(std::string_view sdp,
                                          const std::optional<ip::udp::endpoint>& ep) {
  if (!ep || ep->port() == 0 || !base::IsValidUTF8(sdp))
    return Fail("invalid NetherNet SDP endpoint");
  auto lines = sdpLines(sdp);
  int media = 0;
  for (std::string_view line : lines) {
    if (!line.starts_with("m=")) continue;
    if (!line.starts_with("m=application ") || ++media > 1) {
      return Fail("only one NetherNet data-channel media section is supported");
    }
  }
  if (media == 0) return Fail("missing NetherNet data-channel media section");

  const std::string candidate = NetherNetCandidateLine(*ep);
  const std::string connection =
      fmt::format("c=IN IP{} {}", IsIPv4(ep->address()) ? '4' : '6', IPText(ep->address()));
  std::string out;
  out.reserve(sdp.size() + candidate.size() + 64);
  bool wrote_candidate = false;
  auto put = [&out](std::string_view line) {
    out.append(line);
    out.append("\r\n");
  };
  for (std::string_view raw : lines) {
    std::string_view line = dropOneCR(raw);
    if (line.empty()) continue;
    if (line.starts_with("a=candidate:")) {
      if (!wrote_candidate) put(candidate);
      wrote_candidate = true;
    } else if (line.starts_with("a=remote-candidates:")) {
      continue;
    } else if (line == "a=end-of-candidates") {
      if (!wrote_candidate) put(candidate);
      wrote_candidate = true;
      put(line);
    } else if (line.starts_with("c=IN IP")) {
      put(connection);
    } else if (line.starts_with("m=application ")) {
      auto parts = base::Split(line, ' ');
      if (parts.size() < 3) return Fail("malformed NetherNet media section");
      parts[1] = std::to_string(ep->port());
      put(base::Join(parts, " "));
    } else {
      put(line);
    }
  }
  if (!wrote_candidate) put(candidate);
  return out;
}

Result<RewrittenAnswer> RewriteNetherNet(std::string_view offer, std::string_view answer,
                                         const ip::address& backend_ip,
                                         const ip::udp::endpoint& public_ep,
                                         const std::set<std::string>& local_ips) {
  RewrittenAnswer r;
  auto server_ufrag = NetherNetAttribute(answer, "ice-ufrag");
  if (!server_ufrag) return Fail(server_ufrag.error());
  auto client_ufrag = NetherNetAttribute(offer, "ice-ufrag");
  if (!client_ufrag) return Fail(client_ufrag.error());
  auto password = NetherNetAttribute(answer, "ice-pwd");
  if (!password) return Fail(password.error());
  auto ufrag_ok = [](const std::string& u) { return u.size() >= 4 && u.size() <= 256; };
  if (!ufrag_ok(*server_ufrag) || !ufrag_ok(*client_ufrag) || password->size() < 22 ||
      password->size() > 256) {
    return Fail("invalid NetherNet ICE credentials");
  }

  const bool backend_v4 = IsIPv4(backend_ip);
  const bool backend_loopback = IsLoopbackIP(backend_ip);
  std::optional<ip::udp::endpoint> target;
  for (std::string_view line : sdpLines(answer)) {
    if (!line.starts_with("a=candidate:")) continue;
    auto f = sdpFields(line);
    if (f.size() < 8 || f[1] != "1" || !base::EqualFold(f[2], "udp") || f[6] != "typ" ||
        f[7] != "host") {
      continue;
    }
    auto addr = ParseIP(f[4]);
    auto port = sdpPort(f[5]);
    if (!addr || !port) continue;
    if (IsIPv4(*addr) != backend_v4) continue;
    bool at_backend = SameIP(*addr, backend_ip);
    if (!at_backend && !(backend_loopback && local_ips.contains(IPText(*addr)))) continue;
    ip::udp::endpoint ep(net::Unmapped(*addr), static_cast<unsigned short>(*port));
    if (!target) {
      target = ep;
      continue;
    }
    if (ep.port() != target->port()) return Fail("multiple internal UDP ports are not supported");
    if (at_backend) target = ep;
  }
  if (!target)
    return Fail("no usable BDS host candidate; remove external server-udp-ports mappings");

  auto rewritten = RewriteNetherNetOffer(answer, public_ep);
  if (!rewritten) return Fail(rewritten.error());
  r.answer = std::move(*rewritten);
  r.binding = NetherNetBinding{.server_ufrag = std::move(*server_ufrag),
                               .client_ufrag = std::move(*client_ufrag),
                               .password = std::move(*password),
                               .target = *target};
  return r;
}

}  // namespace kv::tunnel::nethernet
