#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>

#include "platform/windows/win.h"

namespace kv::platform {


namespace {

using Clock = std::chrono::steady_clock;

std::string addrText(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

SOCKET sockOf(const NativeHandle& h) { return static_cast<SOCKET>(h.Get()); }

void closeSocket(NativeHandle& h) {
  if (h.Valid()) ::closesocket(static_cast<SOCKET>(h.Release()));
}

Error wsaError(std::string_view context, int code) { return win::FromCode(context, static_cast<DWORD>(code)); }

void ensureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

Status resolve(const std::string& host, int port, int socktype, AddrList& out) {
  ensureWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out.head);
  if (rc != 0) return Fail(Wrap(wsaError("", rc), "lookup " + host));
  return Ok();
}

int msLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Status SetKeepAlive(NativeHandle::Raw socket, std::chrono::seconds period) {
  SOCKET s = static_cast<SOCKET>(socket);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(std::max<std::chrono::seconds::rep>(period.count(), 1) * 1000);
  ka.keepaliveinterval = ka.keepalivetime;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return Fail(wsaError("keep-alive", ::WSAGetLastError()));
  }
  return Ok();
}

// Windows has no bound on the unsent bytes of a socket (its ideal send backlog is advice to
// the writer, not a limit the socket keeps).
Status LimitUnsentBytes(NativeHandle::Raw, int) {
  return Fail("unsent limit: not supported on this system");
}

TcpConn::~TcpConn() { Close(); }

void TcpConn::Close() { closeSocket(handle_); }

Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const std::string& host, int port,
                                               std::chrono::milliseconds timeout) {
  std::string where = "dial tcp " + addrText(host, port);
  AddrList addrs;
  if (auto st = resolve(host, port, SOCK_STREAM, addrs); !st) return Fail(Wrap(st.error(), where));
  auto deadline = Clock::now() + timeout;
  Error last(where + ": no address");
  for (addrinfo* a = addrs.head; a != nullptr; a = a->ai_next) {
    SOCKET fd = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                             WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) {
      last = wsaError(where, ::WSAGetLastError());
      continue;
    }
    u_long nonblocking = 1;
    ::ioctlsocket(fd, FIONBIO, &nonblocking);
    if (::connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
      last = wsaError(where, ::WSAGetLastError());
      ::closesocket(fd);
      continue;
    }
    WSAPOLLFD p{fd, POLLOUT, 0};
    int rc = ::WSAPoll(&p, 1, msLeft(deadline));
    if (rc == 0) {
      ::closesocket(fd);
      return Fail(Error(where + ": i/o timeout", &ErrTimeout));
    }
    int err = 0;
    int len = sizeof err;
    if (rc < 0)
      err = ::WSAGetLastError();
    else
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) {
      last = wsaError(where, err);
      ::closesocket(fd);
      continue;
    }
    return std::unique_ptr<TcpConn>(new TcpConn(NativeHandle(static_cast<NativeHandle::Raw>(fd))));
  }
  return Fail(last);
}

Status TcpConn::waitFor(short events) {
  for (;;) {
    WSAPOLLFD p{sockOf(handle_), events, 0};
    int rc = ::WSAPoll(&p, 1, msLeft(deadline_));
    if (rc > 0) return Ok();
    if (rc == 0) return Fail(Error("i/o timeout", &ErrTimeout));
    return Fail(wsaError("poll", ::WSAGetLastError()));
  }
}

Status TcpConn::WriteAll(std::string_view data) {
  if (!handle_.Valid()) return Fail("write on a closed connection");
  while (!data.empty()) {
    if (auto st = waitFor(POLLOUT); !st) return st;
    int n = ::send(sockOf(handle_), data.data(),
                   static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
    if (n < 0) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return Fail(wsaError("write", ::WSAGetLastError()));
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
    int r = ::recv(sockOf(handle_), buf + got, static_cast<int>(std::min<size_t>(n - got, 1 << 20)), 0);
    if (r < 0) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return Fail(wsaError("read", ::WSAGetLastError()));
    }
    if (r == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return Ok();
}

UdpConn::~UdpConn() { closeSocket(handle_); }

Result<std::unique_ptr<UdpConn>> UdpConn::Dial(const std::string& host, int port) {
  std::string where = "dial udp " + addrText(host, port);
  AddrList addrs;
  if (auto st = resolve(host, port, SOCK_DGRAM, addrs); !st) return Fail(Wrap(st.error(), where));
  Error last(where + ": no address");
  for (addrinfo* a = addrs.head; a != nullptr; a = a->ai_next) {
    SOCKET fd = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                             WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) {
      last = wsaError(where, ::WSAGetLastError());
      continue;
    }
    if (::connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      last = wsaError(where, ::WSAGetLastError());
      ::closesocket(fd);
      continue;
    }
    return std::unique_ptr<UdpConn>(new UdpConn(NativeHandle(static_cast<NativeHandle::Raw>(fd))));
  }
  return Fail(last);
}

Status UdpConn::Send(std::string_view data) {
  int n = ::send(sockOf(handle_), data.data(), static_cast<int>(data.size()), 0);
  if (n < 0) return Fail(wsaError("write udp", ::WSAGetLastError()));
  return Ok();
}

Result<std::string> UdpConn::Receive(size_t max, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string buf(max, '\0');
  for (;;) {
    WSAPOLLFD p{sockOf(handle_), POLLIN, 0};
    int rc = ::WSAPoll(&p, 1, msLeft(deadline));
    if (rc == 0) return Fail(Error("read udp: i/o timeout", &ErrTimeout));
    if (rc < 0) return Fail(wsaError("poll", ::WSAGetLastError()));
    int n = ::recv(sockOf(handle_), buf.data(), static_cast<int>(buf.size()), 0);
    if (n < 0) {
      int err = ::WSAGetLastError();
      // A datagram larger than the buffer arrives cut to it, as on POSIX.
      if (err == WSAEMSGSIZE) return buf;
      if (err == WSAEWOULDBLOCK) continue;
      return Fail(wsaError("read udp", err));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace kv::platform
