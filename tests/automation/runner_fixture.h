// A schedule runner over the fake account API, a real server manager and server folders that run
// the fake game server, with a clock and a player count the test moves by hand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/client.h"
#include "automation/runner.h"
#include "base/json.h"
#include "local/manager.h"
#include "platform/file_modes.h"
#include "session/store.h"
#include "support/build_paths.h"
#include "support/fake_account_api.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"
#include "support/wait.h"

namespace kv::automation::testing {

using namespace std::chrono_literals;
using kv::testing::WaitUntil;

inline const std::string kRunnerOwner = "owner@example.com";

class RunnerTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = kRunnerOwner, .password = "pw"});
    session::State st{
        .email = kRunnerOwner, .token = api_.IssueToken(kRunnerOwner), .device_id = "dev-this"};
    ASSERT_TRUE(session::Store().Save(st));
    client_ = std::make_shared<api::Client>(
        api::NewAccountHTTPClient(), st, "",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
    manager_ = std::make_shared<local::Manager>(
        local::Manager::Options{.stop_grace = 400ms, .store = std::make_shared<session::Store>()});
    clock_->SetWall(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    AddServer(21, "minecraft");
  }

  void TearDown() override {
    runner_.reset();
    manager_->KillAll();
  }

  std::string Folder(std::int64_t id) const {
    return config_.Root() + "/servers/s" + std::to_string(id);
  }

  void AddServer(std::int64_t id, const std::string& slug) {
    std::string folder = Folder(id);
    std::filesystem::create_directories(folder);
#ifdef _WIN32
    kv::testing::WriteAll(folder + "/start.bat",
                          "@echo off\r\n\"" +
                              std::filesystem::path(kv::testing::FakeGameServerPath())
                                  .make_preferred()
                                  .string() +
                              "\"\r\n");
#else
    std::string script = folder + "/start.sh";
    kv::testing::WriteAll(script,
                          std::string("#!/bin/bash\nexec '") + kv::testing::FakeGameServerPath() + "'\n");
    EXPECT_TRUE(kv::platform::SetMode(script, kv::platform::kExecutableMode));
#endif
    kv::testing::WriteAll(folder + "/world.dat", "blocks");
    api::Server s;
    s.id = id;
    s.name = "Server " + std::to_string(id);
    s.game_slug = slug;
    s.path = folder;
    s.port = 25565;
    std::lock_guard lock(mu_);
    servers_[id] = s;
  }

  RunnerEnv Env() {
    RunnerEnv env{.backup = {.store = std::make_shared<session::Store>()}};
    env.client = client_;
    env.clock = clock_;
    env.server_by_id = [this](std::int64_t id) -> std::optional<api::Server> {
      std::lock_guard lock(mu_);
      auto it = servers_.find(id);
      if (it == servers_.end()) return std::nullopt;
      return it->second;
    };
    env.available_here = [](const api::Server& s) {
      std::error_code ec;
      return std::filesystem::is_directory(s.path, ec);
    };
    env.ensure_session = [this](std::int64_t id) -> std::shared_ptr<local::Process> {
      std::lock_guard lock(mu_);
      auto it = servers_.find(id);
      if (it == servers_.end()) return nullptr;
      return manager_->GetOrCreate(id, it->second.path, it->second.game_slug,
                                   static_cast<int>(it->second.port.Int()));
    };
    env.existing_session = [this](std::int64_t id) { return manager_->Get(id); };
    env.power = [](local::Process& p, std::string_view action) -> Status {
      if (action == "start") return p.Start();
      if (action == "stop") return p.Stop();
      return p.Restart();
    };
    env.player_count = [this](const Context&, const std::string&,
                              std::int64_t) -> std::optional<std::int64_t> {
      ++player_queries_;
      if (on_player_query_) on_player_query_();
      std::lock_guard lock(mu_);
      return players_;
    };
    env.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_ += line + "\n";
    };
    env.backup.save_pause = 10ms;
    env.backup.complete_retry_step = 10ms;
    return env;
  }

  ScheduleRunner& Runner() {
    if (!runner_) runner_ = std::make_unique<ScheduleRunner>(Env());
    return *runner_;
  }

  void SetNow(TimePoint t) { clock_->SetWall(t); }
  void Advance(std::chrono::system_clock::duration d) { clock_->Advance(d); }
  TimePoint Now() { return clock_->WallNow(); }
  void SetPlayers(std::optional<std::int64_t> n) {
    std::lock_guard lock(mu_);
    players_ = n;
  }

  // One tick at the current test time, then waits for the runs it started.
  void TickAndSettle() {
    Runner().Tick(Context::Background(), Now());
    ASSERT_TRUE(WaitUntil([&] { return Runner().RunsInProgress() == 0; }));
  }

  // Adds a schedule to the account; `fields` over an enabled command schedule of server 21.
  std::int64_t AddSchedule(base::Json fields) {
    static std::atomic<std::int64_t> next{100};
    std::int64_t id = next++;
    base::Json s = {{"id", id},
                    {"server_id", 21},
                    {"name", "Job " + std::to_string(id)},
                    {"action", "command"},
                    {"enabled", 1},
                    {"schedule_type", "interval"},
                    {"interval_minutes", 2},
                    {"created_at", FormatScheduleTime(Now() - 1h)}};
    for (const auto& [k, v] : fields.items()) s[k] = v;
    api_.UpdateAccount(kRunnerOwner,
                       [&](kv::testing::FakeAccount& a) { a.schedules.push_back(s); });
    return id;
  }
  base::Json Stored(std::int64_t id) {
    auto a = api_.Account(kRunnerOwner);
    for (const auto& s : a->schedules) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }
  int WriteBacks() { return api_.Count("PUT /api/v1/schedules"); }

  std::shared_ptr<local::Process> Session(std::int64_t id) {
    return manager_->GetOrCreate(id, Folder(id), servers_[id].game_slug, 25565);
  }
  std::string Console(std::int64_t id) {
    auto p = manager_->Get(id);
    if (!p) return "";
    std::string out;
    for (const auto& l : p->Tail(1000)) out += l + "\n";
    return out;
  }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  kv::testing::FakeAccountAPI api_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<local::Manager> manager_;
  std::mutex mu_;
  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
  std::map<std::int64_t, api::Server> servers_;
  std::optional<std::int64_t> players_ = 0;
  std::atomic<int> player_queries_{0};
  std::function<void()> on_player_query_;
  std::string log_;
  std::unique_ptr<ScheduleRunner> runner_;
};

}  // namespace kv::automation::testing
