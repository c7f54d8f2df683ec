#include "platform/sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/fd.h"

namespace kv::platform {

using posix::FdOf;

namespace {

using Clock = std::chrono::steady_clock;

std::string addrText(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

Status resolve(const std::string& host, int port, int socktype, AddrList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out.head);
  if (rc != 0) return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  return Ok();
}

int msLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Status SetKeepAlive(NativeHandle::Raw socket, std::chrono::seconds period) {
  int fd = static_cast<int>(socket);
  int on = 1;
  int secs = static_cast<int>(std::max<std::chrono::seconds::rep>(period.count(), 1));
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Fail(Error::FromErrno("keep-alive", errno));
  }
  return Ok();
}

Status LimitUnsentBytes(NativeHandle::Raw socket, int bytes) {
#ifdef TCP_NOTSENT_LOWAT
  int fd = static_cast<int>(socket);
  int v = std::max(bytes, 1);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) != 0) {
    return Fail(Error::FromErrno("unsent limit", errno));
  }
  return Ok();
#else
  (void)socket;
  (void)bytes;
  return Fail("unsent limit: not supported on this system");
#endif
}

TcpConn::~TcpConn() { Close(); }

void TcpConn::Close() { handle_.Reset(); }

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const std::string& host, int port,
                                               std::chrono::milliseconds timeout) {
  std::string where = "dial tcp " + addrText(host, port);
  AddrList addrs;
  if (auto st = resolve(host, port, SOCK_STREAM, addrs); !st) return Fail(Wrap(st.error(), where));
  auto deadline = Clock::now() + timeout;
  Error last(where + ": no address");
  for (addrinfo* a = addrs.head; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(where, errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error::FromErrno(where, errno);
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc == 0) {
      ::close(fd);
      return Fail(Error(where + ": i/o timeout", &ErrTimeout));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (rc < 0)
      err = errno;
    else
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = Error::FromErrno(where, err);
      ::close(fd);
      continue;
    }
    return std::unique_ptr<TcpConn>(new TcpConn(NativeHandle(fd)));
  }
  return Fail(last);
}

Status TcpConn::waitFor(short events) {
  for (;;) {
    pollfd p{FdOf(handle_), events, 0};
    int rc = ::poll(&p, 1, msLeft(deadline_));
    if (rc > 0) return Ok();
    if (rc == 0) return Fail(Error("i/o timeout", &ErrTimeout));
    if (errno != EINTR) return Fail(Error::FromErrno("poll", errno));
  }
}

Status TcpConn::WriteAll(std::string_view data) {
  if (!handle_.Valid()) return Fail("write on a closed connection");
  while (!data.empty()) {
    if (auto st = waitFor(POLLOUT); !st) return st;
    ssize_t n = ::send(FdOf(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status TcpConn::ReadFull(char* buf, size_t n) {
  if (!handle_.Valid()) return Fail("read on a closed connection");
  size_t got = 0;
  while (got < n) {
    if (auto st = waitFor(POLLIN); !st) return st;
    ssize_t r = ::recv(FdOf(handle_), buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (r == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return Ok();
}

UdpConn::~UdpConn() { handle_.Reset(); }

Result<std::unique_ptr<UdpConn>> UdpConn::Dial(const std::string& host, int port) {
  std::string where = "dial udp " + addrText(host, port);
  AddrList addrs;
  if (auto st = resolve(host, port, SOCK_DGRAM, addrs); !st) return Fail(Wrap(st.error(), where));
  Error last(where + ": no address");
  for (addrinfo* a = addrs.head; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(where, errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = Error::FromErrno(where, errno);
      ::close(fd);
      continue;
    }
    return std::unique_ptr<UdpConn>(new UdpConn(NativeHandle(fd)));
  }
  return Fail(last);
}

Status UdpConn::Send(std::string_view data) {
  ssize_t n = ::send(FdOf(handle_), data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return Fail(Error::FromErrno("write udp", errno));
  return Ok();
}

Result<std::string> UdpConn::Receive(size_t max, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string buf(max, '\0');
  for (;;) {
    pollfd p{FdOf(handle_), POLLIN, 0};
    int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc == 0) return Fail(Error("read udp: i/o timeout", &ErrTimeout));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    ssize_t n = ::recv(FdOf(handle_), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::FromErrno("read udp", errno));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace kv::platform
