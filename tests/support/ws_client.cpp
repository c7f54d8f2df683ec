#include "support/ws_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>

namespace kv::testing {

namespace websocket = boost::beast::websocket;

struct WsClient::Impl {
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  websocket::response_type response;
  boost::system::error_code last;  // of the last step

  // Runs one asynchronous step for at most `limit`; a step still pending then is cancelled and
  // ends as a time-out.
  template <class Start>
  std::error_code run(Start start, std::chrono::milliseconds limit) {
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code ec, std::size_t = 0) { result = ec; });
    ioc.restart();
    ioc.run_for(limit);
    if (result) {
      last = *result;
    } else {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws).cancel(ignored);
      ioc.restart();
      ioc.run();
      last = boost::asio::error::timed_out;
    }
    return last;
  }
};

WsClient::WsClient(int port, const std::string& target,
                   const std::map<std::string, std::string>& headers,
                   std::chrono::milliseconds wait)
    : impl_(std::make_unique<Impl>()), wait_(wait) {
  boost::system::error_code ec;
  impl_->ws.next_layer().connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                     static_cast<std::uint16_t>(port)),
      ec);
  if (ec) {
    impl_->last = ec;
    error_ = ec;
    return;
  }
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  std::string host = "127.0.0.1:" + std::to_string(port);
  error_ = impl_->run(
      [&](auto done) { impl_->ws.async_handshake(impl_->response, host, target, done); }, wait_);
}

WsClient::~WsClient() = default;
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

int WsClient::HandshakeStatus() const { return static_cast<int>(impl_->response.result_int()); }

bool WsClient::Write(std::string_view text, bool binary) {
  impl_->ws.text(!binary);
  error_ = impl_->run(
      [&](auto done) {
        impl_->ws.async_write(boost::asio::buffer(text.data(), text.size()), done);
      },
      wait_);
  return !error_;
}

std::optional<std::string> WsClient::Read() { return Read(wait_); }

std::optional<std::string> WsClient::Read(std::chrono::milliseconds limit) {
  boost::beast::flat_buffer buf;
  error_ = impl_->run([&](auto done) { impl_->ws.async_read(buf, done); }, limit);
  if (error_) return std::nullopt;
  return boost::beast::buffers_to_string(buf.data());
}

bool WsClient::TimedOut() const { return impl_->last == boost::asio::error::timed_out; }

bool WsClient::EndsWithin(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!Read(left)) return impl_->last != boost::asio::error::timed_out;
  }
}

}  // namespace kv::testing
