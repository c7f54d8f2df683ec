// devcloud: a local stand-in for the maker's account API, for trying Kestrova without the real
// service. It serves the fake account API of the tests on 127.0.0.1 with a demo owner, a user
// the demo server is shared with, and one demo server whose folder runs the stand-in game
// server. It prepares a configuration folder in which that owner is signed in on "this PC",
// so a daemon started with the printed environment manages the demo server.
//
//   devcloud --root DIR [--panel-port N] [--owner-email E] [--owner-password P]
//            [--user-email E] [--user-password P] [--game-server PATH]
//            [--game SLUG] [--stop-delay MS] [--node HOST:PORT --tunnel-port N]
//            [--game-port N] [--server-tunnel-port N] [--public-host H] [--activity N]
//            [--discord 1] [--server-type TYPE] [--game-version V]
//            [--players N] [--old-backup 1] [--download-ms MS] [--list-ms MS] [--windows 1]
//
// With --windows 1 everything is laid out for the Windows program run under Wine on this
// machine: the demo server gets a start.bat, its folder is named by its Wine drive path (Z:),
// and the Bedrock release is the Windows package, whose bedrock_server.exe is a copy of
// --game-server (then the stand-in game server cross-built for Windows).
//
// With --players, the demo server's port answers the Minecraft status query with N players
// online (the port is then the stand-in's own), so player policies of schedules can be tried.
// --download-ms spreads the Bedrock archive's download over that long, so its progress shows.
// --list-ms makes the account's server list answer after that long, as over a slow link.
//
// The account's cloud backups live in the stand-in's memory; with --old-backup 1 one backup of
// no server ("old-pc.zip", only the owner reaches it) is there from the start.
//
// The account's activity log holds N records of the demo server (4 unless given), newest
// first, and one of another server.
//
// The catalogue also offers a vanilla Minecraft whose downloads come from a stand-in Mojang host
// (KESTROVA_MOJANG_META_URL), so a server can be created from the panel offline, and a Minecraft
// Bedrock whose release comes from stand-in Bedrock hosts (KESTROVA_BEDROCK_API_URL and
// KESTROVA_BEDROCK_ARCHIVE_URL). The Bedrock archive holds a bedrock_server that runs the
// stand-in game server, so a Bedrock server created from the panel also starts and stops.
//
// --game gives the demo server another game (terraria unless given), and with it that game's
// stop rule; --stop-delay makes the stand-in game server take that long to stop; --game-port
// is the demo server's port (7777 unless given); --server-type gives it a loader (a Paper
// Minecraft server with --game minecraft --server-type paper) and --game-version its version.
//
// With --node, the account has an active web-panel service tunnel of this PC whose control host
// is that tunnel node (devnode) and whose public port is --tunnel-port, and a linked Port Forward
// account: the demo server's tunnel can be switched on from the panel. A created tunnel is
// "pending" for a few seconds, then "active" on that node with the public port
// --server-tunnel-port on 127.0.0.1 (the port devnode opened for tunnel "tun-1"). The stand-in
// agent API behind FARWIRE_API_BASE_URL reports the tunnel as the account placed it (what a
// Bedrock start checks) and keeps its extra ports, each with a public port of its own, which
// devnode opens when the daemon's relay asks for it. The demo server then
// also takes players on its port (127.0.0.1), so they can join through the tunnel.
// --public-host is the host the server tunnels name as their public address (127.0.0.1 unless
// given), as a real node names one that players can reach; devnode still listens on 127.0.0.1.
// A Bedrock start's single-port mode refuses a loopback public address.
//
// The assistant's model is a scripted stand-in: "set KEY to VALUE" reads server.properties,
// proposes the line "KEY=VALUE" in place of the key's line and applies it once approved; "roll
// back" rolls the last applied patch back; anything else gets a short answer.
//
// With --discord 1, the owner's Discord account is linked (its guilds are the stand-in Discord's),
// the catalogue offers a Discord bot, and a stand-in Discord API serves on 127.0.0.1
// (KESTROVA_DISCORD_API_URL) with a bot whose token is printed as DISCORD_BOT_TOKEN.
//
// Prints "KEY=value" lines for the daemon's environment, then "devcloud: ready", and serves
// until interrupted.
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "archive/archive.h"
#include "base/crypto.h"
#include "base/json.h"
#include "demo_model.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/build_paths.h"
#include "support/fake_account_api.h"
#include "support/fake_discord.h"
#include "support/fake_download_host.h"
#include "support/fake_farwire_api.h"
#include "support/fake_query_server.h"

namespace {

namespace fs = std::filesystem;

// A small server-folder archive, the owner's cloud backup of no server; "" when it cannot be
// made.
std::string demoBackup() {
  std::string bytes;
  auto w = kv::archive::Writer::ToSink(
      [&](std::string_view b) {
        bytes.append(b);
        return kv::Ok();
      },
      kv::archive::Format::kZip);
  if (!w || !(*w)->AddFile("notes.txt", "from the old PC\n") || !(*w)->Close()) return "";
  return bytes;
}

using kv::base::Json;

constexpr std::int64_t kOwnerID = 1;
constexpr std::int64_t kUserID = 2;
constexpr std::int64_t kServerID = 1;

struct Options {
  std::string root;
  int panel_port = 0;
  std::string owner_email = "owner@devcloud.test";
  std::string owner_password;
  std::string user_email = "friend@devcloud.test";
  std::string user_password;
  std::string game_server = kv::testing::FakeGameServerPath();
  std::string game = "terraria";
  long stop_delay_ms = 0;
  std::string node;                       // control host of the demo's tunnels
  std::string public_host = "127.0.0.1";  // the server tunnels' public host
  int tunnel_port = 0;
  int game_port = 7777;
  int players = -1;            // >= 0: a status stand-in reports this many players
  int server_tunnel_port = 0;  // the demo server's public port on the node
  bool discord = false;        // a linked Discord account, a bot to create, a stand-in Discord
  bool old_backup = false;     // the owner's cloud backup of no server
  int activity = 4;            // activity records of the demo server
  std::string server_type;     // the demo server's loader ("paper"), when it has one
  std::string game_version = "1.4.4.9";
  long download_ms = 0;  // the Bedrock archive's download takes this long
  long list_ms = 0;      // the server list's answer takes this long
  bool windows = false;  // for kestrova.exe under Wine
};

// The demo server's activity log: `count` records, newest first, a minute apart, by the owner
// and the friend in turns; then one of a server that is not the demo's.
Json activityLog(int count, const std::string& owner, const std::string& user) {
  static const char* const kActions[] = {"server.start", "server.stop", "files.upload",
                                         "config.save", "server.command"};
  Json logs = Json::array();
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < count; ++i) {
    std::time_t t = now - 60L * i;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const char* action = kActions[i % 5];
    Json meta = {{"source", "panel"}};
    if (std::string_view(action) == "server.command") meta["command"] = "say hello";
    if (std::string_view(action) == "files.upload") meta["path"] = "/plugins/demo.jar";
    logs.push_back({{"id", count - i + 1},
                    {"server_id", kServerID},
                    {"server_name", "Demo World"},
                    {"actor_email", i % 2 == 0 ? owner : user},
                    {"action", action},
                    {"meta", meta},
                    {"ip", "127.0.0.1"},
                    {"created_at", when}});
  }
  logs.push_back({{"id", 1},
                  {"server_id", kServerID + 100},
                  {"server_name", "Elsewhere"},
                  {"actor_email", owner},
                  {"action", "server.start"},
                  {"meta", nullptr},
                  {"ip", "127.0.0.1"},
                  {"created_at", "2024-01-01T00:00:00Z"}});
  return logs;
}

std::string gameName(const std::string& slug) {
  static const std::map<std::string, std::string> kNames = {
      {"terraria", "Terraria"}, {"fivem", "FiveM"}, {"minecraft_bedrock", "Minecraft Bedrock"}};
  auto it = kNames.find(slug);
  return it == kNames.end() ? slug : it->second;
}

int usage() {
  std::cerr
      << "usage: devcloud --root DIR [--panel-port N] [--owner-email E] [--owner-password P]\n"
         "                [--user-email E] [--user-password P] [--game-server PATH]\n"
         "                [--game SLUG] [--stop-delay MS] [--node HOST:PORT --tunnel-port N]\n"
         "                [--game-port N] [--server-tunnel-port N] [--public-host H]\n"
         "                [--activity N] [--server-type TYPE] [--game-version V]\n"
         "                [--discord 1] [--players N] [--download-ms MS] [--list-ms MS]\n";
  return 2;
}

// A password for one run, unless one was given: the panel listens on every interface.
std::string randomPassword() {
  std::string hex = kv::base::HexLower(kv::base::RandomBytes(6));
  return "demo-" + hex.substr(0, 6) + "-" + hex.substr(6);
}

std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// 'text' for bash, with embedded quotes closed and reopened.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A path of this machine as a Windows program under Wine names it: "/" is drive Z:.
std::string winePath(const fs::path& p) {
  std::string out = "Z:" + p.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The same start script for cmd.exe, running the Windows stand-in game server.
std::string startBatch(const fs::path& game_server, long stop_delay_ms, int game_port,
                       bool players) {
  const std::string e = "\x1b";
  return "@echo off\r\n"
         "echo " + e + "[90m[%TIME:~0,8%]" + e + "[0m " + e + "[1;32mStarting the demo world" + e +
         "[0m on port " + std::to_string(game_port) +
         "\r\n"
         "echo " + e + "[90m[%TIME:~0,8%]" + e + "[0m " + e +
         "[33mThis is a stand-in game server for trying Kestrova, not a real game." + e +
         "[0m\r\n"
         "echo " + e + "[90m[%TIME:~0,8%]" + e +
         "[0m Every command you send comes back as an echo. More: "
         "https://example.org/kestrova-demo.\r\n"
         "\"" + winePath(game_server) + "\" --banner \"Server started. Type a command or stop.\"" +
         (stop_delay_ms > 0 ? " --stop-delay " + std::to_string(stop_delay_ms) : "") +
         (players ? " --listen " + std::to_string(game_port) : "") + "\r\n";
}

// The demo server's start script: a short coloured start-up log, then the stand-in game server,
// which echoes what it is sent and stops on "stop" or "quit".
std::string startScript(const std::string& game_server, long stop_delay_ms, int game_port,
                        bool players) {
  return "#!/bin/bash\n"
         "e=$'\\033'\n"
         "t() { date +%H:%M:%S; }\n"
         "echo \"${e}[90m[$(t)]${e}[0m ${e}[1;32mStarting the demo world${e}[0m on port " +
         std::to_string(game_port) +
         "\"\n"
         "echo \"${e}[90m[$(t)]${e}[0m ${e}[33mThis is a stand-in game server for trying "
         "Kestrova, not a real game.${e}[0m\"\n"
         "echo \"${e}[90m[$(t)]${e}[0m Every command you send comes back as an echo. More: "
         "https://example.org/kestrova-demo.\"\n"
         "exec " +
         shellQuote(game_server) + " --banner \"Server started. Type a command or stop.\"" +
         (stop_delay_ms > 0 ? " --stop-delay " + std::to_string(stop_delay_ms) : "") +
         (players ? " --listen " + std::to_string(game_port) : "") + "\n";
}

constexpr std::string_view kBedrockVersion = "1.21.50.07";

// The stand-in Bedrock release: a bedrock_server that prints the start-up lines of the real one
// and then runs the stand-in game server, and the server.properties the installer edits.
kv::Result<std::string> bedrockArchive(const fs::path& scratch, const std::string& game_server,
                                       bool windows) {
  const fs::path path = scratch / "bedrock-server.zip";
  auto writer = kv::archive::Writer::ToFile(path.string(), kv::archive::Format::kZip);
  if (!writer) return kv::Fail(writer.error());
  if (windows) {
    // The game server itself, which greets as Bedrock does when it runs under this name.
    auto exe = kv::platform::ReadFile(game_server);
    if (!exe) return kv::Fail(exe.error());
    if (auto st = (*writer)->AddFile("bedrock_server.exe", *exe); !st) return kv::Fail(st.error());
  }
  const std::string program =
      "#!/bin/bash\n"
      "echo \"[INFO] Starting Server\"\n"
      "echo \"[INFO] Version: " +
      std::string(kBedrockVersion) +
      "\"\n"
      "echo \"[INFO] This is a stand-in Bedrock server for trying Kestrova, not the real "
      "game.\"\n"
      "exec " +
      shellQuote(game_server) + " --banner \"[INFO] Server started.\"\n";
  if (!windows) {
    if (auto st = (*writer)->AddFile("bedrock_server", program, {.mode = 0755}); !st) {
      return kv::Fail(st.error());
    }
  }
  if (auto st = (*writer)->AddFile("server.properties",
                                   "server-name=Dedicated Server\nserver-port=19132\n");
      !st) {
    return kv::Fail(st.error());
  }
  if (auto st = (*writer)->Close(); !st) return kv::Fail(st.error());
  auto bytes = kv::platform::ReadFile(path.string());
  std::error_code ec;
  fs::remove(path, ec);
  return bytes;
}

// A port on 127.0.0.1 that is free now, for a public port of the stand-in node.
int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

constexpr int kExtraPortLimit = 5;
constexpr auto kPendingFor = std::chrono::seconds(3);

// The server tunnels the panel creates, placed on the stand-in node, and their extra ports.
class DemoTunnels {
 public:
  DemoTunnels(kv::testing::FakeAccountAPI& api, std::string owner, std::string node,
              std::string public_host, std::string control_token, std::string agent_token,
              std::map<std::int64_t, int> public_ports)
      : api_(api),
        owner_(std::move(owner)),
        node_(std::move(node)),
        public_host_(std::move(public_host)),
        control_token_(std::move(control_token)),
        agent_token_(std::move(agent_token)),
        public_ports_(std::move(public_ports)) {}

  void Serve(kv::testing::FakeFarwireAPI& agent) {
    // A tunnel as the account service created it has no node yet: it gets one on its next
    // read, and turns active a few seconds later.
    api_.OnCall("GET /api/v1/tunnels", [this](const kv::net::Request& req) {
      place(std::atoll(req.Query("server_id").c_str()));
    });
    // A deleted tunnel takes its extra ports with it.
    api_.OnCall("DELETE /api/v1/tunnels", [this](const kv::net::Request& req) {
      auto body = kv::base::ParseJson(req.body);
      if (!body || !body->is_object()) return;
      std::string id = tunnelIDOf(body->value("server_id", std::int64_t{0}));
      std::lock_guard lk(mu_);
      extra_.erase(id);
    });
    auto& fw = agent.Primary();
    fw.Route("GET /api/agent/tunnel/{id}", [this](kv::net::Request& r) {
      if (!authorised(r)) return unauthorised();
      if (!known(r.Param("id"))) return notFound("Tunnel not found.");
      return Reply::Json({{"success", true}, {"tunnel", agentRecord(r.Param("id"))}});
    });
    fw.Route("GET /api/agent/tunnel/{id}/extra-ports", [this](kv::net::Request& r) {
      if (!authorised(r)) return unauthorised();
      if (!known(r.Param("id"))) return notFound("Tunnel not found.");
      std::lock_guard lk(mu_);
      const Json& ports = portsOf(r.Param("id"));
      return Reply::Json({{"ports", ports}, {"limit", kExtraPortLimit}, {"count", ports.size()}});
    });
    fw.Route("POST /api/agent/tunnel/{id}/extra-ports", [this](kv::net::Request& r) {
      if (!authorised(r)) return unauthorised();
      if (!known(r.Param("id"))) return notFound("Tunnel not found.");
      auto body = kv::base::ParseJson(r.body);
      if (!body || !body->is_object() || !(*body)["local_port"].is_number_integer()) {
        return Reply::Json({{"error", "local_port is required."}}, 400);
      }
      std::int64_t local = (*body)["local_port"].get<std::int64_t>();
      if (local < 1 || local > 65535) return Reply::Json({{"error", "Invalid local port."}}, 400);
      std::lock_guard lk(mu_);
      Json& ports = portsOf(r.Param("id"));
      if (ports.size() >= kExtraPortLimit) {
        return Reply::Json({{"error", "Extra port limit reached (5)."}}, 400);
      }
      std::string protocol = body->value("protocol", "");
      Json p = {{"id", "ep" + std::to_string(++next_port_)},
                {"tunnel_id", r.Param("id")},
                {"local_port", local},
                {"remote_port", freePort()},
                {"protocol", protocol.empty() ? "tcp" : protocol},
                {"created_at", nowText()}};
      if (std::string label = body->value("label", ""); !label.empty()) p["label"] = label;
      ports.push_back(p);
      return Reply::Json({{"port", p}, {"limit", kExtraPortLimit}, {"count", ports.size()}});
    });
    fw.Route("DELETE /api/agent/tunnel/{id}/extra-ports/{port}", [this](kv::net::Request& r) {
      if (!authorised(r)) return unauthorised();
      std::lock_guard lk(mu_);
      Json& ports = portsOf(r.Param("id"));
      for (auto it = ports.begin(); it != ports.end(); ++it) {
        if ((*it)["id"] == r.Param("port")) {
          ports.erase(it);
          return Reply::Json({{"limit", kExtraPortLimit}, {"count", ports.size()}});
        }
      }
      return notFound("Extra port not found.");
    });
  }

 private:
  using Reply = kv::testing::FakeResponse;

  static Reply notFound(const std::string& text) { return Reply::Json({{"error", text}}, 404); }
  static Reply unauthorised() { return Reply::Json({{"error", "Invalid token."}}, 401); }
  bool authorised(const kv::net::Request& r) const {
    return r.Header("Authorization") == "Bearer " + agent_token_;
  }

  void place(std::int64_t server_id) {
    auto now = std::chrono::steady_clock::now();
    api_.UpdateAccount(owner_, [&](kv::testing::FakeAccount& a) {
      auto it = a.server_tunnels.find(server_id);
      if (it == a.server_tunnels.end()) return;
      Json& t = it->second;
      std::lock_guard lk(mu_);
      if (!t.contains("control_host")) {
        int& port = public_ports_[server_id];
        if (port == 0) port = freePort();
        std::string address = public_host_ + ":" + std::to_string(port);
        t["control_host"] = node_;
        t["control_token"] = control_token_;
        t["connection_host"] = public_host_;
        t["remote_port"] = port;
        t["connection_address"] = address;
        t["address"] = address;
        pending_since_[server_id] = now;
      }
      auto since = pending_since_.find(server_id);
      if (t.value("status", "") == "pending" && since != pending_since_.end() &&
          now - since->second >= kPendingFor) {
        t["status"] = "active";
      }
    });
  }

  std::string tunnelIDOf(std::int64_t server_id) {
    std::string id;
    api_.UpdateAccount(owner_, [&](kv::testing::FakeAccount& a) {
      auto it = a.server_tunnels.find(server_id);
      if (it != a.server_tunnels.end()) id = it->second.value("tunnel_id", "");
    });
    return id;
  }

  // The agent's record of a tunnel: a server tunnel as the account placed it on the node
  // (what a Bedrock start checks before its single-port mode), else the id alone.
  Json agentRecord(const std::string& tunnel_id) {
    Json out = {{"id", tunnel_id}};
    api_.UpdateAccount(owner_, [&](kv::testing::FakeAccount& a) {
      for (const auto& [id, t] : a.server_tunnels) {
        if (t.value("tunnel_id", "") != tunnel_id) continue;
        for (const char* key :
             {"status", "control_host", "control_token", "local_port", "remote_port", "protocol",
              "connection_host", "connection_address"}) {
          if (t.contains(key)) out[key] = t[key];
        }
      }
    });
    return out;
  }

  bool known(const std::string& tunnel_id) {
    bool found = false;
    api_.UpdateAccount(owner_, [&](kv::testing::FakeAccount& a) {
      for (const auto& [id, t] : a.server_tunnels) found |= t.value("tunnel_id", "") == tunnel_id;
      for (const auto& t : a.service_tunnels) found |= t.value("tunnel_id", "") == tunnel_id;
    });
    return found;
  }

  Json& portsOf(const std::string& tunnel_id) {
    Json& ports = extra_[tunnel_id];
    if (!ports.is_array()) ports = Json::array();
    return ports;
  }

  kv::testing::FakeAccountAPI& api_;
  const std::string owner_;
  const std::string node_;
  const std::string public_host_;
  const std::string control_token_;
  const std::string agent_token_;
  std::mutex mu_;
  std::map<std::int64_t, int> public_ports_;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> pending_since_;
  std::map<std::string, Json> extra_;  // by tunnel id
  int next_port_ = 0;
};

kv::Status writeFile(const fs::path& path, const std::string& text, int mode) {
  return kv::platform::AtomicWrite(path.string(), text, {.sync = false, .mode = mode});
}

std::string varInt(std::uint32_t v) {
  std::string out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
  return out;
}

// A Minecraft status reply with `online` players.
std::string statusFrame(int online) {
  std::string json = kv::base::DumpJson(Json{{"version", {{"name", "1.21"}, {"protocol", 767}}},
                                             {"players", {{"online", online}, {"max", 20}}},
                                             {"description", "Demo World"}});
  std::string packet = varInt(0) + varInt(static_cast<std::uint32_t>(json.size())) + json;
  return varInt(static_cast<std::uint32_t>(packet.size())) + packet;
}

int run(Options o) {
  std::error_code ec;
  fs::path root = fs::absolute(o.root, ec);
  if (ec) {
    std::cerr << "devcloud: " << o.root << ": " << ec.message() << "\n";
    return 1;
  }
  std::unique_ptr<kv::testing::FakeTcpQueryServer> status;
  if (o.players >= 0) {
    std::string reply = statusFrame(o.players);
    // Answers once the handshake and the status request are in.
    status = std::make_unique<kv::testing::FakeTcpQueryServer>(
        [reply](const std::string& got) -> std::optional<std::string> {
          if (got.empty() || got.size() < static_cast<unsigned char>(got[0]) + 1u + 2u) {
            return std::nullopt;
          }
          return reply;
        });
    o.game_port = status->Port();
  }
  fs::path appdata = root / "appdata";
  fs::path home = root / "home";
  fs::path folder = root / "servers" / "demo-world";
  for (const auto& dir : {appdata, home, folder}) {
    if (auto st = kv::platform::MkdirAll(dir.string(), 0700); !st) {
      std::cerr << "devcloud: " << st.error().What() << "\n";
      return 1;
    }
  }
  if (auto st = o.windows ? writeFile(folder / "start.bat",
                                      startBatch(o.game_server, o.stop_delay_ms, o.game_port,
                                                 !o.node.empty()),
                                      0644)
                          : writeFile(folder / "start.sh",
                                      startScript(o.game_server, o.stop_delay_ms, o.game_port,
                                                  !o.node.empty()),
                                      0755);
      !st) {
    std::cerr << "devcloud: " << st.error().What() << "\n";
    return 1;
  }
  // Marked as a create marks a folder, so that deleting the demo server removes it.
  if (auto st = writeFile(folder / ".kestrova.json",
                          "{\"server_id\": " + std::to_string(kServerID) + "}", 0644);
      !st) {
    std::cerr << "devcloud: " << st.error().What() << "\n";
    return 1;
  }

  // The configuration folder of "this PC", where the daemon will look.
  ::setenv("APPDATA", appdata.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  const kv::session::Store store;
  auto state = store.Load();
  if (!state) {
    std::cerr << "devcloud: " << state.error().What() << "\n";
    return 1;
  }

  // Before the fakes whose handlers use it, so it outlives them.
  std::unique_ptr<DemoTunnels> tunnels;
  kv::testing::FakeAccountAPI api;
  api.KeepEarlierTokens();
  api.AcceptAll();
  api.EnableServerDeletion();
  // The account's cloud backups: every confirmed upload, under the name its upload began with,
  // kept with its bytes in the stand-in's own storage.
  api.EnableBackupFiles();
  std::string owner_password = o.owner_password.empty() ? randomPassword() : o.owner_password;
  std::string user_password = o.user_password.empty() ? randomPassword() : o.user_password;

  Json server = {
      {"id", kServerID},
      {"user_id", kOwnerID},
      {"name", "Demo World"},
      {"game_id", 1},
      {"game_name", gameName(o.game)},
      {"game_slug", o.game},
      {"path", o.windows ? winePath(folder) : folder.string()},
      {"port", o.game_port},
      {"game_version", o.game_version},
      {"status", "offline"},
      {"role", "owner"},
      {"created_at", nowText()},
      {"device_id", state->device_id},
      {"device_name", "This PC"},
  };
  if (!o.server_type.empty()) server["server_type"] = o.server_type;
  Json shared = server;
  shared["role"] = "shared";
  kv::testing::FakeAccount owner{.id = kOwnerID,
                                 .email = o.owner_email,
                                 .password = owner_password,
                                 .username = "Demo Owner",
                                 .servers = Json::array({server})};
  owner.audit = activityLog(o.activity, o.owner_email, o.user_email);
  if (!o.node.empty()) {
    // Tunnels on the stand-in node; their tokens are only good for this run.
    std::string token = kv::base::HexLower(kv::base::RandomBytes(16));
    owner.service_tunnels = Json::array({{
        {"id", 1},
        {"tunnel_id", "demo-webpanel"},
        {"type", "webpanel"},
        {"device_id", state->device_id},
        {"status", "active"},
        {"protocol", "tcp"},
        {"control_host", o.node},
        {"control_token", token},
        {"connection_host", "127.0.0.1"},
        {"remote_port", o.tunnel_port},
    }});
    owner.farwire_status = {{"connected", true}};
    // A web panel tunnel switched off and on again comes back active on the same node.
    owner.service_tunnel_template = owner.service_tunnels[0];
    owner.service_tunnel_template.erase("id");
    owner.service_tunnel_template.erase("type");
  }
  // The stand-in Discord's bot is in g1; the linked account sees both guilds.
  std::unique_ptr<kv::testing::FakeDiscord> discord;
  if (o.discord) {
    discord = std::make_unique<kv::testing::FakeDiscord>();
    owner.discord_status = {{"connected", true}, {"discord_username", "demo-owner"}};
    owner.discord_guilds = {
        {"connected", true},
        {"guilds", Json::array({{{"id", kv::testing::FakeDiscord::kGuild}, {"name", "Fake Guild"}},
                                {{"id", kv::testing::FakeDiscord::kForeignGuild},
                                 {"name", "Other Guild"}}})}};
  }
  std::string control_token =
      o.node.empty() ? "" : owner.service_tunnels[0]["control_token"].get<std::string>();
  api.AddAccount(std::move(owner));
  std::unique_ptr<kv::testing::FakeFarwireAPI> agent;
  std::string agent_token_out;
  if (!o.node.empty()) {
    std::string agent_token = kv::base::HexLower(kv::base::RandomBytes(16));
    agent_token_out = agent_token;
    if (auto st = kv::session::SaveFarwireToken(store, agent_token); !st) {
      std::cerr << "devcloud: " << st.error().What() << "\n";
      return 1;
    }
    agent = std::make_unique<kv::testing::FakeFarwireAPI>();
    std::map<std::int64_t, int> public_ports;
    if (o.server_tunnel_port > 0) public_ports[kServerID] = o.server_tunnel_port;
    tunnels = std::make_unique<DemoTunnels>(api, o.owner_email, o.node, o.public_host,
                                            control_token, agent_token, std::move(public_ports));
    tunnels->Serve(*agent);
  }
  api.AddAccount({.id = kUserID,
                  .email = o.user_email,
                  .password = user_password,
                  .username = "Demo Friend",
                  .shared_servers = Json::array({shared})});
  api.SetAiModel(devcloud::DemoModel);
  if (auto old = o.old_backup ? demoBackup() : ""; !old.empty()) {
    api.AddBackup(o.owner_email, "", "old-pc.zip", std::move(old));
  }
  api.SetShares(kServerID, Json::array({{
                               {"share_id", 1},
                               {"user_id", kUserID},
                               {"shared_user_id", kUserID},
                               {"server_id", kServerID},
                               {"email", o.user_email},
                               {"can_power_actions", 1},
                               {"can_send_commands", 1},
                               {"can_file_access", 0},
                               {"can_schedules", 0},
                               {"can_plugins", 0},
                               {"can_database", 0},
                               {"can_backups", 0},
                           }}));
  api.SetGames(Json::array({{{"id", 1},
                             {"name", gameName(o.game)},
                             {"slug", o.game},
                             {"type", "game"},
                             {"default_port", o.game_port},
                             {"protocol", "tcp"},
                             {"status", "active"}}}));
  // A vanilla Minecraft and a Bedrock to create from the panel, downloaded from the stand-ins
  // below.
  auto games = Json::array({{{"id", 1},
                             {"name", gameName(o.game)},
                             {"slug", o.game},
                             {"type", "game"},
                             {"default_port", o.game_port},
                             {"protocol", "tcp"},
                             {"status", "active"}}});
  if (o.game != "minecraft") {
    games.push_back({{"id", 2},
                     {"name", "Minecraft"},
                     {"slug", "minecraft"},
                     {"type", "game"},
                     {"default_port", 25565},
                     {"popular", 1},
                     {"status", "active"}});
  }
  if (o.discord) {
    games.push_back({{"id", 4},
                     {"name", "Discord Bot"},
                     {"slug", "discordbot"},
                     {"type", "bot"},
                     {"default_port", 0},
                     {"status", "active"}});
  }
  if (o.game != "minecraft_bedrock") {
    games.push_back({{"id", 3},
                     {"name", "Minecraft Bedrock"},
                     {"slug", "minecraft_bedrock"},
                     {"type", "game"},
                     {"default_port", 19132},
                     {"protocol", "udp"},
                     {"status", "active"}});
  }
  api.SetGames(games);
  kv::testing::FakeDownloadHost downloads;
  {
    if (o.windows) downloads.ServeWindowsBedrock();
    auto zip = bedrockArchive(root, o.game_server, o.windows);
    if (!zip) {
      std::cerr << "devcloud: " << zip.error().What() << "\n";
      return 1;
    }
    downloads.PaceBedrockArchives(std::chrono::milliseconds(o.download_ms));
    downloads.SetBedrockRelease(kBedrockVersion, std::move(*zip));
  }
  if (o.list_ms > 0) {
    api.OnCall("GET /api/v1/servers", [ms = o.list_ms](const kv::net::Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
  }

  state->email = o.owner_email;
  state->token = api.IssueToken(o.owner_email);
  if (auto st = store.Save(*state); !st) {
    std::cerr << "devcloud: " << st.error().What() << "\n";
    return 1;
  }
  if (o.panel_port > 0) {
    if (auto st = store.SetPrefs({{"webpanel_port", std::to_string(o.panel_port)}}); !st) {
      std::cerr << "devcloud: " << st.error().What() << "\n";
      return 1;
    }
  }

  auto signals = kv::platform::SignalQueue::Subscribe();
  if (!signals) {
    std::cerr << "devcloud: " << signals.error().What() << "\n";
    return 1;
  }
  std::cout << "KESTROVA_API_URL=" << api.URL() << "\n";
  std::cout << "KESTROVA_MOJANG_META_URL=" << downloads.Mojang().URL() << "\n";
  std::cout << "KESTROVA_BEDROCK_API_URL=" << downloads.BedrockAPI().URL() << "\n";
  std::cout << "KESTROVA_BEDROCK_ARCHIVE_URL=" << downloads.BedrockFiles().URL() << "\n";
  if (agent) std::cout << "FARWIRE_API_BASE_URL=" << agent->PrimaryURL() << "\n";
  // The token stored above is protected as this system protects secrets, which a Windows
  // program cannot read: it stores this one itself (the tests' KV_TEST_FARWIRE_TOKEN).
  if (agent && o.windows) std::cout << "FARWIRE_AGENT_TOKEN=" << agent_token_out << "\n";
  if (discord) {
    std::cout << "KESTROVA_DISCORD_API_URL=" << discord->URL() << "\n"
              << "DISCORD_BOT_TOKEN=" << kv::testing::FakeDiscord::kGoodToken << "\n";
  }
  std::cout << "APPDATA=" << appdata.string() << "\n"
            << "HOME=" << home.string() << "\n"
            << "OWNER_EMAIL=" << o.owner_email << "\n"
            << "OWNER_PASSWORD=" << owner_password << "\n"
            << "USER_EMAIL=" << o.user_email << "\n"
            << "USER_PASSWORD=" << user_password << "\n"
            << "SERVER_ID=" << kServerID << "\n"
            << "devcloud: ready" << std::endl;
  (*signals)->Wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--root") {
      o.root = v;
    } else if (a == "--panel-port") {
      o.panel_port = std::atoi(v.c_str());
    } else if (a == "--owner-email") {
      o.owner_email = v;
    } else if (a == "--owner-password") {
      o.owner_password = v;
    } else if (a == "--user-email") {
      o.user_email = v;
    } else if (a == "--user-password") {
      o.user_password = v;
    } else if (a == "--game-server") {
      o.game_server = v;
    } else if (a == "--game") {
      o.game = v;
    } else if (a == "--stop-delay") {
      o.stop_delay_ms = std::atol(v.c_str());
    } else if (a == "--node") {
      o.node = v;
    } else if (a == "--tunnel-port") {
      o.tunnel_port = std::atoi(v.c_str());
    } else if (a == "--game-port") {
      o.game_port = std::atoi(v.c_str());
    } else if (a == "--server-tunnel-port") {
      o.server_tunnel_port = std::atoi(v.c_str());
    } else if (a == "--public-host") {
      o.public_host = v;
    } else if (a == "--discord") {
      o.discord = v == "1";
    } else if (a == "--old-backup") {
      o.old_backup = v == "1";
    } else if (a == "--players") {
      o.players = std::max(0, std::atoi(v.c_str()));
    } else if (a == "--windows") {
      o.windows = v == "1";
    } else if (a == "--download-ms") {
      o.download_ms = std::max(0L, std::atol(v.c_str()));
    } else if (a == "--list-ms") {
      o.list_ms = std::max(0L, std::atol(v.c_str()));
    } else if (a == "--activity") {
      o.activity = std::max(0, std::atoi(v.c_str()));
    } else if (a == "--server-type") {
      o.server_type = v;
    } else if (a == "--game-version") {
      o.game_version = v;
    } else {
      return usage();
    }
  }
  if (o.root.empty()) return usage();
  return run(o);
}
