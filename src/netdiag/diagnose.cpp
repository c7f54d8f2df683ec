#include "netdiag/diagnose.h"

#include <array>
#include <boost/asio.hpp>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace kv::netdiag {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One dial on the shared I/O context; it finishes exactly once.
struct Dial {
  Dial(asio::io_context& io) : resolver(io), socket(io), timer(io) {}

  void Start(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
    timer.expires_at(deadline);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Finish(kNoResponse);
    });
    resolver.async_resolve(
        host, std::to_string(port),
        [this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
          if (done) return;
          if (ec) {
            Finish(OutcomeOfError(ec.message()));
            return;
          }
          asio::async_connect(socket, results,
                              [this](const boost::system::error_code& ec, const tcp::endpoint&) {
                                if (done) return;
                                Finish(ec ? OutcomeOfError(ec.message()) : kReachable);
                              });
        });
  }

  void Finish(std::string_view result) {
    if (done) return;
    done = true;
    outcome = std::string(result);
    boost::system::error_code ignored;
    timer.cancel();
    resolver.cancel();
    socket.close(ignored);
  }

  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool done = false;
  std::string outcome;
};

bool isDecimalByte(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

}  // namespace

std::string_view OutcomeOfError(std::string_view error_text) {
  std::string e = base::ToLower(error_text);
  if (e.find("refused") != std::string::npos) return kRefused;
  for (std::string_view w :
       {"timeout", "timed out", "deadline exceeded", "unreachable", "did not properly respond"}) {
    if (e.find(w) != std::string::npos) return kNoResponse;
  }
  return kDialError;
}

std::string Verdict(std::string_view control, std::string_view internet,
                    std::string_view reference) {
  if (control == kReachable) return "connection works now";
  if (internet != kReachable) return "no internet connection";
  if (control == kRefused) return "node is not accepting connections";
  if (control == kNoResponse) {
    return reference == kReachable || reference == kRefused ? "tunnel port is being blocked"
                                                            : "this network is blocking our node";
  }
  return "inconclusive";
}

Diagnosis Run(const Context& ctx, const std::string& host, int port,
              const DiagnosisTargets& targets) {
  asio::io_context io;
  auto now = std::chrono::steady_clock::now();
  auto limitOf = [&](std::chrono::milliseconds limit) {
    auto d = now + limit;
    if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
    return d;
  };
  // Brackets some callers put around an IPv6 host are not part of the address.
  std::string node = host;
  if (node.size() > 2 && node.front() == '[' && node.back() == ']') {
    node = node.substr(1, node.size() - 2);
  }

  std::array<std::unique_ptr<Dial>, 3> dials;
  for (auto& d : dials) d = std::make_unique<Dial>(io);
  dials[0]->Start(node, port, limitOf(targets.node_limit));
  dials[1]->Start(node, targets.reference_port, limitOf(targets.node_limit));
  dials[2]->Start(targets.internet_host, targets.internet_port, limitOf(targets.internet_limit));

  // A cancelled context ends every dial still under way, as a dial error. The callback may run
  // on another thread at any time, so it reaches the I/O context only through a guard.
  struct Guard {
    std::mutex mu;
    asio::io_context* io;
  };
  auto guard = std::make_shared<Guard>();
  guard->io = &io;
  auto cancel_id = ctx.OnCancel([guard, &dials] {
    std::lock_guard lk(guard->mu);
    if (!guard->io) return;
    asio::post(*guard->io, [&dials] {
      for (auto& d : dials) d->Finish(OutcomeOfError("operation was canceled"));
    });
  });
  io.run();
  ctx.RemoveOnCancel(cancel_id);
  {
    std::lock_guard lk(guard->mu);
    guard->io = nullptr;
  }

  Diagnosis out;
  out.host = host;
  out.port = port;
  out.control = dials[0]->outcome;
  out.reference = dials[1]->outcome;
  out.internet = dials[2]->outcome;
  out.verdict = Verdict(out.control, out.internet, out.reference);
  return out;
}

std::string MaskHost(std::string_view host) {
  if (base::TrimSpace(host).empty()) return "unknown";
  auto parts = base::Split(host, '.');
  if (parts.size() == 4) {
    bool ipv4 = true;
    for (const auto& p : parts) ipv4 = ipv4 && isDecimalByte(p);
    if (ipv4) return parts[0] + ".***.***." + parts[3];
  }
  if (host.size() > 8) {
    return std::string(host.substr(0, 3)) + "***" + std::string(host.substr(host.size() - 3));
  }
  return "***";
}

}  // namespace kv::netdiag
