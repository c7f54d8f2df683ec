#include "support/fake_rcon.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <thread>

namespace kv::testing {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

asio::ip::address loopback(int ip_version) {
  if (ip_version == 6) return asio::ip::address_v6::loopback();
  return asio::ip::address_v4::loopback();
}

// An io_context served by a thread of its own until Stop, which a stand-in calls first in its
// destructor: its sockets must outlive the thread that uses them.
struct ServeLoop {
  asio::io_context io;
  std::thread thread;
  void Run() {
    thread = std::thread([this] { io.run(); });
  }
  void Stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

tcp::acceptor listenLoopback(asio::io_context& io, int ip_version, int& port) {
  tcp::acceptor a(io);
  tcp::endpoint at(loopback(ip_version), 0);
  a.open(at.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(at);
  a.listen(16);
  port = a.local_endpoint().port();
  return a;
}

void sendAll(tcp::socket& s, const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
}

void putLE(std::string& out, int v) {
  auto u = static_cast<unsigned>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

int getLE(const char* p) {
  unsigned u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int>(u);
}

}  // namespace

std::string SourcePacketBytes(int id, int type, const std::string& body) {
  std::string out;
  putLE(out, static_cast<int>(body.size() + 10));
  putLE(out, id);
  putLE(out, type);
  out += body;
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

// --- Source ---

struct FakeSourceRcon::Loop : ServeLoop {
  tcp::acceptor acceptor{io};
};

struct FakeSourceRcon::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool authed = false;
  char head[4] = {};
  std::string rest;
};

FakeSourceRcon::FakeSourceRcon(Options opts)
    : opts_(std::move(opts)), loop_(std::make_unique<Loop>()) {
  loop_->acceptor = listenLoopback(loop_->io, opts_.ip_version, port_);
  accept();
  loop_->Run();
}

FakeSourceRcon::~FakeSourceRcon() { loop_->Stop(); }

std::vector<std::string> FakeSourceRcon::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

// One connection at a time, in the order the protocol gives: the next is accepted once this
// one ends.
void FakeSourceRcon::accept() {
  loop_->acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    readPacket(std::make_shared<Connection>(std::move(s)));
  });
}

void FakeSourceRcon::readPacket(std::shared_ptr<Connection> c) {
  asio::async_read(c->socket, asio::buffer(c->head), [this, c](boost::system::error_code ec,
                                                               size_t) {
    int size = ec ? 0 : getLE(c->head);
    if (size < 10 || size > 1 << 20) return accept();
    c->rest.assign(static_cast<size_t>(size), '\0');
    asio::async_read(c->socket, asio::buffer(c->rest), [this, c](boost::system::error_code ec,
                                                                 size_t) {
      if (ec) return accept();
      answer(*c, getLE(c->rest.data()), getLE(c->rest.data() + 4),
             c->rest.substr(8, c->rest.size() - 10));
      readPacket(c);
    });
  });
}

void FakeSourceRcon::answer(Connection& c, int id, int type, const std::string& body) {
  if (type == 3) {
    ++auth_attempts_;
    if (opts_.empty_before_auth) sendAll(c.socket, SourcePacketBytes(id, 0, ""));
    c.authed = body == opts_.password;
    sendAll(c.socket, SourcePacketBytes(c.authed ? id : -1, 2, ""));
    return;
  }
  if (!c.authed) {
    sendAll(c.socket, SourcePacketBytes(-1, 0, ""));
    return;
  }
  if (type == 2) {
    {
      std::lock_guard lk(mu_);
      commands_.push_back(body);
    }
    std::string reply = opts_.reply(body);
    size_t step = opts_.split > 0 ? opts_.split : std::max<size_t>(reply.size(), 1);
    for (size_t off = 0; off < reply.size(); off += step) {
      sendAll(c.socket, SourcePacketBytes(id, 0, reply.substr(off, step)));
    }
    return;
  }
  // The end marker (type 0) is echoed, which tells the client the reply is complete.
  sendAll(c.socket, SourcePacketBytes(id, 0, ""));
}

// --- Raw TCP ---

struct RawTcpServer::Loop : ServeLoop {
  tcp::acceptor acceptor{io};
  tcp::socket socket{io};  // the one connection served
  std::array<char, 256> buf{};
};

RawTcpServer::RawTcpServer(std::string bytes)
    : bytes_(std::move(bytes)), loop_(std::make_unique<Loop>()) {
  loop_->acceptor = listenLoopback(loop_->io, 4, port_);
  accept();
  loop_->Run();
}

RawTcpServer::~RawTcpServer() { loop_->Stop(); }

void RawTcpServer::accept() {
  loop_->acceptor.async_accept(loop_->socket, [this](boost::system::error_code ec) {
    if (ec) return;
    sendAll(loop_->socket, bytes_);
    drain();
  });
}

// Reads until the peer closes, then takes the next connection.
void RawTcpServer::drain() {
  loop_->socket.async_read_some(asio::buffer(loop_->buf), [this](boost::system::error_code ec,
                                                                 size_t) {
    if (!ec) return drain();
    boost::system::error_code ignored;
    loop_->socket.close(ignored);
    accept();
  });
}

// --- GoldSrc ---

struct FakeGoldSrcRcon::Loop : ServeLoop {
  udp::socket socket{io};
  udp::endpoint from;
  std::array<char, 65536> buf{};
};

std::string FakeGoldSrcRcon::Plain(const std::string& text) {
  return std::string("\xFF\xFF\xFF\xFFl", 5) + text;
}

std::string FakeGoldSrcRcon::Split(const std::string& fragment) {
  return std::string("\xFE\xFF\xFF\xFF", 4) + std::string("\x01\x02\x03\x04\x05", 5) + fragment;
}

FakeGoldSrcRcon::FakeGoldSrcRcon(Options opts)
    : opts_(std::move(opts)), loop_(std::make_unique<Loop>()) {
  if (!opts_.datagrams) {
    opts_.datagrams = [](const std::string& c) {
      return std::vector<std::string>{Plain("ran " + c + "\n")};
    };
  }
  udp::endpoint at(loopback(4), 0);
  loop_->socket.open(at.protocol());
  loop_->socket.bind(at);
  port_ = loop_->socket.local_endpoint().port();
  receive();
  loop_->Run();
}

FakeGoldSrcRcon::~FakeGoldSrcRcon() { loop_->Stop(); }

std::vector<std::string> FakeGoldSrcRcon::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

void FakeGoldSrcRcon::receive() {
  loop_->socket.async_receive_from(
      asio::buffer(loop_->buf), loop_->from, [this](boost::system::error_code ec, size_t n) {
        // Windows reports an earlier reply's unreachable peer on the next receive.
        bool unreachable =
            ec == asio::error::connection_reset || ec == asio::error::connection_refused;
        if (ec && !unreachable) return;
        if (!ec && n > 4) answer(std::string(loop_->buf.data() + 4, n - 4));
        receive();
      });
}

void FakeGoldSrcRcon::answer(const std::string& msg) {
  const std::string head("\xFF\xFF\xFF\xFF", 4);
  auto reply = [&](const std::string& d) {
    boost::system::error_code ec;
    loop_->socket.send_to(asio::buffer(d), loop_->from, 0, ec);
  };
  if (msg == "challenge rcon\n") {
    reply(head + "challenge rcon " + opts_.challenge + "\n");
    return;
  }
  // rcon <challenge> "<password>" <command>\n
  std::string want = "rcon " + opts_.challenge + " \"" + opts_.password + "\" ";
  if (msg.rfind(want, 0) != 0) {
    reply(Plain("Bad rcon_password.\n"));
    return;
  }
  std::string cmd = msg.substr(want.size());
  if (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
  {
    std::lock_guard lk(mu_);
    commands_.push_back(cmd);
  }
  for (const auto& d : opts_.datagrams(cmd)) reply(d);
}

}  // namespace kv::testing
