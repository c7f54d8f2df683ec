#include "net/detail/server_text.h"

#include <algorithm>

#include "net/ip.h"

namespace kv::net::detail {

std::string HostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string AddressText(const tcp::endpoint& ep) { return Unmapped(ep.address()).to_string(); }

std::string EndpointText(const tcp::endpoint& ep) { return HostPort(AddressText(ep), ep.port()); }

Error ErrorFrom(std::string_view where, const ErrorCode& ec) {
#ifndef _WIN32
  // A POSIX system's codes are errno values. Windows's are numbers of its own (WSAEADDRINUSE,
  // 10048) that the C library's table does not know: there the system says what they mean.
  if (ec.category() == boost::system::system_category()) return Error::FromErrno(where, ec.value());
#endif
  return Error(std::string(where) + ": " + ec.message());
}

std::string ReasonPhrase(int status) {
  auto s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return "Status";
  return std::string(http::obsolete_reason(s));
}

std::string SimpleResponse(int status) {
  std::string body = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string CannedResponse(int status, const RouteOptions::Reply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                    "\r\nContent-Type: " + HeaderValue(reply.content_type) + "\r\n";
  for (const auto& [name, value] : reply.headers) {
    if (!ValidHeaderName(name)) continue;
    out += name + ": " + HeaderValue(value) + "\r\n";
  }
  return out + "Content-Length: " + std::to_string(reply.body.size()) +
         "\r\nConnection: close\r\n\r\n" + reply.body;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 127 && c != ':' &&
           std::string_view("()<>@,;\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

std::string HeaderValue(std::string_view v) {
  std::string out(v);
  for (auto& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace kv::net::detail
