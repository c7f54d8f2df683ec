// A stand-in for the NetherNet side of a Minecraft Bedrock dedicated server on 127.0.0.1: the
// HTTP signalling endpoint (GET /v1/join, POST /v1/join/{id}) on a FakeHttpServer, and the UDP
// socket that its SDP answers name as its one host candidate. Each join gets an answer with a
// fresh ICE user fragment ("BdsU0001", "BdsU0002", ...) and the fixed password; the UDP socket
// answers STUN Binding requests with a Binding success response and echoes every other
// datagram with "echo:" in front, and records what it received and from which port.
// Thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"

namespace kv::testing {

class FakeBedrock {
 public:
  struct Datagram {
    int from_port = 0;
    std::string bytes;
  };

  explicit FakeBedrock(net::HttpServer::Options http = {});
  ~FakeBedrock();
  FakeBedrock(const FakeBedrock&) = delete;
  FakeBedrock& operator=(const FakeBedrock&) = delete;

  int HttpPort() const { return http_.Port(); }
  int UdpPort() const { return udp_port_; }
  FakeHttpServer& Http() { return http_; }
  static constexpr const char* kPassword = "bedrock-ice-password-0123";

  // The answer BDS gives to join `n` (1 for the first) with the given UDP port as its host
  // candidate, plus a server-reflexive one that the adapter must not use.
  static std::string Answer(int n, int udp_port);
  static std::string Ufrag(int n);
  // Replaces the answer to joins; the default answers 200 with Answer(n, UdpPort()).
  void OnJoin(std::function<void(int n, net::Request&, net::ResponseWriter&)> fn);
  // Bodies of the joins received so far (the rewritten offers).
  std::vector<std::string> Offers() const;
  int Joins() const { return joins_.load(); }

  // Stops answering STUN and echoing (datagrams are still recorded).
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  std::vector<Datagram> Received() const;
  bool WaitForDatagrams(std::size_t n, std::chrono::milliseconds limit) const;
  // Sends from the candidate's socket to 127.0.0.1:port; returns once it is sent.
  void SendTo(int port, const std::string& bytes);

 private:
  void receive();

  FakeHttpServer http_;
  std::atomic<int> joins_{0};
  std::atomic<bool> quiet_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<void(int, net::Request&, net::ResponseWriter&)> on_join_;
  std::vector<std::string> offers_;
  std::vector<Datagram> received_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket udp_{io_};
  boost::asio::ip::udp::endpoint from_;
  char buf_[65536];
  int udp_port_ = 0;
  std::thread thread_;
};

}  // namespace kv::testing
