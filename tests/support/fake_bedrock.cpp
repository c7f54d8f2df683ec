/*
 * Answers HTTP joins with an SDP that names a loopback UDP socket, and plays the peer on that
 * socket. HTTP handlers record each offer and choose the answer, while one thread running io_
 * receives, records and answers datagrams. Both append to vectors guarded by mu_, and the getters
 * return copies. Once that thread runs, sending and closing are posted to io_ so that the socket
 * is used from one thread.
 */
#include "support/fake_bedrock.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <future>

namespace kv::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;

FakeBedrock::FakeBedrock(net::HttpServer::Options http) : http_(http) {
  udp_.open(udp::v4());
  // Port 0 lets the system pick a free port, so the number is read back before an answer can name
  // it.
  udp_.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  udp_port_ = udp_.local_endpoint().port();
  http_.Route("GET /v1/join", [](net::Request&, net::ResponseWriter& w) {
    w.Reply(200, "{\"joins\":true}", "application/json");
  });
  http_.Route("POST /v1/join/{id}", [this](net::Request& req, net::ResponseWriter& w) {
    int n = ++joins_;
    std::function<void(int, net::Request&, net::ResponseWriter&)> fn;
    {
      std::lock_guard lk(mu_);
      offers_.push_back(req.body);
      // Copied under the lock but called after its release, so the callback may itself call
      // Offers() or OnJoin() without deadlocking on mu_.
      fn = on_join_;
    }
    if (fn) return fn(n, req, w);
    w.Reply(200, Answer(n, udp_port_), "application/sdp");
  });
  // A receive must be pending before the thread starts, or run() would find no work and return at
  // once.
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

FakeBedrock::~FakeBedrock() {
  // Closing aborts the pending receive, whose handler then does not rearm; io_ runs out of work
  // and join() can return.
  asio::post(io_, [this] { udp_.close(); });
  thread_.join();
}

std::string FakeBedrock::Ufrag(int n) { return fmt::format("BdsU{:04d}", n); }

std::string FakeBedrock::Answer(int n, int udp_port) {
  return fmt::format(
      "v=0\r\no=- {0} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=candidate:1 1 udp 2122260223 127.0.0.1 {2} typ host generation 0\r\n"
      "a=candidate:2 1 udp 1686052607 203.0.113.50 {2} typ srflx raddr 0.0.0.0 rport 0\r\n"
      "a=ice-ufrag:{1}\r\na=ice-pwd:{3}\r\na=setup:passive\r\na=mid:0\r\n"
      "a=sctp-port:5000\r\na=end-of-candidates\r\n",
      n, Ufrag(n), udp_port, kPassword);
}

void FakeBedrock::OnJoin(std::function<void(int, net::Request&, net::ResponseWriter&)> fn) {
  std::lock_guard lk(mu_);
  on_join_ = std::move(fn);
}

std::vector<std::string> FakeBedrock::Offers() const {
  std::lock_guard lk(mu_);
  return offers_;
}

std::vector<FakeBedrock::Datagram> FakeBedrock::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

bool FakeBedrock::WaitForDatagrams(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return received_.size() >= n; });
}

void FakeBedrock::SendTo(int port, const std::string& bytes) {
  // The shared copy keeps the bytes alive until the posted handler runs.
  auto data = std::make_shared<std::string>(bytes);
  asio::post(io_, [this, port, data] {
    boost::system::error_code ec;
    udp_.send_to(
        asio::buffer(*data),
        udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), 0,
        ec);
  });
}

void FakeBedrock::receive() {
  udp_.async_receive_from(
      asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || !udp_.is_open()) return;
        if (!ec) {
          std::string d(buf_, n);
          {
            std::lock_guard lk(mu_);
            received_.push_back({from_.port(), d});
          }
          cv_.notify_all();
          boost::system::error_code ignored;
          // A STUN header takes 20 bytes: type 0x0001 for a Binding request, a length, the magic
          // cookie at offset 4, then a 12-byte transaction id. Testing n first keeps the indexing
          // in range.
          bool stun_request =
              n >= 20 && d[0] == 0 && d[1] == 1 && d.substr(4, 4) == "\x21\x12\xa4\x42";
          if (quiet_) {
            // recorded only
          } else if (stun_request) {
            // A Binding success response with the request's transaction id and no attributes.
            std::string resp = std::string("\x01\x01\x00\x00", 4) + d.substr(4, 16);
            udp_.send_to(asio::buffer(resp), from_, 0, ignored);
          } else {
            std::string echo = "echo:" + d;
            udp_.send_to(asio::buffer(echo), from_, 0, ignored);
          }
        }
        // Rearmed only after the reply, since buf_ and from_ serve one receive at a time.
        receive();
      });
}

}  // namespace kv::testing
