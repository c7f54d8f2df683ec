// The far side of the relay benchmark, in a process of its own so that the benchmark's memory
// figures count only the tunnel client: the fake tunnel node (carrying each tunnel's UDP peers
// over its TCP link, so that datagrams share the link with the streams; one thread, which
// serves a link and its players without handing frames between threads), and the local servers
// a tunnel relays to: a source that writes without end (with a UDP echo on the same port
// number), a sink that reads and drops, a sink that stops reading for 200 ms every second, and
// idle players on request.
//
// Prints "CONTROL=", "SOURCE=", "SINK=", "PAUSING=" lines and "READY", then reads commands
// from standard input until it ends:
//   expose TUNNEL  answers "PUBLIC <tcp port> <udp port>" of the tunnel
//   idle N PORT    opens N player connections to PORT and keeps them; answers "IDLE <n>" once
//                  the sink has accepted n connections in all
//   sunk           answers "SUNK <bytes>": what the pausing sink has read so far
#include <malloc.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tunnel_node.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Servers {
 public:
  Servers() {
    listen(source_);
    listen(sink_);
    listen(pausing_);
    // The UDP echo answers on the source's port number, as a game server answers on its port.
    udp_.open(udp::v4());
    udp_.bind({asio::ip::make_address("127.0.0.1"), source_.local_endpoint().port()});
    acceptSource();
    acceptSink(sink_, false);
    acceptSink(pausing_, true);
    echo();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Servers() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int SourcePort() const { return source_.local_endpoint().port(); }
  int SinkPort() const { return sink_.local_endpoint().port(); }
  int PausingPort() const { return pausing_.local_endpoint().port(); }
  int SinkAccepted() const { return sink_accepted_.load(); }
  std::uint64_t Sunk() const { return sunk_.load(); }
  asio::io_context& io() { return io_; }

 private:
  struct Drain {
    explicit Drain(tcp::socket s, asio::io_context& io) : sock(std::move(s)), timer(io) {}
    tcp::socket sock;
    asio::steady_timer timer;
    std::vector<char> buf = std::vector<char>(64 * 1024);
    Clock::time_point next_pause = Clock::now() + std::chrono::seconds(1);
  };

  void listen(tcp::acceptor& a) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    a.open(ep.protocol());
    a.bind(ep);
    a.listen(asio::socket_base::max_listen_connections);
  }
  void acceptSource() {
    source_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      flood(sock);
      acceptSource();
    });
  }
  void flood(std::shared_ptr<tcp::socket> s) {
    asio::async_write(*s, asio::buffer(block_), [this, s](error_code ec, std::size_t) {
      if (!ec) flood(s);
    });
  }
  void acceptSink(tcp::acceptor& a, bool pauses) {
    a.async_accept(asio::make_strand(io_), [this, &a, pauses](error_code ec, tcp::socket s) {
      if (ec) return;
      if (!pauses) sink_accepted_++;
      drain(std::make_shared<Drain>(std::move(s), io_), pauses);
      acceptSink(a, pauses);
    });
  }
  void drain(std::shared_ptr<Drain> d, bool pauses) {
    if (pauses && Clock::now() >= d->next_pause) {
      d->next_pause = Clock::now() + std::chrono::milliseconds(1200);
      d->timer.expires_after(std::chrono::milliseconds(200));
      d->timer.async_wait([this, d, pauses](error_code) { drain(d, pauses); });
      return;
    }
    d->sock.async_read_some(asio::buffer(d->buf), [this, d, pauses](error_code ec, std::size_t n) {
      if (ec) return;
      if (pauses) sunk_ += n;
      drain(d, pauses);
    });
  }
  void echo() {
    udp_.async_receive_from(asio::buffer(ubuf_), from_, [this](error_code ec, std::size_t n) {
      if (ec) return;
      udp_.send_to(asio::buffer(ubuf_.data(), n), from_, 0, ec);
      echo();
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor source_{io_}, sink_{io_}, pausing_{io_};
  udp::socket udp_{io_};
  std::array<char, 65536> ubuf_{};
  udp::endpoint from_;
  std::string block_ = std::string(256 * 1024, 's');
  std::atomic<int> sink_accepted_{0};
  std::atomic<std::uint64_t> sunk_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

int main() {
  // A relay keeps the memory of its buffers: freed frames are not handed back to the system
  // (and faulted in, zeroed, again) between two reads.
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  kv::testing::FakeTunnelNode node({.threads = 1,
                                    .echo_pings = false,
                                    .record_data = false,
                                    .udp_over_tcp_link = true,
                                    .link_receive_buffer = 256 * 1024});
  Servers servers;
  std::cout << "CONTROL=" << node.ControlAddr() << "\n"
            << "SOURCE=" << servers.SourcePort() << "\n"
            << "SINK=" << servers.SinkPort() << "\n"
            << "PAUSING=" << servers.PausingPort() << "\n"
            << "READY" << std::endl;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  std::string cmd;
  while (std::cin >> cmd) {
    if (cmd == "expose") {
      std::string tunnel;
      std::cin >> tunnel;
      auto pub = node.Expose(tunnel);
      std::cout << "PUBLIC " << pub.tcp_port << " " << pub.udp_port << std::endl;
    } else if (cmd == "idle") {
      int n = 0, port = 0;
      std::cin >> n >> port;
      int before = servers.SinkAccepted();
      for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<tcp::socket>(servers.io());
        error_code ec;
        s->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        if (!ec) idle.push_back(std::move(s));
      }
      for (int i = 0; i < 2000 && servers.SinkAccepted() < before + n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::cout << "IDLE " << servers.SinkAccepted() - before << std::endl;
    } else if (cmd == "sunk") {
      std::cout << "SUNK " << servers.Sunk() << std::endl;
    }
  }
  return 0;
}
