// Relay benchmark: bulk TCP through the tunnel client and the fake tunnel node on loopback, one
// relay and 16 in parallel, against a plain loopback TCP copy measured in the same run; the
// round trip of UDP datagrams while the TCP relays are saturated; the memory of an idle relay.
//
// The node and the local servers run in a helper process (tunnel_relay_node), so this
// process's memory is the tunnel client's. A plain program: prints one table.
//
// Uploads have no flow control toward the node: when the node delivers faster than the local
// server takes it for 256 buffers, the relay is closed as too slow, and that round counts as
// closed instead of giving a rate.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "platform/spawn.h"
#include "tunnel/client.h"
#include "tunnel/factory.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSingleBytes = 1024ull * 1024 * 1024;
constexpr std::size_t kParallelBytes = 128ull * 1024 * 1024;  // per stream
constexpr int kStreams = 16;
constexpr int kRounds = 3;
constexpr int kIdleRelays = 1000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class Helper {
 public:
  Helper() {
    auto c = kv::platform::Spawn({.program = KV_TUNNEL_RELAY_NODE_PATH}, {.in = true, .out = true});
    if (!c) throw std::runtime_error(c.error().What());
    child_ = std::move(*c);
    in_ = child_->TakeStdin();
    out_ = child_->TakeStdout();
    for (;;) {
      std::string l = Line();
      if (l == "READY") break;
      if (auto eq = l.find('='); eq != std::string::npos) vars_[l.substr(0, eq)] = l.substr(eq + 1);
    }
  }
  ~Helper() {
    in_->Close();
    child_->WaitExit();
    child_->Release();
  }
  std::string Var(const std::string& k) { return vars_[k]; }
  std::string Ask(const std::string& cmd) {
    (void)in_->Write(cmd + "\n");
    return Line();
  }
  std::string Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char tmp[4096];
      auto n = out_->Read(tmp, sizeof tmp);
      if (!n || *n == 0) throw std::runtime_error("the node helper ended");
      buf_.append(tmp, *n);
    }
  }

 private:
  std::unique_ptr<kv::platform::ChildProcess> child_;
  std::unique_ptr<kv::platform::PipeWriter> in_;
  std::unique_ptr<kv::platform::PipeReader> out_;
  std::string buf_;
  std::map<std::string, std::string> vars_;
};

tcp::endpoint local(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Reads `bytes` from a new connection to `port`.
void download(int port, std::size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(local(port));
  std::vector<char> buf(256 * 1024);
  std::size_t got = 0;
  while (got < bytes) got += s.read_some(asio::buffer(buf));
}

void upload(int port, std::size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(local(port));
  std::string block(256 * 1024, 'u');
  std::size_t sent = 0;
  while (sent < bytes) sent += asio::write(s, asio::buffer(block));
}

// MB/s of `streams` parallel copies of `bytes` each.
double rate(const char* what, int streams, std::size_t bytes,
            const std::function<void(std::size_t)>& copy) {
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&] {
      try {
        copy(bytes);
      } catch (const std::exception& e) {
        if (failed++ == 0) std::cerr << what << ": " << e.what() << "\n";
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed > 0) return 0;
  return static_cast<double>(bytes) * streams / seconds(Clock::now() - start) / 1e6;
}

// The median of the rounds that completed (a relay may be closed under it, see below).
double median(std::vector<double> v) {
  std::erase(v, 0.0);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int failures(const std::vector<double>& v) {
  return static_cast<int>(std::count(v.begin(), v.end(), 0.0));
}

struct Rtt {
  double p50 = 0, p99 = 0, max = 0;
  int lost = 0;
};

Rtt udpRoundTrips(int port, int samples) {
  asio::io_context io;
  udp::socket s(io);
  s.open(udp::v4());
  s.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  s.non_blocking(true);
  std::vector<double> ms;
  Rtt r;
  char buf[2048];
  for (int i = 0; i < samples; ++i) {
    std::string msg = fmt::format("{:08d}", i) + std::string(92, 'd');
    auto sent = Clock::now();
    s.send(asio::buffer(msg));
    bool ok = false;
    while (Clock::now() - sent < 500ms) {
      boost::system::error_code ec;
      std::size_t n = s.receive(asio::buffer(buf), 0, ec);
      if (!ec && std::string_view(buf, n) == msg) {
        ok = true;
        break;
      }
      if (ec && ec != asio::error::would_block) break;
    }
    if (ok) {
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    } else {
      r.lost++;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (ms.empty()) return r;
  std::sort(ms.begin(), ms.end());
  r.p50 = ms[ms.size() / 2];
  r.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  r.max = ms.back();
  return r;
}

}  // namespace

int main() try {
  using namespace kv::tunnel;
  Helper helper;
  auto io = std::make_shared<IoCore>();
  IoRunner runner(io, 2);
  kv::base::TaskGroup blocking;
  HostStates hosts;
  std::string control = helper.Var("CONTROL");
  int source = std::stoi(helper.Var("SOURCE")), sink = std::stoi(helper.Var("SINK"));
  int udp_echo = std::stoi(helper.Var("UDP"));

  std::vector<std::shared_ptr<Client>> clients;
  auto start = [&](const std::string& tunnel, const std::string& protocol, int port) {
    ClientEnv env;
    env.io = io;
    env.host_state = hosts.Get("service:" + tunnel);
    env.candidates = [] { return std::vector<std::string>{"127.0.0.1"}; };
    env.run_blocking = [&](std::function<void()> fn) {
      return blocking.Spawn([fn = std::move(fn)](const kv::Context&) { fn(); });
    };
    auto c = Client::Make({.key = "service:" + tunnel + ":" + protocol,
                           .tunnel_id = tunnel,
                           .control_host = control,
                           .control_token = "bench",
                           .local_port = port,
                           .local_host = "127.0.0.1",
                           .protocol = protocol},
                          std::move(env));
    if (auto st = c->Start(); !st) throw std::runtime_error(st.error().What());
    clients.push_back(c);
  };
  auto publicPorts = [&](const std::string& tunnel) {
    std::string l = helper.Ask("expose " + tunnel);  // "PUBLIC tcp udp"
    auto a = l.find(' '), b = l.rfind(' ');
    return std::pair<int, int>{std::stoi(l.substr(a + 1, b - a - 1)), std::stoi(l.substr(b + 1))};
  };
  start("down", "tcp", source);
  start("down", "udp", udp_echo);
  start("up", "tcp", sink);
  start("idle", "tcp", sink);
  std::this_thread::sleep_for(200ms);  // the node reads the handshakes
  auto [down, down_udp] = publicPorts("down");
  auto up = publicPorts("up").first;
  auto idle = publicPorts("idle").first;

  // Idle relays first, while the heap holds nothing the bulk phases freed.
  std::this_thread::sleep_for(300ms);
  long before = rssKiB();
  std::string answer = helper.Ask(fmt::format("idle {} {}", kIdleRelays, idle));
  int opened = std::stoi(answer.substr(answer.find(' ') + 1));
  std::this_thread::sleep_for(500ms);
  long after = rssKiB();

  std::vector<double> raw1, relay1, raw16, relay16, rawup, relayup;
  for (int r = 0; r < kRounds; ++r) {
    raw1.push_back(
        rate("raw download", 1, kSingleBytes, [&](std::size_t n) { download(source, n); }));
    relay1.push_back(
        rate("relay download", 1, kSingleBytes, [&](std::size_t n) { download(down, n); }));
    raw16.push_back(rate("raw downloads", kStreams, kParallelBytes,
                         [&](std::size_t n) { download(source, n); }));
    relay16.push_back(rate("relay downloads", kStreams, kParallelBytes,
                           [&](std::size_t n) { download(down, n); }));
    rawup.push_back(rate("raw upload", 1, kSingleBytes, [&](std::size_t n) { upload(sink, n); }));
    relayup.push_back(rate("relay upload", 1, kSingleBytes, [&](std::size_t n) { upload(up, n); }));
  }

  Rtt raw_quiet = udpRoundTrips(udp_echo, 1000);
  Rtt quiet = udpRoundTrips(down_udp, 1000);
  std::atomic<bool> loaded{true};
  std::vector<std::thread> load;
  for (int i = 0; i < kStreams; ++i) {
    load.emplace_back([&] {
      try {
        while (loaded.load()) download(down, 64ull * 1024 * 1024);
      } catch (const std::exception& e) {
        std::cerr << "load: " << e.what() << "\n";
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  Rtt busy = udpRoundTrips(down_udp, 3000);
  Rtt raw_busy = udpRoundTrips(udp_echo, 1000);
  loaded.store(false);
  for (auto& t : load) t.join();

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::cout << fmt::format(
      "tunnel_relay (median of {} rounds, MB/s)\n"
      "  download, 1 stream       raw {:8.0f}   relay {:8.0f}   relay/raw {:.2f}\n"
      "  download, {} streams     raw {:8.0f}   relay {:8.0f}   relay/raw {:.2f}"
      "   (relay/raw single {:.2f})\n"
      "  upload, 1 stream         raw {:8.0f}   relay {:8.0f}   relay/raw {:.2f}"
      "   (rounds whose relay was closed: {})\n"
      "UDP round trip (ms)\n"
      "  direct to the echo       p50 {:.3f}  p99 {:.3f}  max {:.3f}  lost {}   (quiet)\n"
      "  through the tunnel       p50 {:.3f}  p99 {:.3f}  max {:.3f}  lost {}   (quiet)\n"
      "  through the tunnel       p50 {:.3f}  p99 {:.3f}  max {:.3f}  lost {}   ({} TCP relays "
      "saturated)\n"
      "  direct to the echo       p50 {:.3f}  p99 {:.3f}  max {:.3f}  lost {}   (just after)\n"
      "idle relays: {} opened, client RSS +{} KiB, {:.1f} KiB per relay\n",
      kRounds, median(raw1), median(relay1), ratio(median(relay1), median(raw1)), kStreams,
      median(raw16), median(relay16), ratio(median(relay16), median(raw16)),
      ratio(median(relay16), median(raw1)), median(rawup), median(relayup),
      ratio(median(relayup), median(rawup)), failures(relayup), raw_quiet.p50, raw_quiet.p99,
      raw_quiet.max, raw_quiet.lost, quiet.p50, quiet.p99, quiet.max, quiet.lost, busy.p50,
      busy.p99, busy.max, busy.lost, kStreams, raw_busy.p50, raw_busy.p99, raw_busy.max,
      raw_busy.lost, opened, after - before,
      opened > 0 ? static_cast<double>(after - before) / opened : 0.0);

  for (auto& c : clients) c->Stop();
  clients.clear();
  blocking.Close();
  runner.Finish();
  return 0;
} catch (const std::exception& e) {
  std::cerr << "tunnel_relay_bench: " << e.what() << "\n";
  return 1;
}
