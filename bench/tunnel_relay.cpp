// Relay benchmark: bulk TCP through the tunnel client and the fake tunnel node on loopback,
// downloads and uploads over one relay and 16 in parallel, against plain loopback TCP copies
// measured in the same run; an upload into a local server that stops reading for 200 ms every
// second (it must arrive whole: no relay is cut); the round trip of UDP datagrams carried on
// the same control link as 16 saturating downloads, beside a direct UDP echo under the same
// load, with the share of that time the client's thread ran and waited for a processor (and
// the helper's threads, which here share the processors a remote node would not); the
// memory of an idle relay; and how near one TCP connection comes to 16, which bounds what 16
// streams that share one control link can reach.
//
// The node and the local servers run in a helper process (tunnel_relay_node), so this
// process's memory is the tunnel client's; its CPU time is the client's and the load
// generators'. A plain program: prints one table.
//
//   tunnel_relay_bench [down1] [down16] [up1] [up16] [pausing] [udp] [idle] [KEY=BYTES]...
//
// runs only the parts named (all without arguments), for profiling one of them. KEY=BYTES sets
// one of the client's tunables for the run, to compare settings: unsent (the control link's
// unsent limit, 0 off), sndbuf and rcvbuf (its socket buffers), poll (the bulk bytes between
// two looks for datagrams).
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "beside.h"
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
constexpr std::size_t kParallelBytes = 64ull * 1024 * 1024;  // per stream
constexpr std::size_t kPausingBytes = 256ull * 1024 * 1024;
constexpr int kStreams = 16;
constexpr int kRounds = 3;
constexpr int kIdleRelays = 1000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The processors this process may run on (fewer than the machine's when pinned).
int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The machine's load averages (1, 5, 15 minutes) and its processors: the figures of a shared
// machine are read against them.
std::string machineLoad() {
  std::ifstream f("/proc/loadavg");
  double l1 = 0, l5 = 0, l15 = 0;
  f >> l1 >> l5 >> l15;
  return fmt::format("load {:.2f} {:.2f} {:.2f} on {} processors ({} of them for this run)",
                     l1, l5, l15, std::thread::hardware_concurrency(), usableProcessors());
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// User and system CPU seconds of this process so far.
std::pair<double, double> cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {secs(u.ru_utime), secs(u.ru_stime)};
}

// Nanoseconds a thread of this process has run and has waited for a processor so far. On a
// loaded machine the waits explain the tail of the round trips.
struct SchedTimes {
  double run_ns = 0;
  double wait_ns = 0;
};
SchedTimes schedTimes(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  SchedTimes t;
  f >> t.run_ns >> t.wait_ns;
  return t;
}

// The same summed over every thread of another process: the helper's node and local servers
// share the processors with the client here, where a real node would be remote.
SchedTimes processSchedTimes(int pid) {
  SchedTimes sum;
  std::error_code ec;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(e.path() / "schedstat");
    SchedTimes t;
    if (f >> t.run_ns >> t.wait_ns) {
      sum.run_ns += t.run_ns;
      sum.wait_ns += t.wait_ns;
    }
  }
  return sum;
}

class Helper {
 public:
  Helper() {
    auto c = kv::platform::Spawn({.program = kv::bench::BesideThisProgram("tunnel_relay_node")},
                                 {.in = true, .out = true});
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
  int Pid() const { return child_->Pid(); }
  std::string Ask(const std::string& cmd) {
    (void)in_->Write(cmd + "\n");
    return Line();
  }
  std::uint64_t Sunk() {
    std::string l = Ask("sunk");
    return std::stoull(l.substr(l.find(' ') + 1));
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

// User plus system CPU seconds of another process so far (its threads included).
double processCpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds this process and the helper spent, and the bytes moved, in one kind of copy.
struct Cost {
  double cpu = 0;
  double helper_cpu = 0;
  double bytes = 0;
  double PerGiB() const { return bytes > 0 ? cpu / bytes * 1024 * 1024 * 1024 : 0; }
  double HelperPerGiB() const { return bytes > 0 ? helper_cpu / bytes * 1024 * 1024 * 1024 : 0; }
};

// MB/s of `streams` parallel copies of `bytes` each; 0 when one failed. Adds to `cost`, with
// the CPU of the helper process `helper`.
double rate(const char* what, int streams, std::size_t bytes,
            const std::function<void(std::size_t)>& copy, Cost* cost = nullptr, int helper = 0) {
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  auto cpu0 = cpuSeconds();
  double helper0 = helper > 0 ? processCpu(helper) : 0;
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
  auto took = Clock::now() - start;
  if (cost) {
    auto cpu1 = cpuSeconds();
    cost->cpu += cpu1.first - cpu0.first + cpu1.second - cpu0.second;
    if (helper > 0) cost->helper_cpu += processCpu(helper) - helper0;
    cost->bytes += static_cast<double>(bytes) * streams;
  }
  return static_cast<double>(bytes) * streams / seconds(took) / 1e6;
}

double median(std::vector<double> v) {
  std::erase(v, 0.0);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int zeros(const std::vector<double>& v) {
  return static_cast<int>(std::count(v.begin(), v.end(), 0.0));
}

struct Rtt {
  std::vector<double> ms;
  int lost = 0;
  double at(double q) const {
    if (ms.empty()) return 0;
    auto s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(q * static_cast<double>(s.size())))];
  }
};

// One datagram to `port` and its echo; false when it did not come back within 500 ms.
class Pinger {
 public:
  explicit Pinger(int port) : s_(io_) {
    s_.open(udp::v4());
    s_.connect(
        udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    s_.non_blocking(true);
  }
  void Once(Rtt& r) {
    std::string msg = fmt::format("{:08d}", seq_++) + std::string(92, 'd');
    auto sent = Clock::now();
    s_.send(asio::buffer(msg));
    char buf[2048];
    for (;;) {
      // Waits asleep, as a player's program does: a pinger that spins keeps a processor from
      // the threads it measures, and on two processors the echo it wakes waits behind it.
      auto left = 500ms - (Clock::now() - sent);
      if (left <= 0ms) break;
      pollfd p{.fd = s_.native_handle(), .events = POLLIN, .revents = 0};
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (::poll(&p, 1, ms) < 0) break;
      boost::system::error_code ec;
      std::size_t n = s_.receive(asio::buffer(buf), 0, ec);
      if (ec == asio::error::would_block) continue;
      if (!ec && std::string_view(buf, n) == msg) {
        r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        return;
      }
      if (ec && ec != asio::error::would_block) break;
    }
    r.lost++;
  }

 private:
  asio::io_context io_;
  udp::socket s_;
  int seq_ = 0;
};

// Alternates samples through the tunnel and straight to the echo, so both see one load.
std::pair<Rtt, Rtt> roundTrips(int tunnel_port, int direct_port, int samples) {
  Pinger tunnel(tunnel_port), direct(direct_port);
  Rtt t, d;
  for (int i = 0; i < samples; ++i) {
    tunnel.Once(t);
    direct.Once(d);
    std::this_thread::sleep_for(1ms);
  }
  return {t, d};
}

}  // namespace

int main(int argc, char** argv) try {
  using namespace kv::tunnel;
  std::vector<std::string> only;
  ClientOptions copts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      only.push_back(a);
      continue;
    }
    std::string k = a.substr(0, eq);
    long v = std::stol(a.substr(eq + 1));
    if (k == "unsent") copts.unsent_limit = static_cast<int>(v);
    else if (k == "sndbuf") copts.send_buffer = static_cast<int>(v);
    else if (k == "rcvbuf") copts.receive_buffer = static_cast<int>(v);
    else if (k == "poll") copts.datagram_poll_every = static_cast<std::size_t>(v);
    else throw std::runtime_error("unknown option " + k);
  }
  auto wanted = [&](const char* part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };
  Helper helper;
  // As the product runs its clients: two I/O contexts of one thread each, taken in turn.
  IoPool pool(2);
  kv::base::TaskGroup blocking;
  HostStates hosts;
  std::string control = helper.Var("CONTROL");
  int source = std::stoi(helper.Var("SOURCE")), sink = std::stoi(helper.Var("SINK"));
  int pausing = std::stoi(helper.Var("PAUSING"));

  std::vector<std::shared_ptr<Client>> clients;
  std::shared_ptr<IoCore> down_io;  // the thread that relays the downloads and the datagrams
  auto start = [&](const std::string& tunnel, int port) {
    ClientEnv env;
    env.io = pool.Next();
    if (!down_io) down_io = env.io;
    env.host_state = hosts.Get("service:" + tunnel);
    env.candidates = [] { return std::vector<std::string>{"127.0.0.1"}; };
    env.run_blocking = [&](std::function<void()> fn) {
      return blocking.Spawn([fn = std::move(fn)](const kv::Context&) { fn(); });
    };
    auto c = Client::Make({.key = "service:" + tunnel + ":tcp",
                           .tunnel_id = tunnel,
                           .control_host = control,
                           .control_token = "bench",
                           .local_port = port,
                           .local_host = "127.0.0.1",
                           .protocol = "tcp"},
                          std::move(env), copts);
    if (auto st = c->Start(); !st) throw std::runtime_error(st.error().What());
    clients.push_back(c);
  };
  auto publicPorts = [&](const std::string& tunnel) {
    std::string l = helper.Ask("expose " + tunnel);  // "PUBLIC tcp udp"
    auto a = l.find(' '), b = l.rfind(' ');
    return std::pair<int, int>{std::stoi(l.substr(a + 1, b - a - 1)), std::stoi(l.substr(b + 1))};
  };
  start("down", source);
  start("up", sink);
  start("pausing", pausing);
  start("idle", sink);
  std::this_thread::sleep_for(200ms);  // the node reads the handshakes
  auto [down, down_udp] = publicPorts("down");
  auto up = publicPorts("up").first;
  auto up_pausing = publicPorts("pausing").first;
  auto idle = publicPorts("idle").first;

  // Idle relays first, while the heap holds nothing the bulk phases freed.
  long before = 0, after = 0;
  int opened = 0;
  if (wanted("idle")) {
    std::this_thread::sleep_for(300ms);
    before = rssKiB();
    std::string answer = helper.Ask(fmt::format("idle {} {}", kIdleRelays, idle));
    opened = std::stoi(answer.substr(answer.find(' ') + 1));
    std::this_thread::sleep_for(500ms);
    after = rssKiB();
  }

  const std::string load_before = machineLoad();
  auto cpu0 = cpuSeconds();
  std::vector<double> raw1, relay1, raw16, relay16, rawup1, relayup1, rawup16, relayup16;
  std::map<std::string, Cost> costs;
  const int hp = helper.Pid();
  for (int r = 0; r < kRounds; ++r) {
    if (wanted("down1")) {
      raw1.push_back(rate(
          "raw download", 1, kSingleBytes, [&](auto n) { download(source, n); }, &costs["raw1"],
          hp));
      relay1.push_back(rate(
          "relay download", 1, kSingleBytes, [&](auto n) { download(down, n); }, &costs["relay1"],
          hp));
    }
    if (wanted("down16")) {
      raw16.push_back(rate(
          "raw downloads", kStreams, kParallelBytes, [&](auto n) { download(source, n); },
          &costs["raw16"], hp));
      relay16.push_back(rate(
          "relay downloads", kStreams, kParallelBytes, [&](auto n) { download(down, n); },
          &costs["relay16"], hp));
    }
    if (wanted("up1")) {
      rawup1.push_back(rate(
          "raw upload", 1, kSingleBytes, [&](auto n) { upload(sink, n); }, &costs["rawup1"], hp));
      relayup1.push_back(rate(
          "relay upload", 1, kSingleBytes, [&](auto n) { upload(up, n); }, &costs["relayup1"], hp));
    }
    if (wanted("up16")) {
      rawup16.push_back(rate(
          "raw uploads", kStreams, kParallelBytes, [&](auto n) { upload(sink, n); },
          &costs["rawup16"], hp));
      relayup16.push_back(rate(
          "relay uploads", kStreams, kParallelBytes, [&](auto n) { upload(up, n); },
          &costs["relayup16"], hp));
    }
  }
  auto cpu1 = cpuSeconds();

  // Into a server that stops reading for 200 ms every second: whole, or the relay was cut.
  std::vector<double> paused;
  int cut = 0;
  for (int r = 0; r < kRounds && wanted("pausing"); ++r) {
    std::uint64_t sunk0 = helper.Sunk();
    auto t0 = Clock::now();
    bool sent = rate("relay upload (pausing)", 1, kPausingBytes,
                     [&](auto n) { upload(up_pausing, n); }) > 0;
    std::uint64_t got = 0;
    while ((got = helper.Sunk() - sunk0) < kPausingBytes && Clock::now() - t0 < 120s) {
      std::this_thread::sleep_for(10ms);
    }
    if (!sent || got != kPausingBytes) {
      cut++;
      paused.push_back(0);
    } else {
      paused.push_back(static_cast<double>(kPausingBytes) / seconds(Clock::now() - t0) / 1e6);
    }
  }

  std::pair<Rtt, Rtt> quiet, busy;
  double busy_run = 0, busy_wait = 0;  // shares of the client thread's time under the load
  double helper_run = 0, helper_wait = 0;  // of one processor, over the helper's threads
  if (wanted("udp")) {
    quiet = roundTrips(down_udp, source, 1000);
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
    std::promise<long> tid;
    asio::post(down_io->io, [&] { tid.set_value(static_cast<long>(::gettid())); });
    const long client_tid = tid.get_future().get();
    auto sched0 = schedTimes(client_tid);
    auto helper0 = processSchedTimes(hp);
    auto t0 = Clock::now();
    busy = roundTrips(down_udp, source, 3000);
    auto sched1 = schedTimes(client_tid);
    auto helper1 = processSchedTimes(hp);
    double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    busy_run = (sched1.run_ns - sched0.run_ns) / wall_ns;
    busy_wait = (sched1.wait_ns - sched0.wait_ns) / wall_ns;
    helper_run = (helper1.run_ns - helper0.run_ns) / wall_ns;
    helper_wait = (helper1.wait_ns - helper0.wait_ns) / wall_ns;
    loaded.store(false);
    for (auto& t : load) t.join();
  }

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  // The relay's own CPU per GiB: what the relayed copy cost beyond the plain one (the player's
  // side of both is this process's alike); the node's likewise in the helper process, beyond
  // what the local server cost there.
  auto line = [&](const char* what, const std::vector<double>& raw, const std::vector<double>& rel,
                  const std::string& raw_key, const std::string& rel_key) {
    if (raw.empty()) return std::string();
    return fmt::format(
        "  {:<20} raw {:5.0f}  relay {:5.0f}  relay/raw {:.2f}  CPU s/GiB: client {:.2f}, node "
        "{:.2f}{}\n",
        what, median(raw), median(rel), ratio(median(rel), median(raw)),
        costs[rel_key].PerGiB() - costs[raw_key].PerGiB(),
        costs[rel_key].HelperPerGiB() - costs[raw_key].HelperPerGiB(),
        zeros(rel) > 0 ? fmt::format("   ({} rounds failed)", zeros(rel)) : "");
  };
  auto rtt = [](const char* what, const Rtt& r) {
    return fmt::format("  {:<34} p50 {:.3f}  p99 {:.3f}  max {:.3f}  lost {}\n", what, r.at(0.5),
                       r.at(0.99), r.ms.empty() ? 0.0 : r.at(1.0), r.lost);
  };
  std::cout << fmt::format("tunnel_relay (median of {} rounds, MB/s)\n", kRounds)
            << fmt::format("  machine at the start: {}; at the end: {}\n", load_before,
                           machineLoad())
            << line("download, 1 stream", raw1, relay1, "raw1", "relay1")
            << line("download, 16 streams", raw16, relay16, "raw16", "relay16")
            << line("upload, 1 stream", rawup1, relayup1, "rawup1", "relayup1")
            << line("upload, 16 streams", rawup16, relayup16, "rawup16", "relayup16")
            << fmt::format("  process CPU over these rounds: user {:.1f} s, system {:.1f} s\n",
                           cpu1.first - cpu0.first, cpu1.second - cpu0.second);
  // The 16 relayed streams share one control link, one TCP connection: one raw connection
  // against 16 is as near to 16 raw ones as any relay of them over one link can come.
  if (!raw1.empty() && !raw16.empty()) {
    std::cout << fmt::format("  one raw connection against 16: download {:.2f}",
                             ratio(median(raw1), median(raw16)));
    if (!rawup1.empty() && !rawup16.empty()) {
      std::cout << fmt::format(", upload {:.2f}", ratio(median(rawup1), median(rawup16)));
    }
    std::cout << " (what 16 streams on one link can reach at most)\n";
  }
  if (wanted("pausing")) {
    std::cout << fmt::format(
        "  upload into a server pausing 200 ms every second: {:.0f} MB/s, relays cut {} of {}\n",
        median(paused), cut, kRounds);
  }
  if (wanted("udp")) {
    std::cout << "UDP round trip (ms), datagrams on the TCP link of the downloads\n"
              << rtt("through the tunnel (quiet)", quiet.first)
              << rtt("direct to the echo (quiet)", quiet.second)
              << rtt("through the tunnel (16 downloads)", busy.first)
              << rtt("direct to the echo (16 downloads)", busy.second)
              << fmt::format(
                     "  client thread under the 16 downloads: running {:.0f}%, waiting for a "
                     "processor {:.0f}% of the time\n",
                     busy_run * 100, busy_wait * 100)
              << fmt::format(
                     "  node and local servers (helper process) meanwhile: running {:.0f}%, "
                     "waiting for a processor {:.0f}% of one processor\n",
                     helper_run * 100, helper_wait * 100);
  }
  if (wanted("idle")) {
    std::cout << fmt::format("idle relays: {} opened, client RSS +{} KiB, {:.1f} KiB per relay\n",
                             opened, after - before,
                             opened > 0 ? static_cast<double>(after - before) / opened : 0.0);
  }

  for (auto& c : clients) c->Stop();
  clients.clear();
  blocking.Close();
  pool.Finish();
  return 0;
} catch (const std::exception& e) {
  std::cerr << "tunnel_relay_bench: " << e.what() << "\n";
  return 1;
}
