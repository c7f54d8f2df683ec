// Game-query stand-ins on 127.0.0.1: a UDP server that answers each datagram as a script says
// (challenges, truncated or late replies) and a TCP server that answers once the client has
// sent enough. Both record what they received; thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv::testing {

class FakeUdpQueryServer {
 public:
  // The replies to one datagram, sent after `delay`; none: stay silent.
  using Script = std::function<std::vector<std::string>(const std::string& datagram)>;
  explicit FakeUdpQueryServer(Script script,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~FakeUdpQueryServer();
  FakeUdpQueryServer(const FakeUdpQueryServer&) = delete;
  FakeUdpQueryServer& operator=(const FakeUdpQueryServer&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Received() const;

 private:
  void receive();

  Script script_;
  std::chrono::milliseconds delay_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint peer_;
  char buf_[65536];
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::jthread thread_;  // last: runs io_ until the destructor stops it
};

class FakeTcpQueryServer {
 public:
  // Given everything one connection sent so far: the reply once enough has come (the
  // connection is closed after it), or nothing to keep reading.
  using Script = std::function<std::optional<std::string>(const std::string& received)>;
  explicit FakeTcpQueryServer(Script script,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~FakeTcpQueryServer();
  FakeTcpQueryServer(const FakeTcpQueryServer&) = delete;
  FakeTcpQueryServer& operator=(const FakeTcpQueryServer&) = delete;

  int Port() const { return port_; }
  // What each connection sent, in order of arrival.
  std::vector<std::string> Received() const;

 private:
  void accept();

  Script script_;
  std::chrono::milliseconds delay_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::jthread thread_;
};

}  // namespace kv::testing
