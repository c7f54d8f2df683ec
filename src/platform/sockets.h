// Client sockets with deadlines: a TCP stream and a connected UDP socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/native_handle.h"

namespace kv::platform {

// "i/o timeout": a read or write passed its deadline.
inline constexpr ErrorKind ErrTimeout{"i/o timeout"};

// Turns keep-alive on for a connected TCP socket (the raw handle of a socket that something
// else owns), with the first probe after `period` of silence and the next ones `period` apart.
Status SetKeepAlive(NativeHandle::Raw socket, std::chrono::seconds period);

// Bounds the bytes a TCP socket holds that it has not sent yet: a write takes no more once
// about `bytes` wait, and the socket reports itself writable only below that. What is written
// next then waits behind little. Fails where the system has no such bound (Windows).
Status LimitUnsentBytes(NativeHandle::Raw socket, int bytes);

class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Connects to host:port (an IP address or a name), waiting at most `timeout`.
  static Result<std::unique_ptr<TcpConn>> Dial(const std::string& host, int port,
                                               std::chrono::milliseconds timeout);
  // Reads and writes after `deadline` fail with ErrTimeout.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  Status WriteAll(std::string_view data);
  // Fills `n` bytes; the end of the stream before that is an error.
  Status ReadFull(char* buf, size_t n);
  void Close();

 private:
  explicit TcpConn(NativeHandle handle) : handle_(std::move(handle)) {}
  Status waitFor(short events);
  NativeHandle handle_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

class UdpConn {
 public:
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  // A UDP socket connected to host:port.
  static Result<std::unique_ptr<UdpConn>> Dial(const std::string& host, int port);
  Status Send(std::string_view data);
  // One datagram of at most `max` bytes, waiting at most `timeout` (ErrTimeout after it).
  Result<std::string> Receive(size_t max, std::chrono::milliseconds timeout);

 private:
  explicit UdpConn(NativeHandle handle) : handle_(std::move(handle)) {}
  NativeHandle handle_;
};

}  // namespace kv::platform
