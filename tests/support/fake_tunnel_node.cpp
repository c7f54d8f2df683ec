#include "support/fake_tunnel_node.h"

#include <boost/asio.hpp>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace kv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::uint8_t kOpen = 1, kData = 2, kClose = 3, kPing = 4, kUDP = 5;
constexpr std::uint32_t kMaxLength = 16 * 1024 * 1024;
constexpr std::size_t kMaxHandshake = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Bytes queued toward the agent or a player before the side feeding it waits.
constexpr std::size_t kHighWater = 4 * 1024 * 1024;
constexpr std::size_t kKeptFrames = 100'000;

using Strand = asio::strand<asio::any_io_executor>;

std::uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

void putBE32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Length of the JSON object at the start of `s`; 0 while it is incomplete, npos when `s` does
// not start with one.
std::size_t jsonObjectEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] != '{') return std::string_view::npos;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

}  // namespace

std::string FakeTunnelNode::FrameWithLength(std::uint32_t length, std::uint8_t type,
                                            std::uint32_t id, std::string_view payload) {
  std::string out;
  out.reserve(9 + payload.size());
  putBE32(out, length);
  out += static_cast<char>(type);
  putBE32(out, id);
  out.append(payload);
  return out;
}

std::string FakeTunnelNode::Frame(std::uint8_t type, std::uint32_t id, std::string_view payload) {
  return FrameWithLength(static_cast<std::uint32_t>(payload.size() + 5), type, id, payload);
}

// A player runs on its link's strand, as a relay serves a link's players from one place: the
// frames between them are handed over without a post to another thread.
struct FakeTunnelNode::Player : std::enable_shared_from_this<Player> {
  Player(Impl* i, tcp::socket s, std::uint32_t player_id, Strand link_strand)
      : impl(i), strand(std::move(link_strand)), sock(std::move(s)), id(player_id) {}
  Impl* impl;
  Strand strand;
  tcp::socket sock;
  std::uint32_t id;
  std::weak_ptr<Link> link;
  std::string rframe;  // the next data frame, read into place behind its header
  std::deque<std::string> wq;
  std::vector<std::string> batch;  // being written
  std::vector<asio::const_buffer> bufs;
  std::atomic<std::size_t> queued{0};
  bool writing = false;
  bool close_after_flush = false;
  bool closed = false;
  std::function<void()> on_drain;  // the link waits for this player to drain

  void readMore();
  void write(std::string data);
  // Writes what the socket takes at once straight from `data`; the rest is queued.
  void writeView(std::string_view data);
  void writeNext();
  void closeNow();
  // A failed read or write: closed, and the agent told, as of a player that hangs up.
  void fail();
};

struct FakeTunnelNode::Link : std::enable_shared_from_this<Link> {
  Link(Impl* i, tcp::socket s) : impl(i), strand(s.get_executor()), sock(std::move(s)) {}
  Impl* impl;
  Strand strand;
  tcp::socket sock;
  std::string key, protocol;
  bool handshake_done = false;
  bool closed = false;
  bool reading = false;
  bool waiting_player = false;
  // Bytes read from the agent: frames are handled where they lie, in_beg..in_end.
  std::string in = std::string(512 * 1024, '\0');
  std::size_t in_beg = 0, in_end = 0;
  std::deque<std::string> wq;
  std::size_t wq_bytes = 0;
  bool writing = false;
  std::vector<std::string> batch;
  std::deque<std::function<void()>> blocked;  // players waiting for room
  std::unordered_map<std::uint32_t, std::shared_ptr<Player>> players;

  void readMore();
  void onBytes(std::size_t n);
  void handleFrame(std::uint8_t type, std::uint32_t id, std::string_view payload);
  // Queues bytes toward the agent; `resume` runs once there is room again.
  void send(std::string bytes, std::function<void()> resume = {});
  void writeNext();
  void closeNow();
};

struct FakeTunnelNode::Tunnel {
  explicit Tunnel(asio::io_context& io)
      : strand(asio::any_io_executor(io.get_executor())), acceptor(strand), udp_sock(strand) {}
  Strand strand;
  tcp::acceptor acceptor;
  udp::socket udp_sock;
  std::weak_ptr<Link> tcp_link, udp_link;
  std::mutex peers_mu;  // the peers are read on the links' strands too
  std::map<udp::endpoint, std::uint32_t> peer_ids;
  std::map<std::uint32_t, udp::endpoint> peers;
  std::vector<char> ubuf = std::vector<char>(65536);
  udp::endpoint from;
  Public ports;
};

class FakeTunnelNode::Impl {
 public:
  explicit Impl(Options o) : opts(std::move(o)), work(io.get_executor()), acceptor(io) {}

  Options opts;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::atomic<std::uint32_t> next_id{1};
  std::atomic<bool> stalled{false};
  std::atomic<bool> stall_after_handshake{false};
  std::atomic<bool> refuse{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> handshakes;
  std::deque<Received> frames;
  std::vector<std::shared_ptr<Link>> links;  // held while open, also when not reading
  int live_links = 0;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels;
  std::vector<std::jthread> threads;

  void accept();
  std::shared_ptr<Tunnel> tunnel(const std::string& key, int tcp_port = 0, int udp_port = 0);
  void acceptPlayers(const std::shared_ptr<Tunnel>& t);
  void receiveUDP(const std::shared_ptr<Tunnel>& t);
  std::shared_ptr<Link> linkFor(const std::string& key, const std::string& protocol);
  void record(Received r) {
    {
      std::lock_guard lk(mu);
      frames.push_back(std::move(r));
      while (frames.size() > kKeptFrames) frames.pop_front();
    }
    cv.notify_all();
  }
};

// ---- players ---------------------------------------------------------------------------------

void FakeTunnelNode::Player::readMore() {
  if (closed) return;
  auto self = shared_from_this();
  // Only the header is written here; the read fills the rest.
  rframe.resize_and_overwrite(9 + kChunk, [](char*, std::size_t n) { return n; });
  sock.async_read_some(
      asio::buffer(rframe.data() + 9, kChunk),
      asio::bind_executor(strand, [self](error_code ec, std::size_t n) {
        if (self->closed) return;
        auto link = self->link.lock();
        if (ec || !link) {
          self->fail();
          return;
        }
        if (!link->players.contains(self->id)) return;
        std::string frame = std::move(self->rframe);
        frame.resize(9 + n);
        frame.replace(0, 9,
                      FrameWithLength(static_cast<std::uint32_t>(n + 5), kData, self->id, ""));
        link->send(std::move(frame),
                   [self] { asio::post(self->strand, [self] { self->readMore(); }); });
      }));
}

void FakeTunnelNode::Player::write(std::string data) {
  if (closed) return;
  queued += data.size();
  wq.push_back(std::move(data));
  writeNext();
}

void FakeTunnelNode::Player::writeView(std::string_view data) {
  if (closed) return;
  if (!writing && wq.empty()) {
    error_code ec;
    std::size_t n = sock.write_some(asio::buffer(data), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      fail();
      return;
    }
    data.remove_prefix(std::min(n, data.size()));
    if (data.empty()) return;
  }
  write(std::string(data));
}

void FakeTunnelNode::Player::writeNext() {
  if (closed || writing) return;
  if (wq.empty()) {
    if (close_after_flush) closeNow();
    return;
  }
  writing = true;
  batch.clear();
  while (!wq.empty() && batch.size() < 64) {
    batch.push_back(std::move(wq.front()));
    wq.pop_front();
  }
  bufs.clear();
  for (const auto& b : batch) bufs.push_back(asio::buffer(b));
  auto self = shared_from_this();
  asio::async_write(sock, bufs, asio::bind_executor(strand, [self](error_code ec, std::size_t n) {
                      self->writing = false;
                      self->batch.clear();
                      self->queued -= n;
                      if (ec) {
                        self->fail();
                        return;
                      }
                      if (self->on_drain && self->queued < kHighWater / 2) {
                        auto fn = std::move(self->on_drain);
                        self->on_drain = nullptr;
                        fn();
                      }
                      self->writeNext();
                    }));
}

void FakeTunnelNode::Player::fail() {
  closeNow();
  auto l = link.lock();
  if (l && !l->closed && l->players.erase(id) > 0) l->send(Frame(kClose, id, ""));
}

void FakeTunnelNode::Player::closeNow() {
  if (closed) return;
  closed = true;
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  if (on_drain) {
    auto fn = std::move(on_drain);
    on_drain = nullptr;
    fn();
  }
}

// ---- control links ---------------------------------------------------------------------------

void FakeTunnelNode::Link::readMore() {
  if (closed || reading || waiting_player || impl->stalled.load()) return;
  if (handshake_done && impl->stall_after_handshake.load()) return;
  if (in_end == in.size()) {
    // Room behind what is kept: move it to the front, or grow for a frame larger than all.
    if (in_beg > 0) {
      std::memmove(in.data(), in.data() + in_beg, in_end - in_beg);
      in_end -= in_beg;
      in_beg = 0;
    } else {
      in.resize(in.size() * 2);
    }
  }
  reading = true;
  auto self = shared_from_this();
  sock.async_read_some(asio::buffer(in.data() + in_end, in.size() - in_end),
                       asio::bind_executor(strand, [self](error_code ec, std::size_t n) {
                         self->reading = false;
                         if (self->closed) return;
                         if (ec) {
                           self->closeNow();
                           return;
                         }
                         self->onBytes(n);
                         self->readMore();
                       }));
}

void FakeTunnelNode::Link::onBytes(std::size_t n) {
  in_end += n;
  if (!handshake_done) {
    std::string_view have(in.data() + in_beg, in_end - in_beg);
    std::size_t end = jsonObjectEnd(have);
    if (end == std::string::npos || (end == 0 && have.size() > kMaxHandshake)) {
      closeNow();
      return;
    }
    if (end == 0) return;
    std::string raw(have.substr(0, end));
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      closeNow();
      return;
    }
    std::string tunnel_id = j.value("tunnel_id", "");
    std::string extra = j.value("extra_port_id", "");
    protocol = j.value("protocol", "");
    key = extra.empty() ? tunnel_id : tunnel_id + "/" + extra;
    handshake_done = true;
    in_beg += end;
    int requested = 0;
    if (impl->opts.open_requested_ports) {
      auto rp = j.find("remote_port");
      if (rp != j.end() && rp->is_number_integer()) {
        auto v = rp->get<std::int64_t>();
        if (v > 0 && v <= 65535) requested = static_cast<int>(v);
      }
    }
    auto t = impl->tunnel(key, requested, requested);
    {
      std::lock_guard lk(impl->mu);
      impl->handshakes.push_back(raw);
      if (protocol == "udp") {
        t->udp_link = shared_from_this();
      } else {
        t->tcp_link = shared_from_this();
      }
    }
    impl->cv.notify_all();
  }
  if (impl->stall_after_handshake.load()) return;  // what came with the handshake stays unread
  while (!closed && !waiting_player) {
    std::size_t have = in_end - in_beg;
    if (have < 4) break;
    std::uint32_t length = be32(in.data() + in_beg);
    if (length < 5 || length > kMaxLength) {
      closeNow();
      return;
    }
    if (have < 4 + std::size_t{length}) break;
    auto type = static_cast<std::uint8_t>(in[in_beg + 4]);
    std::uint32_t id = be32(in.data() + in_beg + 5);
    std::string_view payload(in.data() + in_beg + 9, length - 5);
    in_beg += 4 + length;
    handleFrame(type, id, payload);
  }
  if (in_beg == in_end) in_beg = in_end = 0;
}

void FakeTunnelNode::Link::handleFrame(std::uint8_t type, std::uint32_t id,
                                       std::string_view payload) {
  if (type != kData || impl->opts.record_data) {
    Received r{.tunnel = key, .protocol = protocol, .type = type, .id = id, .size = payload.size()};
    if (type != kData && payload.size() <= 256) r.payload = std::string(payload);
    impl->record(std::move(r));
  }
  switch (type) {
    case kData: {
      auto it = players.find(id);
      if (it == players.end()) return;
      auto p = it->second;
      p->writeView(payload);
      if (!p->closed && p->queued.load() > kHighWater) {
        // Wait for this player before reading on.
        waiting_player = true;
        p->on_drain = [self = shared_from_this()] {
          asio::post(self->strand, [self] {
            self->waiting_player = false;
            self->onBytes(0);
            self->readMore();
          });
        };
      }
      return;
    }
    case kClose: {
      auto it = players.find(id);
      if (it == players.end()) return;
      auto p = it->second;
      players.erase(it);
      p->close_after_flush = true;
      p->writeNext();
      return;
    }
    case kPing:
      if (impl->opts.echo_pings && payload.empty()) send(Frame(kPing, 0, "echo"));
      return;
    case kUDP: {
      std::shared_ptr<Tunnel> t;
      {
        std::lock_guard lk(impl->mu);
        auto it = impl->tunnels.find(key);
        if (it != impl->tunnels.end()) t = it->second;
      }
      if (!t) return;
      udp::endpoint to;
      {
        std::lock_guard lk(t->peers_mu);
        auto it = t->peers.find(id);
        if (it == t->peers.end()) return;
        to = it->second;
      }
      // Sent from here: a datagram crosses no other thread on its way back to its peer.
      error_code ec;
      t->udp_sock.send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
      return;
    }
    default:
      return;
  }
}

void FakeTunnelNode::Link::send(std::string bytes, std::function<void()> resume) {
  if (closed) return;
  wq_bytes += bytes.size();
  wq.push_back(std::move(bytes));
  if (resume) {
    if (wq_bytes < kHighWater) {
      resume();
    } else {
      blocked.push_back(std::move(resume));
    }
  }
  writeNext();
}

void FakeTunnelNode::Link::writeNext() {
  if (closed || writing || wq.empty()) return;
  writing = true;
  batch.clear();
  std::vector<asio::const_buffer> bufs;
  while (!wq.empty() && bufs.size() < 64) {
    batch.push_back(std::move(wq.front()));
    wq.pop_front();
  }
  for (const auto& b : batch) bufs.push_back(asio::buffer(b));
  auto self = shared_from_this();
  asio::async_write(sock, bufs, asio::bind_executor(strand, [self](error_code ec, std::size_t n) {
                      self->writing = false;
                      self->wq_bytes -= n;
                      self->batch.clear();
                      if (ec) {
                        self->closeNow();
                        return;
                      }
                      while (!self->blocked.empty() && self->wq_bytes < kHighWater / 2) {
                        auto fn = std::move(self->blocked.front());
                        self->blocked.pop_front();
                        fn();
                      }
                      self->writeNext();
                    }));
}

void FakeTunnelNode::Link::closeNow() {
  if (closed) return;
  closed = true;
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  for (auto& [id, p] : players) p->closeNow();
  players.clear();
  blocked.clear();
  {
    std::lock_guard lk(impl->mu);
    impl->live_links--;
    std::erase_if(impl->links, [this](const auto& l) { return l.get() == this; });
  }
  impl->cv.notify_all();
}

// ---- the node --------------------------------------------------------------------------------

void FakeTunnelNode::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      accept();
      return;
    }
    if (refuse.load()) {
      s.close(ec);
      accept();
      return;
    }
    s.set_option(tcp::no_delay(true), ec);
    if (opts.link_receive_buffer > 0) {
      s.set_option(asio::socket_base::receive_buffer_size(opts.link_receive_buffer), ec);
    }
    auto link = std::make_shared<Link>(this, std::move(s));
    {
      std::lock_guard lk(mu);
      links.push_back(link);
      live_links++;
    }
    cv.notify_all();
    asio::post(link->strand, [link] { link->readMore(); });
    accept();
  });
}

std::shared_ptr<FakeTunnelNode::Tunnel> FakeTunnelNode::Impl::tunnel(const std::string& key,
                                                                     int tcp_port, int udp_port) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lk(mu);
    auto& slot = tunnels[key];
    if (slot) return slot;
    slot = std::make_shared<Tunnel>(io);
    t = slot;
  }
  auto addr = asio::ip::make_address(opts.host);
  error_code ec;
  tcp::endpoint tep(addr, static_cast<unsigned short>(tcp_port));
  t->acceptor.open(tep.protocol(), ec);
  t->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  t->acceptor.bind(tep, ec);
  t->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  udp::endpoint uep(addr, static_cast<unsigned short>(udp_port));
  t->udp_sock.open(uep.protocol(), ec);
  t->udp_sock.bind(uep, ec);
  {
    std::lock_guard lk(mu);
    t->ports.tcp_port = t->acceptor.is_open() ? t->acceptor.local_endpoint(ec).port() : 0;
    t->ports.udp_port = t->udp_sock.is_open() ? t->udp_sock.local_endpoint(ec).port() : 0;
  }
  asio::post(t->strand, [this, t] {
    acceptPlayers(t);
    receiveUDP(t);
  });
  return t;
}

void FakeTunnelNode::Impl::acceptPlayers(const std::shared_ptr<Tunnel>& t) {
  t->acceptor.async_accept(asio::make_strand(io), [this, t](error_code ec, tcp::socket s) {
    if (ec) {
      if (ec != asio::error::operation_aborted && t->acceptor.is_open()) acceptPlayers(t);
      return;
    }
    std::shared_ptr<Link> link;
    {
      std::lock_guard lk(mu);
      link = t->tcp_link.lock();
    }
    if (!link) {
      s.close(ec);
      acceptPlayers(t);
      return;
    }
    s.set_option(tcp::no_delay(true), ec);
    s.non_blocking(true, ec);  // for the writes straight from the link's bytes
    auto p = std::make_shared<Player>(this, std::move(s), next_id++, link->strand);
    p->link = link;
    asio::post(link->strand, [link, p] {
      if (link->closed) {
        p->closeNow();
        return;
      }
      link->players[p->id] = p;
      link->send(Frame(kOpen, p->id, ""));
      p->readMore();
    });
    acceptPlayers(t);
  });
}

void FakeTunnelNode::Impl::receiveUDP(const std::shared_ptr<Tunnel>& t) {
  // The datagram is read on the strand of the link that carries it, and framed there at once.
  std::shared_ptr<Link> link;
  {
    std::lock_guard lk(mu);
    link = opts.udp_over_tcp_link ? t->tcp_link.lock() : t->udp_link.lock();
  }
  Strand on = link ? link->strand : t->strand;
  t->udp_sock.async_receive_from(
      asio::buffer(t->ubuf), t->from,
      asio::bind_executor(on, [this, t, on](error_code ec, std::size_t n) {
        if (ec) {
          if (ec != asio::error::operation_aborted && t->udp_sock.is_open()) receiveUDP(t);
          return;
        }
        std::uint32_t id = 0;
        {
          std::lock_guard lk(t->peers_mu);
          auto [it, added] = t->peer_ids.try_emplace(t->from, 0);
          if (added) {
            it->second = next_id++;
            t->peers[it->second] = t->from;
          }
          id = it->second;
        }
        std::shared_ptr<Link> link;
        {
          std::lock_guard lk(mu);
          link = opts.udp_over_tcp_link ? t->tcp_link.lock() : t->udp_link.lock();
        }
        if (link) {
          std::string frame = Frame(kUDP, id, std::string_view(t->ubuf.data(), n));
          if (link->strand == on) {
            link->send(std::move(frame));
          } else {
            asio::post(link->strand, [link, frame = std::move(frame)]() mutable {
              link->send(std::move(frame));
            });
          }
        }
        receiveUDP(t);
      }));
}

std::shared_ptr<FakeTunnelNode::Link> FakeTunnelNode::Impl::linkFor(const std::string& key,
                                                                    const std::string& protocol) {
  std::lock_guard lk(mu);
  auto it = tunnels.find(key);
  if (it == tunnels.end()) return nullptr;
  return protocol == "udp" ? it->second->udp_link.lock() : it->second->tcp_link.lock();
}

FakeTunnelNode::FakeTunnelNode(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  auto& im = *impl_;
  tcp::endpoint ep(asio::ip::make_address(im.opts.host),
                   static_cast<unsigned short>(im.opts.control_port));
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(asio::socket_base::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen(asio::socket_base::max_listen_connections);
  control_port_ = im.acceptor.local_endpoint().port();
  im.accept();
  for (int i = 0; i < std::max(1, im.opts.threads); ++i) {
    im.threads.emplace_back([&im] { im.io.run(); });
  }
}

FakeTunnelNode::~FakeTunnelNode() {
  auto& im = *impl_;
  asio::post(im.io, [&im] {
    error_code ec;
    im.acceptor.close(ec);
  });
  DropLinks();
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::lock_guard lk(im.mu);
    for (auto& [k, t] : im.tunnels) tunnels.push_back(t);
  }
  for (auto& t : tunnels) {
    asio::post(t->strand, [t] {
      error_code ec;
      t->acceptor.close(ec);
      t->udp_sock.close(ec);
    });
  }
  im.work.reset();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!im.io.stopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  im.io.stop();
  for (auto& t : im.threads) t.join();
}

std::string FakeTunnelNode::ControlAddr() const {
  return impl_->opts.host + ":" + std::to_string(control_port_);
}

FakeTunnelNode::Public FakeTunnelNode::Expose(const std::string& tunnel, int tcp_port,
                                              int udp_port) {
  auto t = impl_->tunnel(tunnel, tcp_port, udp_port);
  std::lock_guard lk(impl_->mu);
  return t->ports;
}

std::vector<std::string> FakeTunnelNode::Handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}

bool FakeTunnelNode::WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->handshakes.size() >= n; });
}

int FakeTunnelNode::Links() const {
  std::lock_guard lk(impl_->mu);
  return impl_->live_links;
}

bool FakeTunnelNode::WaitForLinks(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->live_links == n; });
}

void FakeTunnelNode::DropLinks() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lk(impl_->mu);
    links = impl_->links;
  }
  for (auto& l : links) asio::post(l->strand, [l] { l->closeNow(); });
}

void FakeTunnelNode::StallReading(bool stalled) {
  impl_->stalled.store(stalled);
  if (stalled) return;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lk(impl_->mu);
    links = impl_->links;
  }
  for (auto& l : links) asio::post(l->strand, [l] { l->readMore(); });
}

void FakeTunnelNode::StallAfterHandshake(bool stalled) {
  impl_->stall_after_handshake.store(stalled);
  if (stalled) return;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lk(impl_->mu);
    links = impl_->links;
  }
  for (auto& l : links) {
    asio::post(l->strand, [l] {
      l->onBytes(0);
      l->readMore();
    });
  }
}

void FakeTunnelNode::RefuseLinks(bool refuse) { impl_->refuse.store(refuse); }

bool FakeTunnelNode::FloodUDP(const std::string& tunnel, const std::string& protocol,
                              std::uint32_t first_id, int peers, std::string_view payload) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::max(peers, 0)) * (payload.size() + 9));
  for (int i = 0; i < peers; ++i) {
    bytes += Frame(kUDP, first_id + static_cast<std::uint32_t>(i), payload);
  }
  return SendRaw(tunnel, protocol, std::move(bytes));
}

bool FakeTunnelNode::SendRaw(const std::string& tunnel, const std::string& protocol,
                             std::string bytes) {
  auto link = impl_->linkFor(tunnel, protocol);
  if (!link) return false;
  asio::post(link->strand, [link, b = std::move(bytes)]() mutable { link->send(std::move(b)); });
  return true;
}

bool FakeTunnelNode::SendFrame(const std::string& tunnel, const std::string& protocol,
                               std::uint8_t type, std::uint32_t id, std::string payload) {
  return SendRaw(tunnel, protocol, Frame(type, id, payload));
}

std::vector<FakeTunnelNode::Received> FakeTunnelNode::Frames() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->frames.begin(), impl_->frames.end()};
}

bool FakeTunnelNode::WaitForFrame(const std::function<bool(const Received&)>& pred,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& f : impl_->frames) {
      if (pred(f)) return true;
    }
    return false;
  });
}

void FakeTunnelNode::ClearFrames() {
  std::lock_guard lk(impl_->mu);
  impl_->frames.clear();
}

}  // namespace kv::testing
