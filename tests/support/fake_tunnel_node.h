// A stand-in for a Farwire tunnel node on 127.0.0.1, written from the node's side of the wire
// protocol: it accepts control links (a JSON handshake, then frames of length, type and
// connection id), and for every tunnel it serves a public TCP port and a public UDP port whose
// players and peers it carries over the tunnel's links as open, data, close and UDP frames.
// A test can read the handshakes and the frames the agent sent, ping the agent, drop or stall
// the links, refuse new ones, send any bytes it likes down a link (hostile frames), play a node
// that takes each handshake and then never reads again, and flood a link with datagrams of
// many peers.
//
// Also the engine of the devnode tool and of the relay benchmark, so it needs nothing beyond
// Boost.Asio and the standard library. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv::testing {

class FakeTunnelNode {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int control_port = 0;  // 0: any free port
    int threads = 2;
    // Answer each empty ping of the agent with a ping whose payload is "echo" (the agent's
    // answer to that carries "echo" too, which the node only records).
    bool echo_pings = true;
    // Keep data frames in Frames() (a benchmark turns this off).
    bool record_data = true;
    // A tunnel first named by a handshake that asks for a remote port gets its public ports
    // there (else any free port), as a real node publishes the port its service assigned.
    bool open_requested_ports = false;
    // Carry a tunnel's UDP peers over its TCP link (the agent then relays both on one link).
    bool udp_over_tcp_link = false;
    // The receive buffer of each control link in bytes; 0 leaves it to the system. A small
    // one keeps little of a stream ahead of the datagrams that share its link.
    int link_receive_buffer = 0;
  };
  struct Public {
    int tcp_port = 0;
    int udp_port = 0;
  };
  // One frame the agent sent (payloads of data frames are not kept, only their size).
  struct Received {
    std::string tunnel;  // tunnel id, or "tunnel id/extra port id"
    std::string protocol;
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string payload;
    std::size_t size = 0;
  };

  FakeTunnelNode() : FakeTunnelNode(Options{}) {}
  explicit FakeTunnelNode(Options opts);
  ~FakeTunnelNode();
  FakeTunnelNode(const FakeTunnelNode&) = delete;
  FakeTunnelNode& operator=(const FakeTunnelNode&) = delete;

  int ControlPort() const { return control_port_; }
  // "127.0.0.1:PORT": what an agent dials.
  std::string ControlAddr() const;

  // The public ports of a tunnel (key: its id, or "id/extra port id"), opened on first use;
  // ports given as 0 are chosen by the system.
  Public Expose(const std::string& tunnel, int tcp_port = 0, int udp_port = 0);

  // Handshakes as the agent sent them, in order of arrival.
  std::vector<std::string> Handshakes() const;
  bool WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const;
  // Control links up now.
  int Links() const;
  bool WaitForLinks(int n, std::chrono::milliseconds timeout) const;

  // Closes every control link (and the players it carried).
  void DropLinks();
  // Stops (true) or resumes reading the control links.
  void StallReading(bool stalled);
  // A hostile node: every link, new ones too, still has its handshake read, and then nothing
  // more (true); false reads on.
  void StallAfterHandshake(bool stalled);
  // New control connections are closed at once while refusing.
  void RefuseLinks(bool refuse);

  // Writes raw bytes down the links of a tunnel and protocol ("tcp"/"udp"); false without one.
  bool SendRaw(const std::string& tunnel, const std::string& protocol, std::string bytes);
  bool SendFrame(const std::string& tunnel, const std::string& protocol, std::uint8_t type,
                 std::uint32_t id, std::string payload);
  // One datagram from each of `peers` peers (connection ids first_id, first_id + 1, ...) down
  // the links of a tunnel and protocol; false without one.
  bool FloodUDP(const std::string& tunnel, const std::string& protocol, std::uint32_t first_id,
                int peers, std::string_view payload);
  static std::string Frame(std::uint8_t type, std::uint32_t id, std::string_view payload);
  static std::string FrameWithLength(std::uint32_t length, std::uint8_t type, std::uint32_t id,
                                     std::string_view payload);

  // Frames the agent sent, in order (the last 100,000).
  std::vector<Received> Frames() const;
  // Waits until `pred` holds for the frames received so far.
  bool WaitForFrame(const std::function<bool(const Received&)>& pred,
                    std::chrono::milliseconds timeout) const;
  void ClearFrames();

 private:
  struct Link;
  struct Tunnel;
  struct Player;
  class Impl;
  std::unique_ptr<Impl> impl_;
  int control_port_ = 0;
};

}  // namespace kv::testing
