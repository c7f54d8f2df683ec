// The signalling proxy: one handler per accepted connection, as a chain of completion
// handlers on the adapter's strand.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/strings.h"
#include "platform/sockets.h"
#include "tunnel/nethernet/adapter_impl.h"
#include "tunnel/nethernet/ip.h"

namespace kv::tunnel::nethernet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kSignalReadChunk = 32'768;
constexpr std::string_view kSignalFailed = "NetherNet negotiation failed.";
constexpr std::string_view kSignalBdsDown = "BDS unavailable. Start the server and try again.";
constexpr std::string_view kSignalDescriptors =
    "NetherNet negotiation refused: this PC has too many open files and connections. Try again "
    "shortly.";

bool signalHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes a path may carry unescaped; everything else goes out percent-encoded.
bool signalPathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~!$&'()*+,;=:@[]/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The path in escaped form: valid escapes kept as sent, other bytes that need it escaped.
// Nothing when the target has control bytes or a broken escape.
std::optional<std::string> signalEscapedPath(std::string_view target, std::string_view path) {
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      if (!signalHex(path[i + 1]) || !signalHex(path[i + 2])) return std::nullopt;
      out.append(path.substr(i, 3));
      i += 2;
    } else if (signalPathByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

void NetherNetAdapter::Impl::startSignal(tcp::socket sock) {
  auto s = std::make_shared<Signal>(std::move(sock), strand);
  s->key = ++next_client;
  s->buf.reset(new char[kSignalReadChunk]);
  auto [c, cf] = WithTimeout(ctx, opts.client_deadline);
  s->ctx = c;
  s->cancel = std::move(cf);
  clients[s->key] = s;
  armDeadline(s, opts.client_deadline);
  readRequest(s);
}

// The connection's deadline: a read or write in progress fails as timed out; a BDS request
// or an address lookup in progress is given up.
void NetherNetAdapter::Impl::armDeadline(const SignalPtr& s, std::chrono::milliseconds after) {
  s->deadline.expires_after(after);
  auto self = shared_from_this();
  s->deadline.async_wait([self, s](const error_code& ec) {
    if (ec || s->done) return;
    s->timed_out = true;
    s->cancel();
    error_code ignored;
    s->sock.cancel(ignored);
    if (s->exchange) {
      BdsClient::Cancel(s->exchange);
      s->exchange.reset();
      self->fail(s, Error(ErrDeadlineExceeded));
    } else if (s->awaiting_advertise) {
      s->awaiting_advertise = false;
      self->fail(s, Error(ErrDeadlineExceeded));
    }
  });
}

void NetherNetAdapter::Impl::readRequest(const SignalPtr& s) {
  auto self = shared_from_this();
  s->sock.async_read_some(
      asio::buffer(s->buf.get(), kSignalReadChunk), [self, s](const error_code& ec, std::size_t n) {
        if (s->done) return;
        if (ec) {
          Error err = s->timed_out ? Error(platform::ErrTimeout) : NetherNetIOError(ec);
          return self->fail(s, s->reader.End(err));
        }
        switch (s->reader.Feed(std::string_view(s->buf.get(), n))) {
          case NetherNetRequestReader::State::kDone:
            s->buf.reset();
            return self->onRequest(s);
          case NetherNetRequestReader::State::kFailed:
            return self->fail(s, s->reader.error());
          case NetherNetRequestReader::State::kNeedMore:
            return self->readRequest(s);
        }
      });
}

void NetherNetAdapter::Impl::onRequest(const SignalPtr& s) {
  NetherNetRequest& req = s->reader.request();
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  const bool has_query = q != std::string_view::npos;
  std::string_view path = target.substr(0, q);
  std::string_view query = has_query ? target.substr(q + 1) : std::string_view();
  s->endpoint = path == "/v1/join"                                 ? "discovery"
                : path.size() > 8 && path.starts_with("/v1/join/") ? "join"
                                                                   : "unknown";
  std::string method_label =
      req.method == "GET" || req.method == "POST" ? req.method : std::string("unsupported");
  log(fmt::format("[NetherNet] HTTP {} endpoint={}, query={}, body={}B.", method_label, s->endpoint,
                  has_query, req.body.size()));

  const bool is_post = req.method == "POST";
  bool pass = req.method == "GET" && path == "/v1/join";
  if (is_post && path.starts_with("/v1/join/")) {
    std::string_view id = path.substr(9);
    pass = !id.empty() && id.find('/') == std::string_view::npos;
  }
  if (!pass) {
    return respond(s, respondNetherNet(404, "text/plain", "Unknown NetherNet endpoint.", nullptr));
  }
  auto escaped = signalEscapedPath(target, path);
  if (!escaped) return fail(s, NetherNetFormatError("invalid HTTP request target"));
  std::string bds_target = *escaped;
  if (has_query) {
    bds_target += '?';
    bds_target += query;
  }
  if (is_post) {
    if (auto st = prepareJoin(s, req); !st) return fail(s, st.error());
  }

  NetherNetHeaders headers;
  auto listed = netherNetConnectionHeaders(req.headers);
  for (const auto& [name, values] : req.headers) {
    std::string lower = base::ToLower(name);
    if (netherNetHopByHop(name) || listed.contains(lower) || lower == "accept-encoding" ||
        lower.starts_with("content-")) {
      continue;
    }
    headers[name] = values;
  }
  headers["Accept-Encoding"] = {"gzip, deflate, br"};
  if (is_post) headers["Content-Type"] = {"application/sdp"};

  s->progress.stage = "backend response headers";
  auto self = shared_from_this();
  s->exchange = bds->Send(
      req.method, std::move(bds_target), std::move(headers), std::move(req.body),
      [self, s](int status) { self->onBdsHeaders(s, status); },
      [self, s](Result<BdsResponse> r) {
        s->exchange.reset();
        self->onBdsDone(s, std::move(r));
      });
}

// A join: the offer goes to BDS rewritten around a bridge socket of its own.
Status NetherNetAdapter::Impl::prepareJoin(const SignalPtr& s, NetherNetRequest& req) {
  if (!base::IsValidUTF8(req.body)) return Fail(NetherNetFormatError("invalid UTF-8 SDP"));
  auto free = opts.free_descriptors ? opts.free_descriptors() : std::nullopt;
  if (free && *free < opts.min_free_descriptors &&
      evictUnauthenticated(opts.min_free_descriptors - *free) > 0) {
    free = opts.free_descriptors();
  }
  if (free && *free < opts.min_free_descriptors) {
    return Fail(
        Error(fmt::format("only {} file descriptors left", *free), &ErrNetherNetDescriptors));
  }
  auto bridge = reserveBridge();
  if (!bridge) return Fail(bridge.error());
  s->bridge = std::move(*bridge);
  error_code ec;
  udp::endpoint local = s->bridge->local_endpoint(ec);
  if (ec) return Fail(NetherNetIOError(ec));
  auto offer = RewriteNetherNetOffer(req.body, local);
  if (!offer) return Fail(NetherNetFormatError(offer.error().What()));
  s->offer = std::move(req.body);
  req.body = std::move(*offer);
  return Ok();
}

void NetherNetAdapter::Impl::onBdsHeaders(const SignalPtr& s, int status) {
  bool was_down = backend_unavailable;
  backend_unavailable = false;
  if (was_down) log("[NetherNet] BDS reachable again; signaling requests can resume.");
  log(fmt::format("[NetherNet] BDS endpoint={} returned HTTP {}.", s->endpoint, status));
  s->progress.stage = "backend response body";
}

void NetherNetAdapter::Impl::onBdsDone(const SignalPtr& s, Result<BdsResponse> r) {
  if (s->done) return;
  if (!r) return fail(s, r.error());
  s->bds = std::move(*r);
  std::string encoding;
  if (auto it = s->bds.headers.find("Content-Encoding"); it != s->bds.headers.end()) {
    encoding = it->second.front();
  }
  auto body = readNetherNetResponse(s->bds.body, encoding);
  if (!body) return fail(s, body.error());
  s->bds.body = std::move(*body);
  if (s->reader.request().method == "POST" && s->bds.status >= 200 && s->bds.status <= 299) {
    s->progress.stage = "public ingress resolution";
    s->awaiting_advertise = true;
    auto self = shared_from_this();
    advertise(s->ctx, [self, s](Result<udp::endpoint> pub) {
      asio::post(self->strand, [self, s, pub = std::move(pub)]() mutable {
        if (s->done || !s->awaiting_advertise) return;
        s->awaiting_advertise = false;
        self->afterAdvertise(s, std::move(pub));
      });
    });
    return;
  }
  respondBds(s);
}

void NetherNetAdapter::Impl::afterAdvertise(const SignalPtr& s, Result<udp::endpoint> pub) {
  if (!pub) return fail(s, pub.error());
  s->progress.stage = "SDP routing";
  std::string answer;
  if (auto st = recordNegotiation(s, *pub, &answer); !st) return fail(s, st.error());
  s->bds.body = std::move(answer);
  respondBds(s);
}

// BDS's status, type, headers and (decoded, perhaps rewritten) body go to the player.
void NetherNetAdapter::Impl::respondBds(const SignalPtr& s) {
  std::string content_type;
  if (auto it = s->bds.headers.find("Content-Type"); it != s->bds.headers.end()) {
    content_type = it->second.front();
  }
  respond(s, respondNetherNet(s->bds.status, content_type, s->bds.body, &s->bds.headers));
}

Status NetherNetAdapter::Impl::recordNegotiation(const SignalPtr& s, const udp::endpoint& pub,
                                                 std::string* answer) {
  if (!base::IsValidUTF8(s->bds.body)) return Fail(NetherNetFormatError("invalid UTF-8 SDP"));
  auto rewritten = RewriteNetherNet(s->offer, s->bds.body, backend.address(), pub, local_addresses);
  if (!rewritten) return Fail(NetherNetFormatError(rewritten.error().What()));
  NetherNetBinding& b = rewritten->binding;
  if (b.target.address().is_v6() && backend.address().is_v6() &&
      b.target.address().to_v6().scope_id() == 0 && SameIP(b.target.address(), backend.address())) {
    auto v6 = b.target.address().to_v6();
    v6.scope_id(backend.address().to_v6().scope_id());
    b.target.address(v6);
  }
  if (closed || bindings.size() >= opts.max_negotiations || bindings.contains(b.server_ufrag)) {
    return Fail("NetherNet negotiation unavailable or at capacity");
  }
  auto n = std::make_shared<Negotiation>();
  n->binding = std::move(b);
  n->socket = std::move(s->bridge);
  n->id = ++next_id;
  n->last_active = now();
  bindings[n->binding.server_ufrag] = n;
  s->negotiation = n;
  descriptors_short = false;
  relayWait(n);
  log(
      fmt::format("[NetherNet] Negotiation #{} routed through {}; internal UDP port {}; awaiting "
                  "authenticated UDP.",
                  n->id, SourceKey(pub), n->binding.target.port()));
  *answer = std::move(rewritten->answer);
  return Ok();
}

void NetherNetAdapter::Impl::respond(const SignalPtr& s, std::string bytes) {
  s->progress.stage = "client response";
  s->out = std::move(bytes);
  auto self = shared_from_this();
  asio::async_write(s->sock, asio::buffer(s->out), [self, s](const error_code& ec, std::size_t) {
    if (s->done) return;
    if (ec) {
      return self->fail(s, s->timed_out ? Error(platform::ErrTimeout) : NetherNetIOError(ec));
    }
    s->delivered = true;
    self->finishSignal(s);
  });
}

void NetherNetAdapter::Impl::fail(const SignalPtr& s, const Error& err) {
  if (s->done) return;
  const auto& p = s->progress;
  if (closed || ctx.Done()) return finishSignal(s);
  if (Is(err, ErrNetherNetTLSProbe)) {
    log("[NetherNet] TLS/HTTPS probe received on HTTP signaling listener; connection closed "
        "(TLS is not configured).");
    return finishSignal(s);
  }
  if (p.stage == "headers" && p.header_bytes == 0 &&
      (Is(err, ErrNetherNetEOF) || Is(err, ErrNetherNetClosed) || netherNetConnectionReset(err))) {
    return finishSignal(s);
  }
  if (Is(err, ErrNetherNetDescriptors)) {
    if (!descriptors_short) {
      descriptors_short = true;
      log("[NetherNet] Too few free file descriptors for a new negotiation; returning HTTP 503 "
          "until connections close.");
    }
    return failResponse(s, 503, kSignalDescriptors);
  }
  const bool backend_stage =
      p.stage == "backend response headers" || p.stage == "backend response body";
  if (backend_stage && !Is(err, ErrNetherNetFormat)) {
    if (!backend_unavailable) {
      backend_unavailable = true;
      log("[NetherNet] BDS unavailable at the configured local endpoint; returning HTTP 503. "
          "Start/check BDS and retry; the adapter remains available.");
    }
    return failResponse(s, 503, kSignalBdsDown);
  }
  int status = 502;
  if (NetherNetTimedOut(err) && (p.stage == "headers" || p.stage == "body")) {
    status = 408;
  } else if (Is(err, ErrNetherNetFormat)) {
    status = 400;
  }
  log(fmt::format("[NetherNet] Signaling failed at {}; headers={}B, body={}/{}B.", p.stage,
                  p.header_bytes, p.body_read, p.body_length));
  failResponse(s, status, kSignalFailed);
}

void NetherNetAdapter::Impl::failResponse(const SignalPtr& s, int status, std::string_view body) {
  s->out = respondNetherNet(status, "text/plain", body, nullptr);
  s->timed_out = false;
  armDeadline(s, opts.failure_write);
  auto self = shared_from_this();
  asio::async_write(s->sock, asio::buffer(s->out),
                    [self, s](const error_code&, std::size_t) { self->finishSignal(s); });
}

void NetherNetAdapter::Impl::finishSignal(const SignalPtr& s) {
  if (s->done) return;
  s->done = true;
  s->deadline.cancel();
  s->cancel();
  s->awaiting_advertise = false;
  BdsClient::Cancel(s->exchange);
  s->exchange.reset();
  if (s->bridge) closeSocket(*s->bridge);
  if (s->negotiation && !s->delivered) removeNegotiation(s->negotiation);
  s->negotiation.reset();
  error_code ignored;
  s->sock.shutdown(tcp::socket::shutdown_both, ignored);
  closeSocket(s->sock);
  clients.erase(s->key);
}

}  // namespace kv::tunnel::nethernet
