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
};

}  // namespace kv::net
