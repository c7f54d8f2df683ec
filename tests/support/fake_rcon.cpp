#include "support/fake_rcon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kv::testing {

namespace {

int bindLoopback(int type, int ip_version, int& port) {
  int fd = ::socket(ip_version == 6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ip_version == 6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

// Waits for `fd` to become readable; false when the wake pipe fired.
bool waitReadable(int fd, int wake) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

bool readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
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

FakeSourceRcon::FakeSourceRcon(Options opts) : opts_(std::move(opts)) {
  listen_fd_ = bindLoopback(SOCK_STREAM, opts_.ip_version, port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::jthread([this] { serve(); });
}

FakeSourceRcon::~FakeSourceRcon() {
  (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> FakeSourceRcon::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

void FakeSourceRcon::serve() {
  while (waitReadable(listen_fd_, wake_[0])) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

// One connection at a time, in the order the protocol gives.
void FakeSourceRcon::handle(int fd) {
  bool authed = false;
  while (waitReadable(fd, wake_[0])) {
    char head[4];
    if (!readFull(fd, head, 4)) return;
    int size = getLE(head);
    if (size < 10 || size > 1 << 20) return;
    std::string rest(static_cast<size_t>(size), '\0');
    if (!readFull(fd, rest.data(), rest.size())) return;
    int id = getLE(rest.data());
    int type = getLE(rest.data() + 4);
    std::string body = rest.substr(8, rest.size() - 10);
    if (type == 3) {
      ++auth_attempts_;
      if (opts_.empty_before_auth) sendAll(fd, SourcePacketBytes(id, 0, ""));
      authed = body == opts_.password;
      sendAll(fd, SourcePacketBytes(authed ? id : -1, 2, ""));
      continue;
    }
    if (!authed) {
      sendAll(fd, SourcePacketBytes(-1, 0, ""));
      continue;
    }
    if (type == 2) {
      {
        std::lock_guard lk(mu_);
        commands_.push_back(body);
      }
      std::string reply = opts_.reply(body);
      size_t step = opts_.split > 0 ? opts_.split : std::max<size_t>(reply.size(), 1);
      for (size_t off = 0; off < reply.size(); off += step) {
        sendAll(fd, SourcePacketBytes(id, 0, reply.substr(off, step)));
      }
      continue;
    }
    // The end marker (type 0) is echoed, which tells the client the reply is complete.
    sendAll(fd, SourcePacketBytes(id, 0, ""));
  }
}

// --- Raw TCP ---

RawTcpServer::RawTcpServer(std::string bytes) : bytes_(std::move(bytes)) {
  listen_fd_ = bindLoopback(SOCK_STREAM, 4, port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::jthread([this] {
    while (waitReadable(listen_fd_, wake_[0])) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      sendAll(fd, bytes_);
      char buf[256];
      while (waitReadable(fd, wake_[0]) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  });
}

RawTcpServer::~RawTcpServer() {
  (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// --- GoldSrc ---

std::string FakeGoldSrcRcon::Plain(const std::string& text) {
  return std::string("\xFF\xFF\xFF\xFFl", 5) + text;
}

std::string FakeGoldSrcRcon::Split(const std::string& fragment) {
  return std::string("\xFE\xFF\xFF\xFF", 4) + std::string("\x01\x02\x03\x04\x05", 5) + fragment;
}

FakeGoldSrcRcon::FakeGoldSrcRcon(Options opts) : opts_(std::move(opts)) {
  if (!opts_.datagrams) {
    opts_.datagrams = [](const std::string& c) {
      return std::vector<std::string>{Plain("ran " + c + "\n")};
    };
  }
  fd_ = bindLoopback(SOCK_DGRAM, 4, port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::jthread([this] { serve(); });
}

FakeGoldSrcRcon::~FakeGoldSrcRcon() {
  (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> FakeGoldSrcRcon::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

void FakeGoldSrcRcon::serve() {
  const std::string head("\xFF\xFF\xFF\xFF", 4);
  while (waitReadable(fd_, wake_[0])) {
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 4) continue;
    std::string msg(buf + 4, static_cast<size_t>(n) - 4);
    auto reply = [&](const std::string& d) {
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    };
    if (msg == "challenge rcon\n") {
      reply(head + "challenge rcon " + opts_.challenge + "\n");
      continue;
    }
    // rcon <challenge> "<password>" <command>\n
    std::string want = "rcon " + opts_.challenge + " \"" + opts_.password + "\" ";
    if (msg.rfind(want, 0) != 0) {
      reply(Plain("Bad rcon_password.\n"));
      continue;
    }
    std::string cmd = msg.substr(want.size());
    if (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    {
      std::lock_guard lk(mu_);
      commands_.push_back(cmd);
    }
    for (const auto& d : opts_.datagrams(cmd)) reply(d);
  }
}

}  // namespace kv::testing
