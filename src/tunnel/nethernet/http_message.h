// The HTTP of the NetherNet signalling proxy, which takes no general HTTP server: a strict
// reader for the one request a player sends per connection, the decoding of BDS's response
// body within fixed bounds, and the writer of one complete response followed by the end of
// the connection. Everything here reads outside bytes and caps them before it keeps them.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::tunnel::nethernet {

// A request or response that breaks the signalling rules; answered with 400.
inline constexpr ErrorKind ErrNetherNetFormat{"NetherNet format error"};
// The first byte of a connection was a TLS handshake's.
inline constexpr ErrorKind ErrNetherNetTLSProbe{"TLS probe on HTTP signaling listener"};
// The end of the stream, a closed connection, a reset: the texts of network read failures.
inline constexpr ErrorKind ErrNetherNetEOF{"EOF"};
inline constexpr ErrorKind ErrNetherNetClosed{"use of closed network connection"};
inline constexpr ErrorKind ErrNetherNetReset{"connection reset by peer"};
// This PC ran out of file descriptors.
inline constexpr ErrorKind ErrNetherNetDescriptors{"too many open files"};

inline constexpr std::size_t kNetherNetHeaderLimit = 32'768;  // the header block stays below
inline constexpr std::size_t kNetherNetBodyLimit = 262'144;   // request, response, decoded

Error NetherNetFormatError(std::string text);

// A network error as the proxy classifies it (time-out, end of stream, closed, reset, out of
// descriptors, or other).
Error NetherNetIOError(const boost::system::error_code& ec);
// A reset or aborted network operation, also inside a wrapped error.
bool netherNetConnectionReset(const Error& err);
bool netherNetConnectionReset(const boost::system::error_code& ec);
// A network time-out, also inside a wrapped error.
bool NetherNetTimedOut(const Error& err);

// Where one signalling connection stands, as far as the request reader got.
struct NetherNetProgress {
  std::string stage = "headers";
  std::size_t header_bytes = 0;
  std::size_t body_length = 0;  // announced
  std::size_t body_read = 0;
};

// Canonical names (Content-Type) with their values in arrival order.
using NetherNetHeaders = std::map<std::string, std::vector<std::string>>;

struct NetherNetRequest {
  std::string method;
  std::string target;
  NetherNetHeaders headers;  // one value per name
  std::string body;
};

// Reads one request from bytes fed as they arrive. Holds at most one header block
// (kNetherNetHeaderLimit) and the announced body (kNetherNetBodyLimit).
class NetherNetRequestReader {
 public:
  explicit NetherNetRequestReader(NetherNetProgress* progress) : progress_(progress) {}
  enum class State { kNeedMore, kDone, kFailed };
  State Feed(std::string_view data);
  // The stream failed or ended; returns the error the request ends with.
  Error End(const Error& read_error);
  State state() const { return state_; }
  const Error& error() const { return error_; }
  NetherNetRequest& request() { return request_; }

 private:
  State fail(Error err);
  State parseHead();

  NetherNetProgress* progress_;
  State state_ = State::kNeedMore;
  Error error_{""};
  bool first_byte_seen_ = false;
  bool in_body_ = false;
  std::string pending_;  // bytes of a line not yet complete
  std::string block_;    // the header lines so far
  NetherNetRequest request_;
};

// The whole request from `stream`, whose end is the end of the connection.
Result<NetherNetRequest> readNetherNetRequest(std::string_view stream, NetherNetProgress* progress);

// A non-empty header name of token characters only.
bool netherNetHeaderName(std::string_view name);
// "content-type" -> "Content-Type".
std::string netherNetCanonicalName(std::string_view name);
// Every item of every Connection value, trimmed and lower-cased.
std::set<std::string> netherNetConnectionHeaders(const NetherNetHeaders& headers);
// The hop-by-hop names, which never cross the proxy.
bool netherNetHopByHop(std::string_view name);

// BDS's body decoded by its Content-Encoding; the output is capped while it is produced.
Result<std::string> readNetherNetResponse(std::string_view body, std::string_view content_encoding);

// One complete HTTP/1.1 response with sorted headers and "Connection: close".
std::string respondNetherNet(int status, std::string_view content_type, std::string_view body,
                             const NetherNetHeaders* headers);

}  // namespace kv::tunnel::nethernet
