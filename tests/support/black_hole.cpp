#include "support/black_hole.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kv::testing {

namespace ip = boost::asio::ip;

BlackHole::BlackHole() : acceptor_(io_) {
  acceptor_.open(ip::tcp::v4());
  acceptor_.bind({ip::make_address_v4("127.0.0.1"), 0});
  acceptor_.listen(0);
  port_ = acceptor_.local_endpoint().port();
  // Connections that complete sit in the queue; the first one that does not shows it is full.
  for (int i = 0; i < 16; ++i) {
    auto c = platform::TcpConn::Dial("127.0.0.1", port_, std::chrono::milliseconds(300));
    if (!c) return;
    queued_.push_back(std::move(*c));
  }
  ADD_FAILURE() << "the listening queue of port " << port_ << " never filled up";
}

}  // namespace kv::testing
