// The HTTP client toward BDS's signalling endpoint: one request per exchange, plain HTTP/1.1
// over TCP to one fixed address (no proxy, no redirects, no decompression), connect and
// overall time-outs, a cap on the response headers and body, and a small pool of idle
// connections that are checked before reuse. Runs on the caller's strand and must only be
// used from it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/nethernet/http_message.h"

namespace kv::tunnel::nethernet {

struct BdsResponse {
  int status = 0;
  NetherNetHeaders headers;  // canonical names
  std::string body;          // as sent (still encoded), at most kNetherNetBodyLimit bytes
};

class BdsClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{3'000};
    std::chrono::milliseconds total_timeout{15'000};  // connect, request, headers and body
    std::size_t header_limit = 32'768;
    std::size_t max_idle = 32;
    std::chrono::milliseconds idle_keep{90'000};
  };
  // `tally` hears +1 for every socket opened and -1 for every socket closed.
  BdsClient(boost::asio::any_io_executor strand, boost::asio::ip::tcp::endpoint backend,
            Options opts, std::function<void(int)> tally);
  ~BdsClient();
  BdsClient(const BdsClient&) = delete;
  BdsClient& operator=(const BdsClient&) = delete;

  class Exchange;
  using HeadersFn = std::function<void(int status)>;
  using DoneFn = std::function<void(Result<BdsResponse>)>;
  // Sends one request; `on_headers` runs when BDS's response headers are in, `done` exactly
  // once at the end, unless the exchange is cancelled first (then neither runs again).
  // Errors: ErrNetherNetFormat for a body over the cap; anything else means BDS did not
  // answer in full.
  std::shared_ptr<Exchange> Send(std::string method, std::string target, NetherNetHeaders headers,
                                 std::string body, HeadersFn on_headers, DoneFn done);
  // Closes the exchange's connection; no callback runs afterwards.
  static void Cancel(const std::shared_ptr<Exchange>& ex);

  // Idle connections kept longer than the keep time are closed.
  void ExpireIdle(std::chrono::steady_clock::time_point now);
  // Closes every idle connection; later exchanges still work (the adapter stops making them).
  void CloseIdle();
  std::size_t Idle() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;  // shared with the exchanges, which may end after the client
};

}  // namespace kv::tunnel::nethernet
