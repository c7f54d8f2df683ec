// devnode: a local stand-in for a Farwire tunnel node, for trying Kestrova's tunnels offline.
// It is the fake tunnel node of the tests as a program: agents dial its control port, and each
// tunnel it knows gets a public TCP and UDP port on the same host that reach the agent's local
// server through the tunnel.
//
//   devnode [--host H] [--control-port N] [--tunnel ID[=PORT]]...
//
// Each --tunnel opens that tunnel's public ports at once: PORT for both, or else one free port
// number for both, as a node publishes a tunnel's TCP and UDP at one port.
// Any other tunnel gets its public ports when an agent first dials it: at the remote port its
// handshake asks for (the port the stand-in cloud assigned), else at any free port.
// Prints "NODE_CONTROL=host:port" and "TUNNEL_<n>_PORT=port" lines (n counts the --tunnel
// options from 1), then "devnode: ready", and serves until interrupted.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/signals.h"
#include "support/fake_tunnel_node.h"

namespace {

// A port number that is free on `host` for TCP and for UDP; 0 when none is found.
int freeForBoth(const std::string& host) {
  namespace asio = boost::asio;
  asio::io_context io;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    asio::ip::tcp::acceptor tcp(io);
    tcp.open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (!ec) tcp.bind({addr, 0}, ec);
    if (ec) return 0;
    auto port = tcp.local_endpoint(ec).port();
    asio::ip::udp::socket udp(io);
    udp.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec) udp.bind({addr, port}, ec);
    if (!ec) return port;
  }
  return 0;
}

int usage() {
  std::cerr << "usage: devnode [--host H] [--control-port N] [--tunnel ID[=PORT]]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kv::testing::FakeTunnelNode::Options opts;
  opts.open_requested_ports = true;
  std::vector<std::pair<std::string, int>> tunnels;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--host") {
      opts.host = v;
    } else if (a == "--control-port") {
      opts.control_port = std::atoi(v.c_str());
    } else if (a == "--tunnel") {
      auto eq = v.find('=');
      int port = eq == std::string::npos ? 0 : std::atoi(v.c_str() + eq + 1);
      tunnels.emplace_back(v.substr(0, eq), port);
    } else {
      return usage();
    }
  }
  auto signals = kv::platform::SignalQueue::Subscribe();
  if (!signals) {
    std::cerr << "devnode: " << signals.error().What() << "\n";
    return 1;
  }
  try {
    kv::testing::FakeTunnelNode node(opts);
    std::cout << "NODE_CONTROL=" << node.ControlAddr() << "\n";
    int n = 0;
    for (auto [id, port] : tunnels) {
      if (port == 0) port = freeForBoth(opts.host);
      auto pub = node.Expose(id, port, port);
      if (pub.tcp_port == 0 || pub.udp_port != pub.tcp_port) {
        std::cerr << "devnode: cannot open the public port of tunnel " << id << "\n";
        return 1;
      }
      std::cout << "TUNNEL_" << ++n << "_PORT=" << pub.tcp_port << "\n";
    }
    std::cout << "devnode: ready" << std::endl;
    (*signals)->Wait();
  } catch (const std::exception& e) {
    std::cerr << "devnode: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
