// What the NetherNet adapter tests share: an I/O context on two threads, a fake BDS, the
// adapter's lines, a clock the test can move, and a scripted player's TCP and UDP sides on
// loopback with bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/fake_bedrock.h"
#include "support/wait.h"
#include "tunnel/nethernet/adapter.h"

namespace kv::tunnel::nethernet::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// A player's offer with its own ICE user fragment and a few candidates of its own.
inline std::string PlayerOffer(const std::string& ufrag = "Pl4yer01") {
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=candidate:1 1 udp 2122260223 192.168.1.77 61000 typ host generation 0\r\n"
         "a=candidate:2 1 udp 1686052607 198.51.100.9 61000 typ srflx raddr 0.0.0.0 rport 0\r\n"
         "a=ice-ufrag:" +
         ufrag +
         "\r\na=ice-pwd:player-ice-password-xyz\r\na=setup:actpass\r\na=mid:0\r\n"
         "a=sctp-port:5000\r\n";
}

inline std::string JoinRequest(const std::string& id, const std::string& body,
                               const std::string& extra_headers = "") {
  return "POST /v1/join/" + id + " HTTP/1.1\r\nHost: play.example\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct HttpReply {
  std::string raw;  // everything received before the end of the stream
  bool ended = false;
  int Status() const {
    if (raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(raw.substr(9, 3));
  }
  std::string Body() const {
    auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? "" : raw.substr(at + 4);
  }
  std::string Header(const std::string& name) const {
    auto head = raw.substr(0, raw.find("\r\n\r\n"));
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    auto start = at + 4 + name.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Sends `request` (nothing when empty) and reads until the adapter ends the connection or
// `limit` passes. `close_after_send` closes the player's side right after sending.
inline HttpReply Exchange(int port, const std::string& request,
                          std::chrono::milliseconds limit = 15s) {
  asio::io_context io;
  tcp::socket sock(io);
  HttpReply reply;
  std::array<char, 4096> buf{};
  std::function<void()> read = [&] {
    sock.async_read_some(asio::buffer(buf),
                         [&](const boost::system::error_code& ec, std::size_t n) {
                           reply.raw.append(buf.data(), n);
                           if (ec) {
                             reply.ended = true;
                             return;
                           }
                           read();
                         });
  };
  sock.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      [&](const boost::system::error_code& ec) {
        if (ec) {
          reply.ended = true;
          return;
        }
        if (!request.empty()) {
          asio::async_write(sock, asio::buffer(request),
                            [](const boost::system::error_code&, std::size_t) {});
        }
        read();
      });
  io.run_for(limit);
  return reply;
}

// A player's (or any peer's) UDP socket on loopback.
class UdpPeer {
 public:
  UdpPeer() : sock_(io_) {
    sock_.open(udp::v4());
    sock_.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  }
  int Port() const { return sock_.local_endpoint().port(); }
  void Send(int port, const std::string& bytes) {
    sock_.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                     static_cast<unsigned short>(port)));
  }
  // The next datagram within `limit`, with the port it came from.
  std::optional<std::pair<std::string, int>> Receive(std::chrono::milliseconds limit = 5s) {
    std::optional<std::pair<std::string, int>> out;
    udp::endpoint from;
    std::array<char, 65536> buf{};
    sock_.async_receive_from(asio::buffer(buf), from,
                             [&](const boost::system::error_code& ec, std::size_t n) {
                               if (!ec) out.emplace(std::string(buf.data(), n), from.port());
                             });
    io_.restart();
    io_.run_for(limit);
    if (!out) {
      sock_.cancel();
      io_.restart();
      io_.run_for(1s);
    }
    return out;
  }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

// The port of the candidate that a rewritten document carries.
inline int CandidatePort(const std::string& sdp) {
  auto at = sdp.find("a=candidate:farwire 1 UDP 2130706431 ");
  if (at == std::string::npos) return 0;
  std::istringstream line(sdp.substr(at, sdp.find("\r\n", at) - at));
  std::vector<std::string> f;
  for (std::string w; line >> w;) f.push_back(w);
  return f.size() > 5 ? std::stoi(f[5]) : 0;
}

// The system's clocks moved on by as much as a test says: negotiations age at once.
class SkewedClock final : public base::Clock {
 public:
  Steady::time_point Now() const override { return Steady::now() + std::chrono::seconds(skew_); }
  Wall::time_point WallNow() const override { return Wall::now() + std::chrono::seconds(skew_); }
  void Skew(std::chrono::seconds s) { skew_ += s.count(); }

 private:
  std::atomic<long> skew_{0};
};

class AdapterFixture : public ::testing::Test {
 protected:
  AdapterFixture() : work_(io_->get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([io = io_] { io->run(); });
  }
  ~AdapterFixture() override {
    adapter_.reset();
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
  }

  // Short report interval and deadlines; the clock is the test's.
  AdapterOptions Fast() {
    AdapterOptions o;
    o.client_deadline = 5s;
    o.clean_interval = 1h;  // tests that want reports set it
    o.clock = clock_;
    o.free_descriptors = [] { return std::optional<long>(100'000); };
    return o;
  }
  void Advance(std::chrono::seconds s) { clock_->Skew(s); }

  udp::endpoint PublicAddress() const {
    return udp::endpoint(asio::ip::make_address("203.0.113.7"), 19132);
  }
  Advertise FixedAdvertise() {
    return [this](const Context&, PublicDone done) {
      advertised_++;
      done(PublicAddress());
    };
  }
  tcp::endpoint BdsEndpoint() const {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(bds_.HttpPort()));
  }

  NetherNetAdapter& Start(AdapterOptions o) { return Start(std::move(o), FixedAdvertise()); }
  NetherNetAdapter& Start(AdapterOptions o, Advertise adv) {
    auto a = NewNetherNetAdapter(
        *io_, BdsEndpoint(), std::move(adv),
        [this](const std::string& line) {
          std::lock_guard lk(mu_);
          lines_.push_back(line);
        },
        std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().What());
    adapter_ = std::move(*a);
    return *adapter_;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int Count(const std::string& text) const {
    auto all = Lines();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }
  int CountContaining(const std::string& part) const {
    auto all = Lines();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  bool WaitLine(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return kv::testing::WaitUntil([&] { return Count(text) > 0; }, limit);
  }
  // Open sockets of the adapter once it settled at `want`.
  bool WaitSockets(long want) const {
    return kv::testing::WaitUntil([&] { return adapter_->Stats().open_sockets == want; });
  }

  // One join through the adapter; the answer's body when it succeeded.
  HttpReply Join(const std::string& id = "abc", const std::string& ufrag = "Pl4yer01") {
    return Exchange(adapter_->TCPPort(), JoinRequest(id, PlayerOffer(ufrag)));
  }

  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  kv::testing::FakeBedrock bds_;
  std::unique_ptr<NetherNetAdapter> adapter_;
  std::atomic<int> advertised_{0};
  std::shared_ptr<SkewedClock> clock_ = std::make_shared<SkewedClock>();
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kv::tunnel::nethernet::testing
