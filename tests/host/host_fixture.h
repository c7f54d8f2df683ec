// Shared pieces of the tests of the host layer and of what sits on it: a Host in front of the
// fake account API, with the host account signed in and server folders that run the fake game
// server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/client.h"
#include "base/clock.h"
#include "base/json.h"
#include "host/host.h"
#include "local/manager.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "session/store.h"
#include "support/build_paths.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tunnel/registry.h"

namespace kv::host::testing {

using namespace std::chrono_literals;

// Upper bound of every wait; reached only when something is broken.
inline constexpr auto kWait = 10s;

using kv::testing::WaitUntil;

// Writes the start script of `folder` (start.bat on Windows, start.sh elsewhere) that runs the
// fake game server with `args`.
inline void WriteFakeServer(const std::string& folder, const std::string& args = "") {
  std::filesystem::create_directories(kv::platform::PathFromUTF8(folder));
#ifdef _WIN32
  kv::testing::WriteAll(
      folder + "/start.bat",
      "@echo off\r\n\"" +
          kv::platform::UTF8Of(
              kv::platform::PathFromUTF8(kv::testing::FakeGameServerPath()).make_preferred()) +
          "\" " + args + "\r\n");
#else
  std::string path = folder + "/start.sh";
  kv::testing::WriteAll(path, std::string("#!/bin/bash\nexec '") +
                                  kv::testing::FakeGameServerPath() + "' " + args + "\n");
  EXPECT_TRUE(kv::platform::SetMode(path, kv::platform::kExecutableMode));
#endif
}

// Every echo endpoint on a closed local port: nothing answers, nothing leaves this PC.
inline ReachabilitySettings ClosedEchoes() {
  ReachabilitySettings s;
  for (auto& url : s.ip_echo_urls) url = "http://127.0.0.1:9/";
  return s;
}

// A wall clock that runs with the system's until it is frozen, then moves only by hand; the
// steady clock always runs.
class TestClock final : public base::Clock {
 public:
  Steady::time_point Now() const override {
    return Steady::now() + Steady::duration(steady_ahead_.load());
  }
  Wall::time_point WallNow() const override {
    auto v = frozen_.load();
    return v == 0 ? Wall::now() : Wall::time_point(Wall::duration(v));
  }
  void Freeze() { frozen_.store(Wall::now().time_since_epoch().count()); }
  void Advance(Wall::duration d) { frozen_.fetch_add(d.count()); }
  // The steady clock runs on, this much further ahead.
  void AdvanceSteady(Steady::duration d) { steady_ahead_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> frozen_{0};
  std::atomic<std::int64_t> steady_ahead_{0};
};

inline constexpr std::int64_t kOwnerID = 1;
inline constexpr std::int64_t kFriendID = 2;
inline constexpr std::int64_t kStrangerID = 3;
inline const std::string kOwner = "owner@example.com";
inline const std::string kFriend = "friend@example.com";
inline const std::string kStranger = "stranger@example.com";
inline const std::string kThisDevice = "dev-this";
// The LAN address this PC reports in the tests.
inline const std::string kLanAddress = "192.0.2.50";

// The host account signed in on this PC with four servers: 11 and 12 here (12 without a
// device), 13 on another device but with its folder here, 14 here without its folder. The
// friend holds shares on 11 (commands and files), 12 (files) and 13 (everything); the stranger
// has a server of its own, 99.
class HostTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.KeepEarlierTokens();
    api_.AddAccount({.id = kOwnerID, .email = kOwner, .password = "owner-pw", .username = "host"});
    api_.AddAccount({.id = kFriendID, .email = kFriend, .password = "friend-pw"});
    api_.AddAccount({.id = kStrangerID, .email = kStranger, .password = "stranger-pw"});
    WriteFakeServer(Folder(11));
    WriteFakeServer(Folder(12));
    std::filesystem::create_directories(Folder(13));
    api_.SetServers(kOwner, base::Json::array({
                                ServerJson(11, "Alpha", kThisDevice, Folder(11)),
                                ServerJson(12, "Bravo", "", Folder(12)),
                                ServerJson(13, "Charlie", "dev-other", Folder(13), "Online"),
                                ServerJson(14, "Delta", kThisDevice, Folder(14)),
                            }));
    api_.SetServers(kStranger, base::Json::array({ServerJson(99, "Zulu", "", Folder(99))}));
    api_.SetShares(11, base::Json::array({Share(kFriendID, {.command = 1, .files = 1})}));
    api_.SetShares(12, base::Json::array({Share(kFriendID, {.files = 1})}));
    api_.SetShares(13, base::Json::array({Share(kFriendID, {1, 1, 1, 1, 1, 1, 1})}));

    signed_in_ = {.email = kOwner, .token = api_.IssueToken(kOwner), .device_id = kThisDevice};
    ASSERT_TRUE(store_->Save(signed_in_));
    client_ =
        std::make_shared<api::Client>(api::NewAccountHTTPClient(), signed_in_, "",
                                      api::ClientOptions{.base_url = api_.URL(), .store = store_});
    manager_ = std::make_shared<local::Manager>(
        local::Manager::Options{.stop_grace = 400ms, .store = std::make_shared<session::Store>()});
    registry_ = std::make_shared<tunnel::Registry>(manager_,
                                                   tunnel::Registry::Options{.farwire = farwire_});
    host_ = std::make_unique<Host>(client_, manager_, Options());
  }

  void TearDown() override {
    host_.reset();
    registry_.reset();
    manager_.reset();
  }

  // What every Host of the tests is built with: the test clock, a fixed LAN address, echo
  // services that never answer and the tunnel registry beside the manager.
  HostOptions Options() const {
    return {.clock = clock_,
            .lan_ipv4 = [] { return kLanAddress; },
            .reachability = ClosedEchoes(),
            .tunnels = registry_};
  }

  std::string Folder(std::int64_t id) const {
    return config_.Root() + "/servers/s" + std::to_string(id);
  }

  struct Flags {
    int power = 0, command = 0, files = 0, schedules = 0, plugins = 0, database = 0, backups = 0;
  };
  static base::Json Share(std::int64_t user, Flags f) {
    return {{"share_id", 500 + user},
            {"user_id", 0},
            {"shared_user_id", user},
            {"server_id", 0},
            {"email", "someone"},
            {"can_power_actions", f.power},
            {"can_send_commands", f.command},
            {"can_file_access", f.files},
            {"can_schedules", f.schedules},
            {"can_plugins", f.plugins},
            {"can_database", f.database},
            {"can_backups", f.backups}};
  }
  static base::Json ServerJson(std::int64_t id, const std::string& name, const std::string& device,
                               const std::string& path, const std::string& status = "offline") {
    return {{"id", id},
            {"name", name},
            {"game_id", 5},
            {"game_name", "Minecraft Bedrock"},
            {"game_slug", "minecraft_bedrock"},
            {"path", path},
            {"port", 19132},
            {"status", status},
            {"created_at", "2025-03-01 14:05:09"},
            {"device_id", device},
            {"device_name", device.empty() ? "" : "PC " + device},
            {"public_ip", "203.0.113.7"}};
  }

  // The clock of the Host (and of the panel sessions), moved by hand once frozen.
  void FreezeClock() { clock_->Freeze(); }
  void Advance(std::chrono::system_clock::duration d) { clock_->Advance(d); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  kv::testing::FakeAccountAPI api_;
  // The session and preference store of the account client and so of the Host; a test may
  // replace it before SetUp (one with a short lock time-out, say).
  std::shared_ptr<session::Store> store_ = std::make_shared<session::Store>();
  session::State signed_in_;  // this PC's session.json
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<local::Manager> manager_;
  std::shared_ptr<tunnel::Registry> registry_;
  // The Farwire agent API of the registry; null: a router of its own (a test may set it before
  // SetUp, to aim the registry at a stand-in).
  std::shared_ptr<api::FarwireRouter> farwire_;
  std::unique_ptr<Host> host_;
};

}  // namespace kv::host::testing
