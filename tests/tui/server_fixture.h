// What the server screen's tests share: the fake account API with one signed-in account, a real
// server manager with its tunnel registry and server control, server folders that start the fake
// game server, stand-in extensions, and helpers that run a command's work and hand its messages
// back to the screen.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "local/process.h"
#include "platform/file_modes.h"
#include "support/build_paths.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tui/server/scene.h"
#include "tui_support.h"

namespace kv::tui::testing {

// The catalogue, the bot token, the single-port setting and the editor as a test scripts
// them; every call is recorded. An install writes the file it reports into the server folder,
// an uninstall removes it.
class FakeServerExtensions : public ServerExtensions {
 public:
  bool catalogue_supported = true;
  Result<std::vector<CatalogueHit>> search_result = std::vector<CatalogueHit>{};
  // The install's answer; a success writes `file_path` below the server folder.
  Result<CatalogueInstalled> install_result =
      CatalogueInstalled{.file_path = "plugins/Fake.jar", .plugin_type = "plugin", .version = ""};
  Status uninstall_result = Ok();
  Status token_result = Ok();
  std::string bot_token;
  // "" : every file may be edited.
  std::string edit_refusal;
  bool editor_available = true;
  std::vector<std::string> searches;
  std::vector<std::string> installs;    // item names
  std::vector<std::string> uninstalls;  // file paths
  std::vector<std::string> tokens;
  std::vector<std::string> edited;  // paths the editor was opened on
  int toggles = 0;

  bool CatalogueAvailable() const override { return true; }
  bool CatalogueSupported(const api::Server&) const override { return catalogue_supported; }
  Result<std::vector<CatalogueHit>> SearchCatalogue(const Context&, const std::string& query,
                                                    int limit, const api::Server&) override {
    searches.push_back(query + "#" + std::to_string(limit));
    return search_result;
  }
  Result<CatalogueInstalled> InstallCatalogue(const Context&, const api::Server& server,
                                              const CatalogueHit& item) override {
    installs.push_back(item.name);
    if (install_result) {
      auto file = std::filesystem::path(server.path) / install_result->file_path;
      std::filesystem::create_directories(file.parent_path());
      kv::testing::WriteAll(file.string(), "jar");
    }
    return install_result;
  }
  Status UninstallPlugin(const api::Server& server,
                         const api::InstalledPluginInfo& plugin) override {
    uninstalls.push_back(plugin.file_path);
    if (!plugin.file_path.empty()) {
      std::filesystem::remove(std::filesystem::path(server.path) / plugin.file_path);
    }
    return uninstall_result;
  }
  std::string BotToken(const std::string&) override { return bot_token; }
  bool BotTokenAvailable() const override { return true; }
  Status ChangeBotToken(const Context&, const std::string&, const std::string& token) override {
    tokens.push_back(token);
    return token_result;
  }
  bool NetherNetAvailable() const override { return true; }
  Result<bool> ToggleNetherNet(const std::string& folder) override {
    ++toggles;
    return defaultServerExtensions()->ToggleNetherNet(folder);
  }
  bool EditorAvailable() const override { return editor_available; }
  std::string EditRefusal(const Services&, const std::string&, const std::string&) override {
    return edit_refusal;
  }
  ScenePtr NewFileEditor(std::shared_ptr<const Services>, const Styles&, int, int,
                         const api::Server&, const std::string& path,
                         const std::optional<api::User>&) override {
    edited.push_back(path);
    return std::make_shared<EditorStub>();
  }

  // The editor's place: a scene that only says where it is.
  class EditorStub : public Scene {
   public:
    Cmd Init() override { return {}; }
    Cmd Update(const Msg&) override { return {}; }
    std::string View() override { return "editor"; }
  };
};

inline constexpr const char* kServerEmail = "ana@example.com";

class ServerScreenTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = kServerEmail, .password = "pw"});
    token_ = api_.IssueToken(kServerEmail);
    fakes_.procs = procs_;
    fakes_.tunnels = tunnels_;
    fakes_.control = std::make_shared<host::LocalControl>(
        procs_, tunnels_, TestClient(kServerEmail, token_, api_.URL()));
  }
  void TearDown() override {
    screens_.clear();
    for (auto id : procs_->SessionServerIDs()) {
      if (auto p = procs_->Get(id)) (void)p->Kill();
    }
  }

  // A server folder whose start script runs the fake game server with `args`.
  std::string Folder(const std::string& name, const std::string& args = "") {
    std::string dir = config_.Root() + "/servers/" + name;
#ifdef _WIN32
    kv::local::testing::WriteStartScript(dir, args);
#else
    std::filesystem::create_directories(dir);
    std::string script = dir + "/start.sh";
    kv::testing::WriteAll(script, std::string("#!/bin/bash\nexec '") +
                                      kv::testing::FakeGameServerPath() + "' " + args + "\n");
    EXPECT_TRUE(kv::platform::SetMode(script, kv::platform::kExecutableMode));
#endif
    return dir;
  }
  static api::Server Game(std::int64_t id, const std::string& slug, const std::string& path = "") {
    return api::Server{.id = id,
                       .name = "Survival",
                       .game_name = slug == "discordbot" ? "Discord Bot" : "Minecraft",
                       .game_slug = slug,
                       .path = path.empty() ? "/srv/none/" + std::to_string(id) : path,
                       .port = 25565};
  }
  // The account knows the server too (for the calls that change it).
  void Register(const api::Server& s) {
    api_.SetServers(
        kServerEmail,
        base::Json::array(
            {{{"id", s.id.Int()}, {"name", s.name}, {"path", s.path}, {"port", s.port.Int()}}}));
  }

  std::shared_ptr<const Services> Svc() {
    if (!svc_) svc_ = fakes_.Make(TestClient(kServerEmail, token_, api_.URL()));
    return svc_;
  }
  std::shared_ptr<ServerScene> Screen(const api::Server& s, int width = 100, int height = 30) {
    auto scene = std::make_shared<ServerScene>(Svc(), NewStyles(), width, height, s, ext_);
    (void)scene->Update(WindowSizeMsg{.width = width, .height = height});
    screens_.push_back(scene);
    return scene;
  }

  static Cmd Key(ServerScene& s, const std::string& k) {
    const bool printable =
        k.size() == 1 || (k.size() > 1 && static_cast<unsigned char>(k[0]) >= 0x80);
    return s.Update(KeyMsg{.key = k, .text = printable});
  }
  static void Type(ServerScene& s, const std::string& text) {
    for (char c : text) (void)s.Update(KeyMsg{.key = std::string(1, c), .text = true});
  }
  // Runs every command that does work (not timers) and hands its message to the screen, until
  // nothing more comes; the messages seen, in order. Never given Init's batch: its line wait
  // blocks until the server prints.
  static std::vector<Msg> Drain(ServerScene& s, const Cmd& cmd) {
    std::vector<Msg> seen;
    std::vector<Cmd> todo = Flatten(cmd);
    while (!todo.empty()) {
      Cmd c = todo.front();
      todo.erase(todo.begin());
      if (c.Immediate()) {
        Msg m = c.Run();
        if (m.Is<TimerMsg>() || m.Is<BlinkMsg>()) continue;
        if (auto* b = m.As<BatchMsg>()) {
          todo.insert(todo.end(), b->cmds.begin(), b->cmds.end());
          continue;
        }
        seen.push_back(m);
        for (auto& n : Flatten(s.Update(m))) todo.push_back(n);
        continue;
      }
      Msg m = c.Run();
      if (!m) continue;
      seen.push_back(m);
      for (auto& n : Flatten(s.Update(m))) todo.push_back(n);
    }
    return seen;
  }
  // The status line's text and whether it is an error.
  static std::pair<std::string, bool> Status(const ServerScene& s) {
    return {s.State().status, s.State().status_err};
  }

  kv::testing::FakeAccountAPI api_;
  std::string token_;
  std::shared_ptr<local::Manager> procs_ = std::make_shared<local::Manager>(local::Manager::Options{
      .stop_grace = std::chrono::milliseconds(400), .store = std::make_shared<session::Store>()});
  std::shared_ptr<tunnel::Registry> tunnels_ = std::make_shared<tunnel::Registry>(procs_);
  std::shared_ptr<FakeServerExtensions> ext_ = std::make_shared<FakeServerExtensions>();
  TestServices fakes_;
  std::shared_ptr<const Services> svc_;
  std::vector<std::shared_ptr<ServerScene>> screens_;
};

}  // namespace kv::tui::testing
