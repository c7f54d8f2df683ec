// Local game-server stand-ins for the tunnel tests, on 127.0.0.1: a TCP server that echoes (or
// floods, or accepts and never reads), a UDP echo server that remembers its peers' ports, and
// a remote player's sockets with bounded waits.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.h"

namespace kv::tunnel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// A TCP server on its own thread. Modes: echo what arrives; flood (write without end); hold
// (accept and never read); hold the first connection and echo the others; sink (read and count,
// not while paused).
class LocalTcpServer {
 public:
  enum class Mode { kEcho, kFlood, kHold, kHoldFirst, kSink };
  explicit LocalTcpServer(Mode mode = Mode::kEcho, unsigned short port = 0) : mode_(mode) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalTcpServer() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& s : conns_) s->close(ec);
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Bytes a sink has read.
  std::size_t Received() const { return received_.load(); }
  // From now on a sink keeps what each connection sends, in the order they were accepted.
  void KeepBytes() {
    std::promise<void> p;
    asio::post(io_, [&] {
      keep_ = true;
      p.set_value();
    });
    p.get_future().wait();
  }
  std::vector<std::string> Kept() {
    std::promise<std::vector<std::string>> p;
    asio::post(io_, [&] { p.set_value(kept_); });
    return p.get_future().get();
  }
  // A paused sink reads nothing until it is resumed.
  void SetPaused(bool paused) {
    asio::post(io_, [this, paused] {
      paused_ = paused;
      if (paused) return;
      auto waiting = std::move(parked_);
      parked_.clear();
      for (auto& fn : waiting) fn();
    });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      accepted_++;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      conns_.push_back(sock);
      bool echoes = mode_ == Mode::kEcho || (mode_ == Mode::kHoldFirst && accepted_ > 1);
      if (echoes) echo(sock, std::make_shared<std::vector<char>>(65536));
      if (mode_ == Mode::kFlood) flood(sock, std::make_shared<std::string>(65536, 'f'));
      if (mode_ == Mode::kSink) {
        kept_.emplace_back();
        sink(sock, std::make_shared<std::vector<char>>(65536), kept_.size() - 1);
      }
      accept();
    });
  }
  void echo(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::vector<char>> buf) {
    s->async_read_some(
        asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, std::size_t n) {
          if (ec) {
            s->close(ec);
            return;
          }
          asio::async_write(*s, asio::buffer(buf->data(), n),
                            [this, s, buf](boost::system::error_code ec, std::size_t) {
                              if (!ec) echo(s, buf);
                            });
        });
  }
  void sink(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::vector<char>> buf,
            std::size_t index) {
    if (paused_) {
      parked_.push_back([this, s, buf, index] { sink(s, buf, index); });
      return;
    }
    s->async_read_some(asio::buffer(*buf),
                       [this, s, buf, index](boost::system::error_code ec, std::size_t n) {
                         if (ec) return;
                         received_ += n;
                         if (keep_) kept_[index].append(buf->data(), n);
                         sink(s, buf, index);
                       });
  }
  void flood(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::string> buf) {
    asio::async_write(*s, asio::buffer(*buf),
                      [this, s, buf](boost::system::error_code ec, std::size_t) {
                        if (!ec) flood(s, buf);
                      });
  }

  Mode mode_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  std::vector<std::shared_ptr<tcp::socket>> conns_;
  std::atomic<int> accepted_{0};
  std::atomic<std::size_t> received_{0};
  bool paused_ = false;  // the server's thread only
  bool keep_ = false;
  std::vector<std::string> kept_;
  std::vector<std::function<void()>> parked_;
  int port_ = 0;
  std::thread thread_;
};

// A UDP echo server that notes the source ports it hears from; datagrams that begin with
// `ignored` are counted but not answered.
class LocalUdpEcho {
 public:
  explicit LocalUdpEcho(unsigned short port = 0, std::string ignored = {})
      : ignored_(std::move(ignored)) {
    sock_.open(udp::v4());
    sock_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    port_ = sock_.local_endpoint().port();
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalUdpEcho() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      sock_.close(ec);
    });
    io_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::vector<unsigned short> SourcePorts() const {
    std::lock_guard lk(mu_);
    return ports_;
  }
  std::size_t Received() const { return received_.load(); }
  // A datagram of the server's own to the last peer it heard from.
  void SendToLast(const std::string& data) {
    asio::post(io_, [this, data] {
      boost::system::error_code ec;
      sock_.send_to(asio::buffer(data), from_, 0, ec);
    });
  }

 private:
  void receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_,
                             [this](boost::system::error_code ec, std::size_t n) {
                               if (ec) return;
                               received_++;
                               std::string_view got(buf_.data(), n);
                               if (!ignored_.empty() && got.starts_with(ignored_)) {
                                 receive();
                                 return;
                               }
                               {
                                 std::lock_guard lk(mu_);
                                 if (ports_.empty() || ports_.back() != from_.port())
                                   ports_.push_back(from_.port());
                               }
                               sock_.send_to(asio::buffer(buf_.data(), n), from_, 0, ec);
                               receive();
                             });
  }
  asio::io_context io_;
  udp::socket sock_{io_};
  std::array<char, 65536> buf_{};
  udp::endpoint from_;
  std::string ignored_;
  std::atomic<std::size_t> received_{0};
  mutable std::mutex mu_;
  std::vector<unsigned short> ports_;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (for now). Not one the system hands out: a test's
// listener on port 0 could take it, or a dial toward it could be given it as its own port and
// reach itself.
inline unsigned short ClosedPort() { return static_cast<unsigned short>(kv::testing::FreePort()); }

// Blocking player sockets with time limits.
class Player {
 public:
  explicit Player(int port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(const std::string& data) { asio::write(sock_, asio::buffer(data)); }
  // Reads exactly n bytes; what arrived when the stream ended or `limit` passed.
  std::string Read(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    std::vector<char> buf(65536);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      sock_.non_blocking(true);
      std::size_t got =
          sock_.read_some(asio::buffer(buf.data(), std::min(buf.size(), n - out.size())), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) break;
      out.append(buf.data(), got);
    }
    return out;
  }
  // True when the stream ends (the node closed it) within `limit`; an end that has already
  // come is seen however short the limit.
  bool WaitClosed(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // What is still on its way is read in large gulps: byte by byte, megabytes take longer
    // than the limit where each read is a round trip of its own (Wine).
    std::vector<char> buf(64 * 1024);
    sock_.non_blocking(true);
    for (;;) {
      boost::system::error_code ec;
      sock_.read_some(asio::buffer(buf), ec);
      if (ec && ec != asio::error::would_block) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      if (ec) std::this_thread::sleep_for(2ms);
    }
  }
  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

class UdpPeer {
 public:
  explicit UdpPeer(int port) : sock_(io_) {
    sock_.open(udp::v4());
    sock_.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock_.non_blocking(true);
  }
  void Send(const std::string& data) { sock_.send(asio::buffer(data)); }
  std::optional<std::string> Receive(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::vector<char> buf(65536);
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      std::size_t n = sock_.receive(asio::buffer(buf), 0, ec);
      if (!ec) return std::string(buf.data(), n);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

}  // namespace kv::tunnel::testing
