// Text helpers of the server: addresses, status lines and header values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/detail/beast.h"
#include "net/http_server.h"

namespace kv::net::detail {

// "host:port", with IPv6 hosts in brackets.
std::string HostPort(std::string_view host, int port);
// "ip:port" of an endpoint; IPv4 peers of a dual-stack socket show as the IPv4 they are.
std::string EndpointText(const tcp::endpoint& ep);
// The IP part of an endpoint, as EndpointText writes it.
std::string AddressText(const tcp::endpoint& ep);
Error ErrorFrom(std::string_view where, const ErrorCode& ec);

std::string ReasonPhrase(int status);
// An answer of the server's own to a request no handler sees; the connection closes after it.
std::string SimpleResponse(int status);
// A route's own answer to a refused request, closing the connection like SimpleResponse.
std::string CannedResponse(int status, const RouteOptions::Reply& reply);
bool ValidHeaderName(std::string_view name);
// Header values cannot carry line breaks: they would start a header of the sender's choosing.
std::string HeaderValue(std::string_view v);

}  // namespace kv::net::detail
