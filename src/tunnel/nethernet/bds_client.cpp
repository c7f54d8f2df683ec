#include "tunnel/nethernet/bds_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "platform/sockets.h"
#include "tunnel/nethernet/ip.h"

namespace kv::tunnel::nethernet {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

struct BdsClient::Core {
  asio::any_io_executor strand;
  tcp::endpoint backend;
  Options opts;
  std::function<void(int)> tally;
  struct IdleConn {
    std::unique_ptr<tcp::socket> sock;
    SteadyClock::time_point since;
  };
  std::vector<IdleConn> idle;

  void close(tcp::socket& s) {
    if (!s.is_open()) return;
    error_code ec;
    s.close(ec);
    tally(-1);
  }
  // A pooled connection whose peer has neither closed it nor sent anything unasked.
  std::unique_ptr<tcp::socket> takeIdle() {
    while (!idle.empty()) {
      auto sock = std::move(idle.back().sock);
      idle.pop_back();
      error_code ec;
      char probe;
      sock->non_blocking(true, ec);
      std::size_t n = sock->receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
      bool alive = ec == asio::error::would_block && n == 0;
      sock->non_blocking(false, ec);
      if (alive) return sock;
      close(*sock);
    }
    return nullptr;
  }
  void putIdle(std::unique_ptr<tcp::socket> sock) {
    if (idle.size() >= opts.max_idle) {
      close(*sock);
      return;
    }
    idle.push_back({std::move(sock), SteadyClock::now()});
  }
};

class BdsClient::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Core> core, std::string request, bool replayable, HeadersFn on_headers,
           DoneFn done)
      : core_(std::move(core)),
        request_(std::move(request)),
        replayable_(replayable),
        on_headers_(std::move(on_headers)),
        done_(std::move(done)),
        total_(core_->strand),
        connect_timer_(core_->strand) {}

  void Start() {
    auto self = shared_from_this();
    total_.expires_after(core_->opts.total_timeout);
    total_.async_wait([self](const error_code& ec) {
      if (ec || self->finished_) return;
      self->timed_out_ = true;
      self->dropSocket();
    });
    // Later, so that `done` never runs inside Send.
    asio::post(core_->strand, [self] {
      if (!self->finished_) self->attempt();
    });
  }

  void Cancel() {
    if (finished_) return;
    finished_ = true;
    on_headers_ = nullptr;
    done_ = nullptr;
    stopTimers();
    dropSocket();
  }

 private:
  void attempt() {
    buf_.clear();
    parser_.reset();
    responses_ = 0;
    got_bytes_ = false;
    sock_ = reused_ ? nullptr : core_->takeIdle();
    if (sock_) {
      reused_ = true;
      write();
      return;
    }
    reused_ = false;
    sock_ = std::make_unique<tcp::socket>(core_->strand);
    error_code ec;
    sock_->open(core_->backend.protocol(), ec);
    if (ec) return finish(Fail(NetherNetIOError(ec)));
    core_->tally(+1);
    auto self = shared_from_this();
    connect_timer_.expires_after(core_->opts.connect_timeout);
    connect_timer_.async_wait([self](const error_code& ec) {
      if (ec || self->finished_ || self->connected_) return;
      self->timed_out_ = true;
      self->dropSocket();
    });
    sock_->async_connect(core_->backend, [self](const error_code& ec) {
      if (self->finished_) return;
      self->connected_ = true;
      self->connect_timer_.cancel();
      if (ec) return self->finish(Fail(self->ioError(ec)));
      error_code ignored;
      self->sock_->set_option(tcp::no_delay(true), ignored);
      self->sock_->set_option(asio::socket_base::keep_alive(true), ignored);
      self->write();
    });
  }

  void write() {
    auto self = shared_from_this();
    asio::async_write(*sock_, asio::buffer(request_), [self](const error_code& ec, std::size_t) {
      if (self->finished_) return;
      if (ec) return self->retryOr(ec, true);
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.header_limit));
    parser_->body_limit(boost::none);
    auto self = shared_from_this();
    http::async_read_header(*sock_, buf_, *parser_, [self](const error_code& ec, std::size_t n) {
      if (self->finished_) return;
      if (n > 0 || self->buf_.size() > 0) self->got_bytes_ = true;
      if (ec) return self->retryOr(ec, false);
      int status = static_cast<int>(self->parser_->get().result_int());
      // Interim answers are skipped, a few of them at most.
      if (status >= 100 && status < 200 && status != 101) {
        if (++self->responses_ > 5)
          return self->finish(Fail("too many 1xx informational responses"));
        return self->readHeader();
      }
      self->readBody();
    });
  }

  void readBody() {
    if (on_headers_) on_headers_(static_cast<int>(parser_->get().result_int()));
    if (finished_) return;
    if (auto len = parser_->content_length(); len && *len > kNetherNetBodyLimit) {
      return finish(Fail(NetherNetFormatError("NetherNet response too large")));
    }
    parser_->body_limit(kNetherNetBodyLimit);
    auto self = shared_from_this();
    http::async_read(*sock_, buf_, *parser_, [self](const error_code& ec, std::size_t) {
      if (self->finished_) return;
      if (ec == http::error::body_limit) {
        return self->finish(Fail(NetherNetFormatError("NetherNet response too large")));
      }
      if (ec) return self->finish(Fail(self->ioError(ec)));
      auto& msg = self->parser_->get();
      BdsResponse r;
      r.status = static_cast<int>(msg.result_int());
      for (const auto& field : msg) {
        r.headers[netherNetCanonicalName(field.name_string())].emplace_back(field.value());
      }
      r.body = std::move(msg.body());
      if (self->parser_->keep_alive() && self->buf_.size() == 0 && !self->timed_out_) {
        self->core_->putIdle(std::move(self->sock_));
      }
      self->finish(std::move(r));
    });
  }

  // A pooled connection that BDS closed meanwhile gets one fresh try, when the request can
  // safely go again.
  void retryOr(const error_code& ec, bool writing) {
    bool closed_early = ec == asio::error::eof || ec == asio::error::connection_reset ||
                        ec == asio::error::broken_pipe || ec == http::error::end_of_stream;
    if (reused_ && !timed_out_ && closed_early && !got_bytes_ && (writing || replayable_)) {
      core_->close(*sock_);
      sock_.reset();
      attempt();  // dials: a retry never takes another pooled connection
      return;
    }
    finish(Fail(ioError(ec)));
  }

  Error ioError(const error_code& ec) const {
    if (timed_out_) return Error("BDS did not answer in time", &platform::ErrTimeout);
    if (ec == http::error::end_of_stream) return Error(ErrNetherNetEOF);
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
      return Error("malformed HTTP response from BDS: " + ec.message());
    }
    return NetherNetIOError(ec);
  }

  void finish(Result<BdsResponse> r) {
    if (finished_) return;
    finished_ = true;
    stopTimers();
    dropSocket();
    auto done = std::move(done_);
    on_headers_ = nullptr;
    if (done) done(std::move(r));
  }

  void stopTimers() {
    total_.cancel();
    connect_timer_.cancel();
  }
  void dropSocket() {
    if (sock_) core_->close(*sock_);
  }

  std::shared_ptr<Core> core_;
  std::string request_;
  bool replayable_;
  HeadersFn on_headers_;
  DoneFn done_;
  asio::steady_timer total_;
  asio::steady_timer connect_timer_;
  std::unique_ptr<tcp::socket> sock_;
  boost::beast::flat_buffer buf_{64 * 1024};
  std::optional<http::response_parser<http::string_body>> parser_;
  int responses_ = 0;
  bool reused_ = false;
  bool connected_ = false;
  bool got_bytes_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
};

BdsClient::BdsClient(asio::any_io_executor strand, tcp::endpoint backend, Options opts,
                     std::function<void(int)> tally)
    : core_(std::make_shared<Core>(Core{std::move(strand), backend, opts, std::move(tally), {}})) {}

BdsClient::~BdsClient() { CloseIdle(); }

std::shared_ptr<BdsClient::Exchange> BdsClient::Send(std::string method, std::string target,
                                                     NetherNetHeaders headers, std::string body,
                                                     HeadersFn on_headers, DoneFn done) {
  std::string host = IsIPv4(core_->backend.address())
                         ? IPText(core_->backend.address())
                         : "[" + IPText(core_->backend.address()) + "]";
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                     std::to_string(core_->backend.port()) + "\r\n";
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) text += name + ": " + v + "\r\n";
  }
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  bool replayable = method == "GET";
  auto ex = std::make_shared<Exchange>(core_, std::move(text), replayable, std::move(on_headers),
                                       std::move(done));
  ex->Start();
  return ex;
}

void BdsClient::Cancel(const std::shared_ptr<Exchange>& ex) {
  if (ex) ex->Cancel();
}

void BdsClient::ExpireIdle(SteadyClock::time_point now) {
  auto& idle = core_->idle;
  for (auto it = idle.begin(); it != idle.end();) {
    if (now - it->since >= core_->opts.idle_keep) {
      core_->close(*it->sock);
      it = idle.erase(it);
    } else {
      ++it;
    }
  }
}

void BdsClient::CloseIdle() {
  for (auto& c : core_->idle) core_->close(*c.sock);
  core_->idle.clear();
}

std::size_t BdsClient::Idle() const { return core_->idle.size(); }

}  // namespace kv::tunnel::nethernet
