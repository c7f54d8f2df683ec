#include "support/fake_query_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace kv::testing {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

FakeUdpQueryServer::FakeUdpQueryServer(Script script, std::chrono::milliseconds delay)
    : script_(std::move(script)), delay_(delay), socket_(io_) {
  socket_.open(ip::udp::v4());
  socket_.bind({ip::make_address_v4("127.0.0.1"), 0});
  port_ = socket_.local_endpoint().port();
  receive();
  thread_ = std::jthread([this] { io_.run(); });
}

FakeUdpQueryServer::~FakeUdpQueryServer() {
  io_.stop();
  thread_.join();
}

std::vector<std::string> FakeUdpQueryServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeUdpQueryServer::receive() {
  socket_.async_receive_from(asio::buffer(buf_), peer_, [this](auto ec, size_t n) {
    if (ec) return;
    std::string datagram(buf_, n);
    {
      std::lock_guard lock(mu_);
      received_.push_back(datagram);
    }
    auto replies = std::make_shared<std::vector<std::string>>(script_(datagram));
    auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
    timer->async_wait([this, timer, replies, peer = peer_](auto) {
      for (const auto& r : *replies) {
        boost::system::error_code ignored;
        socket_.send_to(asio::buffer(r), peer, 0, ignored);
      }
    });
    receive();
  });
}

FakeTcpQueryServer::FakeTcpQueryServer(Script script, std::chrono::milliseconds delay)
    : script_(std::move(script)), delay_(delay), acceptor_(io_) {
  acceptor_.open(ip::tcp::v4());
  acceptor_.bind({ip::make_address_v4("127.0.0.1"), 0});
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::jthread([this] { io_.run(); });
}

FakeTcpQueryServer::~FakeTcpQueryServer() {
  io_.stop();
  thread_.join();
}

std::vector<std::string> FakeTcpQueryServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

namespace {

struct TcpSession : std::enable_shared_from_this<TcpSession> {
  TcpSession(ip::tcp::socket s, FakeTcpQueryServer::Script& script, std::chrono::milliseconds delay,
             std::mutex& mu, std::vector<std::string>& log, size_t slot)
      : socket(std::move(s)),
        timer(socket.get_executor()),
        script(script),
        delay(delay),
        mu(mu),
        log(log),
        slot(slot) {}

  void read() {
    socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](auto ec, size_t n) {
      if (ec) return;
      self->got.append(self->buf, n);
      {
        std::lock_guard lock(self->mu);
        self->log[self->slot] = self->got;
      }
      auto reply = self->script(self->got);
      if (!reply) return self->read();
      self->reply = std::move(*reply);
      self->timer.expires_after(self->delay);
      self->timer.async_wait([self](auto) {
        asio::async_write(self->socket, asio::buffer(self->reply), [self](auto, size_t) {
          boost::system::error_code ignored;
          self->socket.shutdown(ip::tcp::socket::shutdown_both, ignored);
        });
      });
    });
  }

  ip::tcp::socket socket;
  asio::steady_timer timer;
  FakeTcpQueryServer::Script& script;
  std::chrono::milliseconds delay;
  std::mutex& mu;
  std::vector<std::string>& log;
  size_t slot;
  char buf[4096];
  std::string got;
  std::string reply;
};

}  // namespace

void FakeTcpQueryServer::accept() {
  acceptor_.async_accept([this](auto ec, ip::tcp::socket s) {
    if (ec) return;
    size_t slot;
    {
      std::lock_guard lock(mu_);
      slot = received_.size();
      received_.emplace_back();
    }
    std::make_shared<TcpSession>(std::move(s), script_, delay_, mu_, received_, slot)->read();
    accept();
  });
}

}  // namespace kv::testing
