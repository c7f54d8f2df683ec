// The inside of a Listener, shared by the listener and the server that takes its socket over.
#pragma once

#include "net/detail/beast.h"
#include "net/http_server.h"

namespace kv::net {

struct Listener::Impl {
  // The acceptor needs an io_context until a server takes its socket over; nothing runs it.
  detail::asio::io_context ioc{1};
  detail::tcp::acceptor acceptor{ioc};
  detail::tcp::endpoint endpoint;
  bool dual_stack = false;  // IPv6 that takes IPv4 too
};

namespace detail {
// Opens `acc`, binds it to `ep` and listens; closed again on failure.
ErrorCode OpenAndBind(tcp::acceptor& acc, const tcp::endpoint& ep, bool dual_stack);
}  // namespace detail

}  // namespace kv::net
