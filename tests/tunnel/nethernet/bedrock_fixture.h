// A signed-in owner whose Bedrock server 12 lies in a temporary folder (NetherNet transport, a
// server-udp-ports line, the installer's start script and a server program), with its tunnel
// "tun-12" in the fake account API and in the fake Farwire agent API. The agent answers the
// records a test queues, one per read, so that a record can change between two reads.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/crypto.h"
#include "base/json.h"
#include "local/manager.h"
#include "platform/file_modes.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/build_paths.h"
#include "support/fake_account_api.h"
#include "support/fake_farwire_api.h"
#include "support/temp_config.h"
#include "tunnel/registry.h"

namespace kv::tunnel::nethernet::testing {

using kv::testing::FakeResponse;
namespace fs = std::filesystem;

inline const std::string kOwner = "owner@example.com";
inline const std::string kProperties =
    "server-name=Dedicated Server\r\ntransport=nethernet\r\nserver-port=19132\r\n"
    "server-udp-ports=19132-19133\r\n";

class BedrockFixture : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    folder_ = fs::path(config_.Root()) / "servers" / "bedrock";
    fs::create_directories(folder_);
    writeFolder(19132);
    api_.AddAccount({.id = 1, .email = kOwner, .password = "pw"});
    api_.UpdateAccount(kOwner, [](kv::testing::FakeAccount& a) {
      a.server_tunnels[12] = {{"success", true},
                              {"tunnel_id", "tun-12"},
                              {"status", "active"},
                              {"connection_host", "play.example.net"},
                              {"connection_address", "play.example.net:41012"},
                              {"address", "203.0.113.7:41012"}};
      a.farwire_status = {{"connected", true}};
    });
    session::State s{.email = kOwner, .token = api_.IssueToken(kOwner), .device_id = "dev"};
    client_ = std::make_shared<api::Client>(
        api::NewAccountHTTPClient(), s, "",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
    ASSERT_TRUE(session::SaveFarwireToken(*store_, "fw-token"));

    auto& fw = fw_.Primary();
    fw.Route("GET /api/agent/tunnel/{id}", [this](net::Request& r) {
      if (auto hook = takeHook()) hook();
      std::lock_guard lk(mu_);
      if (r.Param("id") != "tun-12") return FakeResponse::Json({{"error", "no such tunnel"}}, 404);
      base::Json rec = records_.front();
      if (records_.size() > 1) records_.pop_front();
      return FakeResponse::Json({{"success", true}, {"tunnel", rec}});
    });
    fw.Route("GET /api/agent/tunnel/{id}/extra-ports", [this](net::Request&) {
      std::lock_guard lk(mu_);
      return FakeResponse::Json({{"ports", extra_ports_}});
    });
    fw.Route("DELETE /api/agent/tunnel/{id}/extra-ports/{port}", [this](net::Request& r) {
      std::lock_guard lk(mu_);
      if (refused_deletes_.contains(r.Param("port"))) {
        return FakeResponse::Json({{"error", "Extra port is busy."}}, 409);
      }
      deleted_.push_back(r.Param("id") + "/" + r.Param("port"));
      return FakeResponse::Json(base::Json::object());
    });
  }

  // The agent's record of tun-12 as a Both tunnel to `port` on this machine.
  static base::Json record(int port, std::string control_host = "127.0.0.1:7000") {
    return {{"id", "tun-12"},
            {"status", "active"},
            {"control_host", control_host},
            {"control_token", "ctl-12"},
            {"local_port", port},
            {"remote_port", 41012},
            {"protocol", "both"},
            {"local_host", "127.0.0.1"},
            {"config_epoch", 3},
            {"connection_host", "203.0.113.7"},
            {"connection_address", "203.0.113.7:41012"}};
  }
  // The records the next reads answer, in order; the last one stays.
  void queueRecords(std::vector<base::Json> records) {
    std::lock_guard lk(mu_);
    records_.assign(records.begin(), records.end());
  }
  // How often the agent record was read so far.
  int recordReads() {
    std::lock_guard lk(mu_);
    return static_cast<int>(reads_);
  }
  // Runs once, at the start of the `n`th read of the agent record (1 for the first).
  void onRecordRead(int n, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    hooks_.resize(std::max<std::size_t>(hooks_.size(), n));
    hooks_[n - 1] = std::move(fn);
  }

#ifdef _WIN32
  // The installer's batch file, and the stand-in game server as the server program: under
  // that name it greets as a Bedrock server does, then waits to be stopped.
  static constexpr const char* kStartScript = "start.bat";
  static constexpr const char* kServerProgram = "bedrock_server.exe";
  static constexpr const char* kInstallersScript = "@echo off\r\nbedrock_server.exe\r\npause\r\n";
#else
  static constexpr const char* kStartScript = "start.sh";
  static constexpr const char* kServerProgram = "bedrock_server";
  static constexpr const char* kInstallersScript =
      "#!/bin/bash\nexport LD_LIBRARY_PATH=\".:${LD_LIBRARY_PATH:-}\"\nexec ./bedrock_server\n";
#endif
  void writeFolder(int port, const std::string& script = kInstallersScript) {
    std::string props = kProperties;
    props.replace(props.find("server-port=19132"), 17, "server-port=" + std::to_string(port));
    kv::testing::WriteAll(propertiesPath(), props);
    kv::testing::WriteAll((folder_ / kStartScript).string(), script);
    EXPECT_TRUE(
        kv::platform::SetMode((folder_ / kStartScript).string(), kv::platform::kExecutableMode));
    if (!fs::exists(folder_ / kServerProgram)) {
#ifdef _WIN32
      fs::copy_file(kv::testing::FakeGameServerPath(), folder_ / kServerProgram);
#else
      kv::testing::WriteAll((folder_ / kServerProgram).string(), "#!/bin/bash\nexec sleep 30\n");
      EXPECT_TRUE(kv::platform::SetMode((folder_ / kServerProgram).string(),
                                        kv::platform::kExecutableMode));
#endif
    }
    queueRecords({record(port)});
  }
  std::string propertiesPath() const { return (folder_ / "server.properties").string(); }
  std::string properties() const { return kv::testing::ReadAll(propertiesPath()); }
  std::vector<std::string> deleted() {
    std::lock_guard lk(mu_);
    return deleted_;
  }

  kv::testing::FakeAccountAPI api_;
  std::shared_ptr<api::Client> client_;
  fs::path folder_;

  std::mutex mu_;
  std::deque<base::Json> records_;
  base::Json extra_ports_ = base::Json::array();
  std::vector<std::string> deleted_;
  std::set<std::string> refused_deletes_;  // extra port ids whose deletion the agent refuses

 private:
  std::function<void()> takeHook() {
    std::lock_guard lk(mu_);
    std::size_t n = reads_++;
    if (n >= hooks_.size() || !hooks_[n]) return {};
    return std::exchange(hooks_[n], {});
  }
  std::size_t reads_ = 0;
  std::vector<std::function<void()>> hooks_;

 protected:
  // Last, so that it stops first: its handlers read the records above, and one may still be
  // answering a read that a test let go just before it ended.
  kv::testing::FakeFarwireAPI fw_;
  // Where the router keeps the service token.
  std::shared_ptr<session::Store> store_ = std::make_shared<session::Store>();
  // The agent API the fixture's registry and tunnel clients call: the stand-in alone.
  std::shared_ptr<api::FarwireRouter> farwire_ = std::make_shared<api::FarwireRouter>(
      api::FarwireRouter::Options{.pinned = fw_.PrimaryURL(), .store = store_});
};

}  // namespace kv::tunnel::nethernet::testing
