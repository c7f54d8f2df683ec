#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After the sockets' headers, which it needs.
#include <iphlpapi.h>
#endif
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/version.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "service/control.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/fake_http_server.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "support/wine.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using kv::testing::Child;
using kv::testing::FreePort;
using kv::testing::ReadAll;
using kv::testing::RunOptions;

bool canConnect(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// Whether process `pid` holds a socket listening on `port`. Other tests may take a port the
// moment it is free, so a connection alone does not tell who listens.
#ifdef _WIN32
// Wine reads the host's sockets, whose owners it does not know (0, a process that never listens
// on Windows): there only the port can be checked.
bool ownedBy(DWORD owner, int pid) { return owner == static_cast<DWORD>(pid) || owner == 0; }

bool listensOn(int pid, int port) {
  for (ULONG family : {AF_INET, AF_INET6}) {
    ULONG size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buf(size + 4096);
    size = static_cast<ULONG>(buf.size());
    if (::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER,
                              0) != NO_ERROR) {
      continue;
    }
    if (family == AF_INET) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& row = t->table[i];
        if (ownedBy(row.dwOwningPid, pid) &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
          return true;
        }
      }
    } else {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& row = t->table[i];
        if (ownedBy(row.dwOwningPid, pid) &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
          return true;
        }
      }
    }
  }
  return false;
}
#else
bool listensOn(int pid, int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadAll(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && local.ends_with(hex)) inodes.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (inodes.contains(fs::read_symlink(e.path(), lec).string())) return true;
  }
  return false;
}
#endif

// Holds a port busy for the life of the object, on every address of both families.
class BusyPort {
 public:
  BusyPort() : acceptor_(io_) {
    acceptor_.open(tcp::v6());
    acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.bind({tcp::v6(), 0});
    acceptor_.listen(1);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// Makes `path` (a file or a folder) a day old.
void makeOld(const std::string& path) {
#ifdef _WIN32
  // The C runtime sets no time of a folder: the system's call does.
  HANDLE h = ::CreateFileW(platform::PathFromUTF8(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= 24ULL * 3600 * 10'000'000;  // in 100 ns
  FILETIME old{t.LowPart, t.HighPart};
  EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &old)) << path;
  ::CloseHandle(h);
#else
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24));
#endif
}

// Asks the daemon to stop as its owner would: with `sig` on POSIX systems; on Windows, which has
// no signal to send to another program's process (a console's control events reach only the
// programs of the sender's console), through its control channel, as the background service's
// stop and the uninstall do.
void stopDaemon(Child& d, int sig) {
#ifdef _WIN32
  (void)sig;
  auto st = service::ControlShutdown();
  ASSERT_TRUE(st) << st.error().What();
  (void)d;
#else
  d.Signal(sig);
#endif
}

class DaemonTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    fs::create_directories(config_.ConfigDir());
    port_ = FreePort();
    setPort(port_);
  }
  void setPort(int port) {
    kv::testing::WriteAll(config_.ConfigDir() + "/prefs.json",
                          "{\"webpanel_port\": \"" + std::to_string(port) + "\"}");
  }
  RunOptions opts() const { return RunOptions{.env = config_.Env()}; }
  std::string pidFile() const { return config_.ConfigDir() + "/daemon.pid"; }
  bool started(Child& d) { return d.WaitForOut("kestrova daemon: web panel on http://", 15s); }
  int port_ = 0;
};

TEST_F(DaemonTest, StartsServesAndShutsDownOnEachSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    Child d({"daemon"}, opts());
    ASSERT_TRUE(started(d)) << d.Err();
    std::regex line(R"(kestrova daemon: web panel on http://[^:]+:(\d+) \(pid (\d+)\)\n)");
    std::smatch m;
    auto out = d.Out();
    ASSERT_TRUE(std::regex_search(out, m, line)) << out;
    EXPECT_EQ(m[1].str(), std::to_string(port_));
    EXPECT_EQ(m[2].str(), std::to_string(d.Pid()));
    EXPECT_EQ(ReadAll(pidFile()), std::to_string(d.Pid()));
    EXPECT_TRUE(canConnect(port_));
    EXPECT_TRUE(listensOn(d.Pid(), port_));

    stopDaemon(d, sig);
    EXPECT_EQ(d.Wait(10s), 0);
    auto tail = d.Out().substr(out.size());
    EXPECT_EQ(tail, "kestrova daemon: shutting down…\n");
    EXPECT_FALSE(fs::exists(pidFile()));
  }
}

TEST_F(DaemonTest, SecondDaemonIsRefusedAndFirstIsUntouched) {
  Child first({"daemon"}, opts());
  ASSERT_TRUE(started(first));
  // Wine does not bar a read of a byte another program has locked, so a running daemon's lock
  // cannot be seen there (the service tests say so too): what depends on it is not checked.
  const bool lock_seen = !kv::testing::UnderWine();
  auto status = kv::testing::RunProgram({"service", "status"}, opts());
  if (lock_seen) {
    EXPECT_EQ(status.out, "Background service: not installed\nDaemon: running\n");
  }

  auto second = kv::testing::RunProgram({"daemon"}, opts());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(
      second.err.starts_with("kestrova daemon: another kestrova daemon is already running: "))
      << second.err;
  EXPECT_EQ(ReadAll(pidFile()), std::to_string(first.Pid()));

  // The terminal UI uses the daemon it can reach ...
  auto tui = kv::testing::RunProgram({}, opts());
  EXPECT_EQ(tui.exit_code, 0);
  EXPECT_EQ(tui.err, "");
  // ... and gives way to one it cannot reach.
  const std::string control = ReadAll(config_.ConfigDir() + "/daemon-control.json");
  fs::remove(config_.ConfigDir() + "/daemon-control.json");
  if (lock_seen) {
    tui = kv::testing::RunProgram({}, opts());
    EXPECT_EQ(tui.exit_code, 0);
    EXPECT_EQ(tui.err,
              "kestrova: background service: a daemon is already running but its control channel "
              "is unavailable; restart the background service before opening the CLI\n");
    EXPECT_EQ(tui.out, "");
  }
  // Its channel back, for the stop that Windows sends through it.
  kv::testing::WriteAll(config_.ConfigDir() + "/daemon-control.json", control);

  stopDaemon(first, SIGTERM);
  EXPECT_EQ(first.Wait(10s), 0);
}

TEST_F(DaemonTest, BusyPanelPortFailsAndReleasesTheLock) {
  BusyPort busy;
  setPort(busy.Port());
  auto r = kv::testing::RunProgram({"daemon"}, opts());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("kestrova daemon: web panel failed to start: ")) << r.err;
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_EQ(r.out, "");
}

TEST_F(DaemonTest, PanelFollowsThePortPreference) {
  Child d({"daemon"}, opts());
  ASSERT_TRUE(started(d));
  int moved = FreePort();
  setPort(moved);
  bool on_new = false;
  for (int i = 0; i < 50 && !on_new; ++i) {
    std::this_thread::sleep_for(100ms);
    on_new = listensOn(d.Pid(), moved);
  }
  EXPECT_TRUE(on_new);
  EXPECT_TRUE(canConnect(moved));
  EXPECT_FALSE(listensOn(d.Pid(), port_));

  // A busy port is reported once and the preference goes back to the port in use.
  BusyPort busy;
  setPort(busy.Port());
  ASSERT_TRUE(d.WaitForErr("kestrova daemon: web panel port: ", 5s)) << d.Err();
  std::string prefs;
  for (int i = 0; i < 50; ++i) {
    prefs = ReadAll(config_.ConfigDir() + "/prefs.json");
    if (prefs.find(std::to_string(moved)) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(base::ParseJson(prefs).value()["webpanel_port"], std::to_string(moved));
  std::this_thread::sleep_for(1500ms);
  auto err = d.Err();
  EXPECT_EQ(err.find("web panel port"), err.rfind("web panel port")) << err;
  EXPECT_TRUE(listensOn(d.Pid(), moved));

  stopDaemon(d, SIGINT);
  EXPECT_EQ(d.Wait(10s), 0);
}

// The panel's account reply carries the update state of the published versions document.
TEST_F(DaemonTest, PanelTellsTheUpdateStateOnceTheVersionsDocumentAnswers) {
  kv::testing::FakeAccountAPI api;
  api.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
  api.KeepEarlierTokens();
  // The panel signs people in only while the host itself is signed in.
  const session::Store store;
  auto st = store.Load();
  ASSERT_TRUE(st);
  st->email = "alice@example.com";
  st->token = api.IssueToken("alice@example.com");
  ASSERT_TRUE(store.Save(*st));
  kv::testing::FakeHttpServer versions;
  versions.Route("/api/versions", kv::testing::FakeResponse{200, "not json", {}});
  auto o = opts();
  for (const auto& [k, v] : api.Env()) o.env[k] = v;
  o.env["KESTROVA_VERSIONS_URL"] = versions.URL();
  o.env["KESTROVA_DOWNLOAD_PAGE_URL"] = "https://example.test/get";
  Child d({"daemon"}, o);
  ASSERT_TRUE(started(d)) << d.Err();

  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  net::HttpClient http(net::HttpClient::Options{.timeout = 20s});
  net::HttpClient::Request login{.method = "POST",
                                 .url = base + "/api/auth/login",
                                 .body = R"({"email":"alice@example.com","password":"pw"})"};
  login.headers.emplace("Content-Type", "application/json");
  auto in = http.Do(Context::Background(), login);
  ASSERT_TRUE(in) << in.error().What();
  ASSERT_EQ(in->status, 200) << in->body;
  auto set = in->headers.find("Set-Cookie");
  ASSERT_NE(set, in->headers.end());
  net::HttpClient::Request me{.url = base + "/api/me"};
  me.headers.emplace("Cookie", set->second.substr(0, set->second.find(';')));
  auto update = [&] {
    auto r = http.Do(Context::Background(), me);
    EXPECT_TRUE(r && r->status == 200);
    auto j = r ? base::ParseJson(r->body) : Result<base::Json>(Fail("no reply"));
    return j && j->contains("update") ? (*j)["update"] : base::Json("missing");
  };

  EXPECT_EQ(update(), base::Json(nullptr));
  versions.Route("/api/versions", kv::testing::FakeResponse::Json(
                                      {{"cli", {{"version", "99.0.0.0"}, {"required", true}}}}));
  EXPECT_EQ(update(), (base::Json{{"available", true},
                                  {"required", true},
                                  {"current", std::string(kv::kVersion)},
                                  {"latest", "99.0.0.0"},
                                  {"url", "https://example.test/get"}}));

  stopDaemon(d, SIGINT);
  EXPECT_EQ(d.Wait(10s), 0);
}

// The owner reads a server's account activity through the running daemon's panel.
TEST_F(DaemonTest, PanelPagesTheAccountActivityOfAServer) {
  kv::testing::FakeAccountAPI api;
  api.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
  api.KeepEarlierTokens();
  const session::Store store;
  auto st = store.Load();
  ASSERT_TRUE(st);
  st->email = "alice@example.com";
  st->token = api.IssueToken("alice@example.com");
  ASSERT_TRUE(store.Save(*st));
  std::string folder = config_.Root() + "/servers/s5";
  fs::create_directories(folder);
  base::Json audit = base::Json::array();
  for (int i = 60; i >= 1; --i) {
    audit.push_back({{"id", i},
                     {"server_id", 5},
                     {"server_name", "Alpha"},
                     {"actor_email", "alice@example.com"},
                     {"action", "server.start"},
                     {"meta", nullptr},
                     {"ip", "198.51.100.4"},
                     {"created_at", "2026-12-01T10:00:00Z"}});
  }
  api.UpdateAccount("alice@example.com", [&](kv::testing::FakeAccount& a) {
    a.servers = base::Json::array({{{"id", 5},
                                    {"name", "Alpha"},
                                    {"game_slug", "minecraft_bedrock"},
                                    {"path", folder},
                                    {"port", 19132},
                                    {"status", "offline"},
                                    {"device_id", st->device_id}}});
    a.audit = audit;
  });
  auto o = opts();
  for (const auto& [k, v] : api.Env()) o.env[k] = v;
  Child d({"daemon"}, o);
  ASSERT_TRUE(started(d)) << d.Err();

  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  net::HttpClient http(net::HttpClient::Options{.timeout = 20s});
  net::HttpClient::Request login{.method = "POST",
                                 .url = base + "/api/auth/login",
                                 .body = R"({"email":"alice@example.com","password":"pw"})"};
  login.headers.emplace("Content-Type", "application/json");
  auto in = http.Do(Context::Background(), login);
  ASSERT_TRUE(in) << in.error().What();
  ASSERT_EQ(in->status, 200) << in->body;
  auto set = in->headers.find("Set-Cookie");
  ASSERT_NE(set, in->headers.end());
  auto page = [&](const std::string& query) {
    net::HttpClient::Request r{.url = base + "/api/server/5/logs" + query};
    r.headers.emplace("Cookie", set->second.substr(0, set->second.find(';')));
    auto resp = http.Do(Context::Background(), r);
    EXPECT_TRUE(resp && resp->status == 200) << (resp ? resp->body : resp.error().What());
    auto j = resp ? base::ParseJson(resp->body) : Result<base::Json>(Fail("no reply"));
    return j ? *j : base::Json();
  };

  auto second = page("?page=2");
  EXPECT_EQ(second["ok"], true) << second;
  EXPECT_EQ(second["total"], 60);
  ASSERT_EQ(second["logs"].size(), 10u) << second;
  EXPECT_EQ(second["logs"][0]["id"], 10);
  EXPECT_EQ(second["logs"][0]["actor"], "alice@example.com");
  auto preview = page("?preview=1");
  EXPECT_EQ(preview["preview"], true);
  ASSERT_EQ(preview["logs"].size(), 3u) << preview;
  EXPECT_EQ(preview["logs"][2]["id"], 58);

  stopDaemon(d, SIGINT);
  EXPECT_EQ(d.Wait(10s), 0);
}

// SIGTERM ends the daemon within its grace while a request of its panel waits on an account
// service that never answers: one waiting for the game list, which lets go when told, and one
// whose sign-in check waits for the account's profile after the host's token changed.
TEST_F(DaemonTest, ATermEndsTheDaemonWhileAPanelRequestWaitsOnTheAccount) {
  struct Case {
    std::string name;
    std::string hold;  // the account route that never answers
    std::string path;  // the panel request that waits on it
    bool new_token;    // the host's session gets a new token first
  };
  const Case cases[] = {
      {"game list", "GET /api/v1/games", "/api/create/games", false},
      {"profile of the sign-in check", "GET /api/v1/me", "/api/servers", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::testing::FakeAccountAPI api;
    api.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
    api.KeepEarlierTokens();
    auto [ctx, release] = WithCancel(Context::Background());
    struct Release {
      CancelFunc& f;
      ~Release() { f(); }
    } released_at_end{release};
    std::atomic<bool> hold{false};
    std::atomic<int> held{0};
    api.OnCall(c.hold, [&, ctx = ctx](const net::Request&) {
      if (!hold.load()) return;
      ++held;
      ctx.WaitFor(120s);
    });
    const session::Store store;
    auto st = store.Load();
    ASSERT_TRUE(st);
    st->email = "alice@example.com";
    st->token = api.IssueToken("alice@example.com");
    ASSERT_TRUE(store.Save(*st));
    auto o = opts();
    for (const auto& [k, v] : api.Env()) o.env[k] = v;
    Child d({"daemon"}, o);
    ASSERT_TRUE(started(d)) << d.Err();

    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    net::HttpClient::Request login{.method = "POST",
                                   .url = base + "/api/auth/login",
                                   .body = R"({"email":"alice@example.com","password":"pw"})"};
    login.headers.emplace("Content-Type", "application/json");
    auto in =
        net::HttpClient(net::HttpClient::Options{.timeout = 20s}).Do(Context::Background(), login);
    ASSERT_TRUE(in && in->status == 200) << (in ? in->body : in.error().What());
    auto set = in->headers.find("Set-Cookie");
    ASSERT_NE(set, in->headers.end());
    std::string cookie = set->second.substr(0, set->second.find(';'));
    if (c.new_token) {
      st->token = api.IssueToken("alice@example.com");
      ASSERT_TRUE(store.Save(*st));
    }
    hold = true;
    std::jthread waiting([&] {
      net::HttpClient::Request r{.url = base + c.path};
      r.headers.emplace("Cookie", cookie);
      (void)net::HttpClient(net::HttpClient::Options{.timeout = 60s}).Do(Context::Background(), r);
    });
    ASSERT_TRUE(kv::testing::WaitUntil([&] { return held.load() > 0; }));

    auto start = std::chrono::steady_clock::now();
    stopDaemon(d, SIGTERM);
    EXPECT_EQ(d.Wait(20s), 0);
    // The panel's 3 s grace and the 2 s the rest of the teardown may take, with room for a
    // slow machine; the account client alone would have waited 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    EXPECT_NE(d.Out().find("kestrova daemon: shutting down…"), std::string::npos);
    EXPECT_FALSE(fs::exists(pidFile()));
    release();
  }
}

// Staging items that a killed run left in a server folder are gone once the daemon starts
// again; an item set aside by an extraction (maybe the only copy of a file) stays.
TEST_F(DaemonTest, UnfinishedItemsOfAKilledRunAreRemovedAtStart) {
  kv::testing::FakeAccountAPI api;
  api.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
  const session::Store store;
  auto st = store.Load();
  ASSERT_TRUE(st);
  st->email = "alice@example.com";
  st->token = api.IssueToken("alice@example.com");
  ASSERT_TRUE(store.Save(*st));
  std::string folder = config_.Root() + "/servers/s5";
  fs::create_directories(folder + "/world/.kestrova-extract-abcd/x");
  fs::create_directories(folder + "/.kestrova-extract-backup-ef01");
  kv::testing::WriteAll(folder + "/.kestrova-upload-1234", "partial");
  kv::testing::WriteAll(folder + "/world/level.dat", "level");
  for (const char* item : {"/world/.kestrova-extract-abcd", "/.kestrova-extract-backup-ef01",
                           "/.kestrova-upload-1234"}) {
    makeOld(folder + item);
  }
  api.UpdateAccount("alice@example.com", [&](kv::testing::FakeAccount& a) {
    a.servers = base::Json::array({{{"id", 5},
                                    {"name", "Alpha"},
                                    {"game_slug", "minecraft"},
                                    {"path", folder},
                                    {"port", 25565},
                                    {"status", "offline"},
                                    {"device_id", st->device_id}}});
  });
  auto o = opts();
  for (const auto& [k, v] : api.Env()) o.env[k] = v;
  Child d({"daemon"}, o);
  ASSERT_TRUE(started(d)) << d.Err();
  EXPECT_TRUE(
      d.WaitForOut("kestrova daemon: removed 2 unfinished item(s) of an earlier run\n", 15s))
      << d.Out() << d.Err();
  EXPECT_FALSE(fs::exists(folder + "/.kestrova-upload-1234"));
  EXPECT_FALSE(fs::exists(folder + "/world/.kestrova-extract-abcd"));
  EXPECT_TRUE(fs::exists(folder + "/.kestrova-extract-backup-ef01"));
  EXPECT_EQ(ReadAll(folder + "/world/level.dat"), "level");
  stopDaemon(d, SIGINT);
  EXPECT_EQ(d.Wait(10s), 0);
}

}  // namespace
}  // namespace kv::cli
