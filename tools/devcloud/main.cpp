// devcloud: a local stand-in for the maker's account API, for trying Kestrova without the real
// service. It serves the fake account API of the tests on 127.0.0.1 with a demo owner, a user
// the demo server is shared with, and one demo server whose folder runs the stand-in game
// server. It prepares a configuration folder in which that owner is signed in on "this PC",
// so a daemon started with the printed environment manages the demo server.
//
//   devcloud --root DIR [--panel-port N] [--owner-email E] [--owner-password P]
//            [--user-email E] [--user-password P] [--game-server PATH]
//            [--game SLUG] [--stop-delay MS] [--node HOST:PORT --tunnel-port N]
//
// --game gives the demo server another game (terraria unless given), and with it that game's
// stop rule; --stop-delay makes the stand-in game server take that long to stop.
//
// With --node, the account has an active web-panel service tunnel whose control host is that
// tunnel node (devnode) and whose public port is --tunnel-port, and the demo server a tunnel on
// the same node, so the daemon's tunnel client connects to it.
//
// Prints "KEY=value" lines for the daemon's environment, then "devcloud: ready", and serves
// until interrupted.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "session/store.h"
#include "support/fake_account_api.h"

namespace {

namespace fs = std::filesystem;
using kv::base::Json;

constexpr std::int64_t kOwnerID = 1;
constexpr std::int64_t kUserID = 2;
constexpr std::int64_t kServerID = 1;
constexpr int kGamePort = 7777;

struct Options {
  std::string root;
  int panel_port = 0;
  std::string owner_email = "owner@devcloud.test";
  std::string owner_password;
  std::string user_email = "friend@devcloud.test";
  std::string user_password;
  std::string game_server = KV_FAKE_GAME_SERVER_PATH;
  std::string game = "terraria";
  long stop_delay_ms = 0;
  std::string node;  // control host of the demo's tunnels
  int tunnel_port = 0;
};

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
         "                [--game SLUG] [--stop-delay MS] [--node HOST:PORT --tunnel-port N]\n";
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

// The demo server's start script: a short coloured start-up log, then the stand-in game server,
// which echoes what it is sent and stops on "stop" or "quit".
std::string startScript(const std::string& game_server, long stop_delay_ms) {
  return "#!/bin/bash\n"
         "e=$'\\033'\n"
         "t() { date +%H:%M:%S; }\n"
         "echo \"${e}[90m[$(t)]${e}[0m ${e}[1;32mStarting the demo world${e}[0m on port " +
         std::to_string(kGamePort) +
         "\"\n"
         "echo \"${e}[90m[$(t)]${e}[0m ${e}[33mThis is a stand-in game server for trying "
         "Kestrova, not a real game.${e}[0m\"\n"
         "echo \"${e}[90m[$(t)]${e}[0m Every command you send comes back as an echo. More: "
         "https://example.org/kestrova-demo.\"\n"
         "exec " +
         shellQuote(game_server) + " --banner \"Server started. Type a command or stop.\"" +
         (stop_delay_ms > 0 ? " --stop-delay " + std::to_string(stop_delay_ms) : "") + "\n";
}

kv::Status writeFile(const fs::path& path, const std::string& text, int mode) {
  return kv::platform::AtomicWrite(path.string(), text, {.sync = false, .mode = mode});
}

int run(const Options& o) {
  std::error_code ec;
  fs::path root = fs::absolute(o.root, ec);
  if (ec) {
    std::cerr << "devcloud: " << o.root << ": " << ec.message() << "\n";
    return 1;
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
  if (auto st = writeFile(folder / "start.sh", startScript(o.game_server, o.stop_delay_ms), 0755);
      !st) {
    std::cerr << "devcloud: " << st.error().What() << "\n";
    return 1;
  }

  // The configuration folder of "this PC", where the daemon will look.
  ::setenv("APPDATA", appdata.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  auto state = kv::session::Load();
  if (!state) {
    std::cerr << "devcloud: " << state.error().What() << "\n";
    return 1;
  }

  kv::testing::FakeAccountAPI api;
  api.KeepEarlierTokens();
  api.AcceptAll();
  std::string owner_password = o.owner_password.empty() ? randomPassword() : o.owner_password;
  std::string user_password = o.user_password.empty() ? randomPassword() : o.user_password;

  Json server = {
      {"id", kServerID},
      {"user_id", kOwnerID},
      {"name", "Demo World"},
      {"game_id", 1},
      {"game_name", gameName(o.game)},
      {"game_slug", o.game},
      {"path", folder.string()},
      {"port", kGamePort},
      {"game_version", "1.4.4.9"},
      {"status", "offline"},
      {"role", "owner"},
      {"created_at", nowText()},
      {"device_id", state->device_id},
      {"device_name", "This PC"},
  };
  Json shared = server;
  shared["role"] = "shared";
  kv::testing::FakeAccount owner{.id = kOwnerID,
                                 .email = o.owner_email,
                                 .password = owner_password,
                                 .username = "Demo Owner",
                                 .servers = Json::array({server})};
  if (!o.node.empty()) {
    // Tunnels on the stand-in node; their tokens are only good for this run.
    std::string token = kv::base::HexLower(kv::base::RandomBytes(16));
    owner.service_tunnels = Json::array({{
        {"id", 1},
        {"tunnel_id", "demo-webpanel"},
        {"type", "webpanel"},
        {"status", "active"},
        {"protocol", "tcp"},
        {"control_host", o.node},
        {"control_token", token},
        {"connection_host", "127.0.0.1"},
        {"remote_port", o.tunnel_port},
    }});
    owner.server_tunnels[kServerID] = {
        {"tunnel_id", "demo-server"},
        {"type", "server"},
        {"status", "active"},
        {"protocol", "tcp"},
        {"control_host", o.node},
        {"control_token", token},
        {"connection_host", "127.0.0.1"},
        {"local_port", kGamePort},
    };
  }
  api.AddAccount(std::move(owner));
  api.AddAccount({.id = kUserID,
                  .email = o.user_email,
                  .password = user_password,
                  .username = "Demo Friend",
                  .shared_servers = Json::array({shared})});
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
                             {"default_port", kGamePort},
                             {"protocol", "tcp"},
                             {"status", "active"}}}));

  state->email = o.owner_email;
  state->token = api.IssueToken(o.owner_email);
  if (auto st = state->Save(); !st) {
    std::cerr << "devcloud: " << st.error().What() << "\n";
    return 1;
  }
  if (o.panel_port > 0) {
    if (auto st = kv::session::SetPrefs({{"webpanel_port", std::to_string(o.panel_port)}}); !st) {
      std::cerr << "devcloud: " << st.error().What() << "\n";
      return 1;
    }
  }

  auto signals = kv::platform::SignalQueue::Subscribe();
  if (!signals) {
    std::cerr << "devcloud: " << signals.error().What() << "\n";
    return 1;
  }
  std::cout << "KESTROVA_API_URL=" << api.URL() << "\n"
            << "APPDATA=" << appdata.string() << "\n"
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
    } else {
      return usage();
    }
  }
  if (o.root.empty()) return usage();
  return run(o);
}
