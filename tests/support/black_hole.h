// A TCP port on 127.0.0.1 that never completes a connect: a listening socket that accepts
// nothing and whose queue is already full, so the system drops every further connection
// attempt unanswered, as a host behind a black-holing firewall does.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace kv::testing {

class BlackHole {
 public:
  // Fails the running test when the queue cannot be filled.
  BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::unique_ptr<platform::TcpConn>> queued_;  // the connections filling the queue
};

}  // namespace kv::testing
