// Console WebSocket fan-out: a server prints 200,000 console lines while ten browsers follow it
// over the panel's console WebSocket. Reports what each browser receives per second and the
// latency the panel adds between the output pump and the browser (p50, p99), with and without
// one more browser that never reads; once with the lines printed as fast as the pipe takes
// them, once paced at 100,000 lines per second.
//
// The latency of a line is the time it reached the browser minus the time the same line
// reached a plain console subscriber in this process, which the runtime feeds exactly as it
// feeds the panel's console sockets.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <stdexcept>
#include <string_view>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/json.h"
#include "host/host.h"
#include "local/manager.h"
#include "local/process.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "webpanel/service.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr long kLines = 200'000;
constexpr int kFollowers = 10;
constexpr int kServerID = 1;
const std::string kEmail = "owner@example.com";
const std::string kPassword = "owner-pw";
const std::string kDevice = "bench-device";

std::string g_root;

long lineIndex(std::string_view line) {
  constexpr std::string_view kMark = "flood line ";
  auto at = line.find(kMark);
  if (at == std::string_view::npos) return -1;
  long i = 0;
  for (char c : line.substr(at + kMark.size(), 9)) {
    if (c < '0' || c > '9') return -1;
    i = i * 10 + (c - '0');
  }
  return i;
}

// The stand-in server: waits for a line on standard input, then prints `lines` numbered lines of
// about 85 bytes, at `rate` lines per second (0: as fast as it can).
int flood(long lines, long rate) {
  std::string go;
  std::getline(std::cin, go);
  std::string buf;
  char line[128];
  auto start = Clock::now();
  constexpr long kChunk = 100;
  for (long i = 0; i < lines; ++i) {
    int len = std::snprintf(line, sizeof line,
                            "[12:00:00] [Server thread/INFO]: flood line %09ld the quick brown fox "
                            "jumps over\n",
                            i);
    buf.append(line, static_cast<size_t>(len));
    bool last = i + 1 == lines;
    if ((rate > 0 && (i + 1) % kChunk == 0) || buf.size() >= (1 << 20) - 128 || last) {
      if (rate > 0) {
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds((i + 1) * 1'000'000 / rate));
      }
      size_t off = 0;
      while (off < buf.size()) {
        ssize_t w = ::write(1, buf.data() + off, buf.size() - off);
        if (w <= 0) return 1;
        off += static_cast<size_t>(w);
      }
      buf.clear();
    }
  }
  return 0;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The account API: the tests' stand-in, with one owner and one server on this PC.
std::unique_ptr<kv::testing::FakeAccountAPI> fakeAccountAPI(const std::string& folder) {
  auto api = std::make_unique<kv::testing::FakeAccountAPI>();
  api->AddAccount({.id = 1, .email = kEmail, .password = kPassword, .username = "bench"});
  api->SetServers(kEmail, kv::base::Json::array({kv::base::Json{{"id", kServerID},
                                                                {"user_id", 1},
                                                                {"name", "Flood"},
                                                                {"game_id", 1},
                                                                {"game_slug", "terraria"},
                                                                {"path", folder},
                                                                {"port", 7777},
                                                                {"role", "owner"},
                                                                {"device_id", kDevice}}}));
  return api;
}

// One browser following the console: every flood line's first arrival time, by line number.
// It reads its socket in large reads and takes apart the frames itself, stamping each line with
// the time its bytes came out of the socket: what is measured is the panel's latency up to the
// browser's socket, not how fast a WebSocket library parses 200,000 messages a second.
// A reader the panel closes reconnects at once, as the browser does, and goes on with the
// backlog and the live lines; what it missed in between stays missing.
class Follower {
 public:
  Follower(int port, const std::string& cookie, bool reads)
      : port_(port), cookie_(cookie), arrival_(kLines, 0), reads_(reads) {
    connect();
    if (reads_) thread_ = std::jthread([this] { run(); });
  }
  ~Follower() { Stop(); }

  // Done once the flood's last line came (a reconnected reader never gets what it missed), or
  // the connection ended for good.
  bool Done() const { return last_seen_.load() || ended_.load(); }
  long Received() const { return received_.load(); }
  int Reconnects() const { return reconnects_.load(); }
  const std::vector<std::int64_t>& Arrivals() const { return arrival_; }
  // Whether the panel dropped this connection (for the one that never reads).
  bool ClosedByPanel() {
    std::lock_guard lk(mu_);
    boost::system::error_code ec;
    std::vector<char> scratch(1 << 16);
    sock_->non_blocking(true);
    for (;;) {
      sock_->read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block) return false;
      if (ec) return true;
    }
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      boost::system::error_code ignored;
      if (sock_) sock_->shutdown(tcp::socket::shutdown_both, ignored);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The opening handshake by hand, so that frames sent right behind the answer stay ours.
  void connect() {
    auto sock = std::make_unique<tcp::socket>(ioc_);
    sock->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string req = "GET /api/server/" + std::to_string(kServerID) +
                            "/console/ws HTTP/1.1\r\nHost: " + host +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nCookie: kvp_sid=" +
                            cookie_ + "\r\n\r\n";
    asio::write(*sock, asio::buffer(req));
    std::string in;
    char chunk[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      size_t n = sock->read_some(asio::buffer(chunk));
      in.append(chunk, n);
    }
    if (in.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade");
    in.erase(0, head_end + 4);
    std::lock_guard lk(mu_);
    sock_ = std::move(sock);
    pending_ = std::move(in);
  }

  // Takes the whole frames off the front of pending_; false once the panel closed.
  bool takeFrames(std::int64_t t) {
    size_t off = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(pending_.data());
    for (;;) {
      size_t left = pending_.size() - off;
      if (left < 2) break;
      std::uint64_t len = b[off + 1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (left < 4) break;
        len = (std::uint64_t{b[off + 2]} << 8) | b[off + 3];
        head = 4;
      } else if (len == 127) {
        if (left < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[off + 2 + static_cast<size_t>(i)];
        head = 10;
      }
      if (left < head + len) break;
      const int opcode = b[off] & 0x0f;
      if (opcode == 8) return false;
      if (opcode == 1) note(std::string_view(pending_).substr(off + head, len), t);
      off += head + len;
    }
    pending_.erase(0, off);
    return true;
  }

  void note(std::string_view line, std::int64_t t) {
    long i = lineIndex(line);
    if (i < 0 || i >= kLines || arrival_[static_cast<size_t>(i)] != 0) return;
    arrival_[static_cast<size_t>(i)] = t;
    received_.fetch_add(1, std::memory_order_relaxed);
    if (i == kLines - 1) last_seen_ = true;
  }

  void run() {
    std::vector<char> chunk(1 << 18);
    bool open = takeFrames(nowNs());
    for (;;) {
      boost::system::error_code ec;
      size_t n = open ? sock_->read_some(asio::buffer(chunk), ec) : 0;
      if (open && !ec) {
        auto t = nowNs();
        pending_.append(chunk.data(), n);
        open = takeFrames(t);
        if (open) continue;
      }
      {
        std::lock_guard lk(mu_);
        if (stopping_ || last_seen_.load()) break;
      }
      ++reconnects_;
      try {
        connect();
      } catch (const std::exception&) {
        break;
      }
      open = takeFrames(nowNs());
    }
    ended_ = true;
  }

  const int port_;
  const std::string cookie_;
  asio::io_context ioc_;
  std::mutex mu_;
  std::unique_ptr<tcp::socket> sock_;
  std::string pending_;  // bytes of frames not yet whole
  bool stopping_ = false;
  std::vector<std::int64_t> arrival_;
  std::atomic<long> received_{0};
  std::atomic<int> reconnects_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> last_seen_{false};
  bool reads_;
  std::jthread thread_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

void BM_ConsoleFanOut(benchmark::State& state) {
  const bool with_stalled = state.range(0) != 0;
  const long rate = state.range(1);
  std::string folder = g_root + "/server";
  fs::create_directories(folder);
  // The server is this program in its flooding role: it waits for "go" on its console.
  std::string script = folder + "/start.sh";
  std::ofstream(script) << "#!/bin/bash\nexec '" << fs::read_symlink("/proc/self/exe").string()
                        << "' --flood " << kLines << " " << rate << "\n";
  ::chmod(script.c_str(), 0755);

  auto account = fakeAccountAPI(folder);
  // The panel's sign-in below must not end the host's own token.
  account->KeepEarlierTokens();
  kv::session::State host{
      .email = kEmail, .token = account->IssueToken(kEmail), .device_id = kDevice};
  auto store = std::make_shared<kv::session::Store>();
  if (!store->Save(host)) return state.SkipWithError("the session could not be saved");

  double rate_sum = 0, p50 = 0, p99 = 0, max_ms = 0, slowest_rate = 0;
  long incomplete = 0, missing = 0, unseen = 0, reconnected = 0, incomplete_unclosed = 0;
  bool stalled_dropped = false;
  for (auto _ : state) {
    auto client = std::make_shared<kv::api::Client>(
        kv::api::NewAccountHTTPClient(), host, "",
        kv::api::ClientOptions{.base_url = account->URL(), .store = store});
    auto manager =
        std::make_shared<kv::local::Manager>(kv::local::Manager::Options{.store = store});
    kv::host::Host this_pc(client, manager);
    kv::webpanel::Service panel(this_pc, 0);
    auto l = kv::net::Listener::Listen("127.0.0.1", 0);
    if (!l || !panel.StartWithListener(std::move(*l))) return state.SkipWithError("no panel");
    int port = panel.Port();

    kv::net::HttpClient http;
    kv::net::HttpClient::Request login{
        .method = "POST",
        .url = "http://127.0.0.1:" + std::to_string(port) + "/api/auth/login",
        .body = kv::base::DumpJson(kv::base::Json{{"email", kEmail}, {"password", kPassword}})};
    auto resp = http.Do(kv::Context::Background(), login);
    if (!resp || resp->status != 200) return state.SkipWithError("sign-in failed");
    std::string set_cookie = resp->headers.find("Set-Cookie")->second;
    std::string cookie = set_cookie.substr(8, set_cookie.find(';') - 8);

    // As the browser does before it opens a console: the server list loads the catalogue.
    kv::net::HttpClient::Request list{.url = "http://127.0.0.1:" + std::to_string(port) +
                                             "/api/servers"};
    list.headers.emplace("Cookie", "kvp_sid=" + cookie);
    if (auto r = http.Do(kv::Context::Background(), list); !r || r->status != 200) {
      return state.SkipWithError("server list failed");
    }

    auto p = manager->GetOrCreate(kServerID, folder, "terraria", 7777);
    std::vector<std::int64_t> pumped(kLines, 0);
    auto unsubscribe = p->OnLine(kv::local::LineSink{[&pumped](std::span<const std::string> lines) {
      auto t = nowNs();
      for (const auto& line : lines) {
        long i = lineIndex(line);
        if (i >= 0 && i < kLines) pumped[static_cast<size_t>(i)] = t;
      }
    }});
    if (!p->Start()) return state.SkipWithError("server did not start");

    std::vector<std::unique_ptr<Follower>> followers;
    for (int i = 0; i < kFollowers; ++i) {
      followers.push_back(std::make_unique<Follower>(port, cookie, true));
    }
    std::unique_ptr<Follower> stalled;
    if (with_stalled) stalled = std::make_unique<Follower>(port, cookie, false);
    // Let every console take its backlog and subscribe.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto start = Clock::now();
    (void)p->SendCommand("go");
    auto deadline = start + std::chrono::seconds(120);
    while (Clock::now() < deadline &&
           !std::all_of(followers.begin(), followers.end(), [](auto& f) { return f->Done(); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    unsubscribe();
    if (stalled) stalled_dropped = stalled->ClosedByPanel();
    for (auto& f : followers) f->Stop();

    std::vector<double> latency_ms;
    latency_ms.reserve(static_cast<size_t>(kLines) * kFollowers);
    rate_sum = 0;
    slowest_rate = 0;
    incomplete = 0;
    missing = 0;
    reconnected = 0;
    incomplete_unclosed = 0;
    unseen = std::count(pumped.begin(), pumped.end(), 0);
    for (auto& f : followers) {
      const auto& arrivals = f->Arrivals();
      std::int64_t first = 0, last = 0;
      for (long i = 0; i < kLines; ++i) {
        auto a = arrivals[static_cast<size_t>(i)];
        auto q = pumped[static_cast<size_t>(i)];
        if (a == 0 || q == 0) continue;
        if (first == 0 || a < first) first = a;
        last = std::max(last, a);
        latency_ms.push_back(static_cast<double>(a - q) / 1e6);
      }
      if (f->Received() < kLines) ++incomplete;
      if (f->Reconnects() > 0) ++reconnected;
      if (f->Received() < kLines && f->Reconnects() == 0) ++incomplete_unclosed;
      missing += kLines - f->Received();
      double secs = static_cast<double>(last - std::min(first, pumped[0])) / 1e9;
      double rate = secs > 0 ? static_cast<double>(f->Received()) / secs : 0;
      rate_sum += rate;
      slowest_rate = slowest_rate == 0 ? rate : std::min(slowest_rate, rate);
    }
    p50 = percentile(latency_ms, 0.50);
    p99 = percentile(latency_ms, 0.99);
    max_ms = latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end());
    (void)p->Kill();
    panel.Stop();
  }
  state.counters["lines_per_s_per_client"] = rate_sum / kFollowers;
  state.counters["slowest_client_lines_per_s"] = slowest_rate;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = max_ms;
  state.counters["clients_incomplete"] = static_cast<double>(incomplete);
  // Clients the panel closed (they reconnected), and incomplete ones it never told: the
  // latter must stay 0.
  state.counters["clients_reconnected"] = static_cast<double>(reconnected);
  state.counters["clients_incomplete_unclosed"] = static_cast<double>(incomplete_unclosed);
  // Lines that never reached the browsers, and lines the runtime never handed to a subscriber
  // of this process either.
  state.counters["lines_missing"] = static_cast<double>(missing);
  state.counters["lines_unseen_by_subscriber"] = static_cast<double>(unseen);
  if (with_stalled) state.counters["stalled_client_dropped"] = stalled_dropped ? 1 : 0;
}

BENCHMARK(BM_ConsoleFanOut)
    ->ArgNames({"stalled_client", "lines_per_s"})
    ->ArgsProduct({{0, 1}, {0, 100'000}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--flood")
    return flood(std::atol(argv[2]), std::atol(argv[3]));
  char tmpl[] = "/tmp/kv-console-ws-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_root = tmpl;
  ::setenv("APPDATA", (g_root + "/appdata").c_str(), 1);
  ::setenv("HOME", (g_root + "/home").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
