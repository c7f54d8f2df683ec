#include "net/detail/listener_impl.h"
#include "net/detail/server_text.h"

namespace kv::net {

using detail::ErrorCode;
using detail::tcp;
namespace asio = detail::asio;

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

namespace detail {

ErrorCode OpenAndBind(tcp::acceptor& acc, const tcp::endpoint& ep, bool dual_stack) {
  ErrorCode ec;
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  if (dual_stack) acc.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // Lets a restarted program bind while old connections sit in TIME_WAIT. On Windows the same
  // option would let a second listener steal a busy port.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ErrorCode ignored;
    acc.close(ignored);
  }
  return ec;
}

}  // namespace detail

namespace {

bool ipv6Unavailable(const ErrorCode& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::protocol_not_supported;
}

}  // namespace

Result<Listener> Listener::Listen(std::string_view host, int port) {
  std::string where = "listen tcp " + detail::HostPort(host, port);
  if (port < 0 || port > 65535) return Fail(where + ": invalid port");
  auto uport = static_cast<unsigned short>(port);
  ErrorCode ec;
  // Everything here may throw when the program is out of descriptors or memory; the caller
  // gets an error instead.
  try {
    auto impl = std::make_unique<Impl>();
    if (host.empty()) {
      impl->dual_stack = true;
      ec = detail::OpenAndBind(impl->acceptor, tcp::endpoint(asio::ip::address_v6::any(), uport),
                               true);
      if (ec && ipv6Unavailable(ec)) {
        impl->dual_stack = false;
        ec = detail::OpenAndBind(impl->acceptor, tcp::endpoint(asio::ip::address_v4::any(), uport), false);
      }
    } else {
      std::string_view literal = host;
      if (literal.starts_with('[') && literal.ends_with(']')) {
        literal = literal.substr(1, literal.size() - 2);
      }
      auto addr = asio::ip::make_address(literal, ec);
      if (ec) {
        tcp::resolver resolver(impl->ioc);
        auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
        if (!ec && results.empty()) ec = asio::error::host_not_found;
        if (!ec) addr = results.begin()->endpoint().address();
      }
      if (!ec) ec = detail::OpenAndBind(impl->acceptor, tcp::endpoint(addr, uport), false);
    }
    if (!ec) impl->endpoint = impl->acceptor.local_endpoint(ec);
    if (ec) return Fail(detail::ErrorFrom(where, ec));
    Listener l;
    l.impl_ = std::move(impl);
    return l;
  } catch (const std::exception& e) {
    return Fail(where + ": " + e.what());
  }
}

int Listener::Port() const { return impl_ ? impl_->endpoint.port() : 0; }

std::string Listener::Address() const { return impl_ ? detail::EndpointText(impl_->endpoint) : ""; }

}  // namespace kv::net
