#include "exchange.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>

namespace kv::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

Exchanged Exchange(int port, std::string_view bytes, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket sock(io);
  Exchanged out;
  std::array<char, 16384> buf;
  std::function<void()> readMore = [&] {
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      out.reply.append(buf.data(), n);
      if (ec) {
        out.closed = true;
        return;
      }
      readMore();
    });
  };
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  sock.async_connect(ep, [&](boost::system::error_code ec) {
    if (ec) {
      out.closed = true;
      return;
    }
    readMore();
    asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                      [&](boost::system::error_code ec, std::size_t) {
                        if (!ec) sock.shutdown(tcp::socket::shutdown_send, ec);
                      });
  });
  io.run_for(limit);
  boost::system::error_code ignored;
  sock.close(ignored);
  io.run_for(std::chrono::milliseconds(50));
  return out;
}

}  // namespace kv::fuzz
