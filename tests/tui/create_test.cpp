// The create-server wizard against the fake account API and fake download hosts: the games it
// offers, its form, pickers and checks, the install with its progress, and the registration.
#include "tui/create.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "bot/installer.h"
#include "bot/toolchain.h"
#include "fakes.h"
#include "host/host.h"
#include "install/install.h"
#include "support/fake_account_api.h"
#include "support/fake_discord.h"
#include "support/fake_download_host.h"
#include "support/temp_config.h"
#include "tui/servers.h"
#include "tui/style/text.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testing::Flatten;
using testing::Plain;
using testing::Yield;

constexpr const char* kCreateEmail = "ana@example.com";

Json game(std::int64_t id, const std::string& name, const std::string& slug,
          Json extra = Json::object()) {
  Json g = {{"id", id}, {"name", name}, {"slug", slug}, {"platform_windows", 1}};
  g.update(extra);
  return g;
}

// Runs commands as the program does, each off this thread, and applies their messages to the
// scene one at a time on this thread, until nothing runs any more or the scene hands over.
class Loop {
 public:
  explicit Loop(Scene& s) : s_(s) {}
  ~Loop() {
    for (auto& t : threads_) t.join();
  }

  void Run(Cmd c) {
    handleCmd(std::move(c));
    auto end = std::chrono::steady_clock::now() + 60s;
    std::unique_lock lk(mu_);
    while (!switched) {
      if (!cv_.wait_until(lk, end, [&] { return !msgs_.empty() || running_ == 0; })) {
        ADD_FAILURE() << "commands still running";
        return;
      }
      if (msgs_.empty()) return;
      Msg m = msgs_.front();
      msgs_.pop_front();
      lk.unlock();
      handle(m);
      lk.lock();
    }
  }
  Scene& Target() { return s_; }

  ScenePtr switched;
  std::function<void(const Msg&)> after;  // called after every message the scene took

 private:
  void handleCmd(Cmd c) {
    if (!c) return;
    if (c.Immediate()) return handle(c.Run());
    std::lock_guard lk(mu_);
    ++running_;
    threads_.emplace_back([this, c = std::move(c)] {
      Msg m = c.Run();
      std::lock_guard lk(mu_);
      if (m) msgs_.push_back(m);
      --running_;
      cv_.notify_all();
    });
  }
  void handle(const Msg& m) {
    if (!m || m.Is<TimerMsg>()) return;
    if (auto* b = m.As<BatchMsg>()) {
      for (const auto& c : b->cmds) handleCmd(c);
      return;
    }
    if (auto* sw = m.As<SceneSwitchMsg>()) {
      switched = sw->next;
      return;
    }
    Cmd next = s_.Update(m);
    if (after) after(m);
    handleCmd(std::move(next));
  }

  Scene& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> msgs_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

class CreateWizardTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = kCreateEmail, .password = "pw"});
    api_.SetGames(Json::array({
        game(1, "Minecraft", "minecraft", {{"default_port", 25565}}),
        game(2, "Web Server", "webserver", {{"default_port", 80}}),
        game(3, "Bedrock", "minecraft_bedrock", {{"order", 5}}),
        game(4, "FiveM", "fivem", {{"default_port", 30120}, {"order", 1000}}),
        game(5, "Not a game", "notagame"),
        game(6, "Linux Craft", "minecraft",
             {{"platform_windows", 0}, {"platform_linux", 1}, {"order", 2000}}),
    }));
    install::Settings s;
    s.mojang_meta_url = downloads_.Mojang().URL();
    s.paper_api_url = downloads_.Paper().URL();
    s.purpur_api_url = downloads_.Purpur().URL();
    s.fabric_meta_url = downloads_.Fabric().URL();
    s.modrinth_api_url = modrinth_.URL() + "/";
    s.curseforge_api_url = modrinth_.URL() + "/curseforge";
    // Every other source stays on this machine too, should a check let an install through.
    s.cfx_docs_url = downloads_.CfxDocs().URL();
    s.cfx_server_data_url = downloads_.GitHub().URL();
    s.steamcmd_url = downloads_.Steam().URL();
    installer_ = std::make_shared<install::Installer>(s);
    client_ = testing::TestClient(kCreateEmail, api_.IssueToken(kCreateEmail), api_.URL());
    host_ = std::make_unique<host::Host>(client_, nullptr);
    base_ = config_.Root() + "/servers";
    fs::create_directories(base_);
  }

  std::shared_ptr<CreateScene> Open() {
    Services s = *fakes_.Make(client_);
    s.host = *host_;
    s.installer = installer_;
    svc_ = std::make_shared<const Services>(std::move(s));
    auto scene =
        std::dynamic_pointer_cast<CreateScene>(newCreateScene(svc_, NewStyles(), {}, 120, 40));
    Loop(*scene).Run(scene->Init());
    return scene;
  }
  // Keys one after another, each with what it starts run to the end.
  ScenePtr Keys(CreateScene& s, const std::vector<std::string>& keys, bool text = false) {
    for (const auto& k : keys) {
      Loop loop(s);
      loop.Run(s.Update(KeyMsg{.key = k, .text = text || k.size() == 1}));
      if (loop.switched) return loop.switched;
    }
    return nullptr;
  }
  // One key per character, as a terminal reports typing.
  void Type(CreateScene& s, const std::string& text) {
    std::vector<std::string> chars;
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !chars.empty()) {
        chars.back() += c;
      } else {
        chars.emplace_back(1, c);
      }
    }
    (void)Keys(s, chars, true);
  }
  // Moves the cursor to the row.
  void To(CreateScene& s, CreateField f) {
    for (int i = 0; i < 12; ++i) (void)Keys(s, {"up"});
    for (int i = 0; i < 12 && s.FieldAtCursor() != f; ++i) (void)Keys(s, {"down"});
    ASSERT_EQ(s.FieldAtCursor(), f);
  }
  void ChooseGame(CreateScene& s, const std::string& name) {
    To(s, CreateField::Game);
    for (size_t i = 0; i < s.Games().size() && s.Chosen().name != name; ++i) {
      (void)Keys(s, {"right"});
    }
    ASSERT_EQ(s.Chosen().name, name);
  }
  // Minecraft with the vanilla loader, whose files the fake Mojang host serves.
  void Vanilla(CreateScene& s) {
    ChooseGame(s, "Minecraft");
    To(s, CreateField::Loader);
    (void)Keys(s, {"left"});
    ASSERT_EQ(s.Loader(), "vanilla");
    ASSERT_EQ(s.Version(), "1.21.4");
  }
  void TypePath(CreateScene& s, const std::string& path) {
    To(s, CreateField::Path);
    (void)Keys(s, {"enter", "ctrl+u"});
    Type(s, path);
    (void)Keys(s, {"enter"});
  }
  std::vector<Json> accountServers() { return api_.Account(kCreateEmail)->servers; }

  kv::testing::FakeAccountAPI api_;
  kv::testing::FakeDownloadHost downloads_;
  kv::testing::FakeHttpServer modrinth_;
  kv::testing::ScopedEnv no_cf_key_{"CURSEFORGE_API_KEY", nullptr};
  testing::TestServices fakes_;
  std::shared_ptr<install::Installer> installer_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<host::Host> host_;
  std::shared_ptr<const Services> svc_;
  std::string base_;
};

// --- The scene ---

TEST_F(CreateWizardTest, LoadsSupportedGamesInOrderWithTheirDefaults) {
  auto s = Open();
  ASSERT_FALSE(s->Loading());
  std::vector<std::string> names;
  for (const auto& g : s->Games()) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bedrock", "Minecraft", "Web Server", "FiveM",
                                             "Linux Craft"}));
  EXPECT_EQ(s->Chosen().name, "Bedrock");
  EXPECT_EQ(s->Port(), "19132");
  EXPECT_FALSE(s->Path().empty());
  (void)Keys(*s, {"right"});
  EXPECT_EQ(s->Chosen().name, "Minecraft");
  EXPECT_EQ(s->Port(), "25565");
  // The versions of the default loader came from its source.
  EXPECT_EQ(s->Loader(), "paper");
  EXPECT_EQ(s->Version(), "1.21.4");
  (void)Keys(*s, {"right"});
  EXPECT_EQ(s->Port(), "8080");
  EXPECT_TRUE(s->Version().empty());
  (void)Keys(*s, {"left", "left", "left"});
  EXPECT_EQ(s->Chosen().name, "Linux Craft");  // wraps around
  const std::string view = Plain(s->View());
  EXPECT_NE(view.find("Linux Craft  not for Windows"), std::string::npos) << view;
  EXPECT_NE(view.find("Servers / New"), std::string::npos) << view;
}

TEST_F(CreateWizardTest, TheHighlightedRowFitsItsBoxAtEveryWidth) {
  auto s = Open();
  ChooseGame(*s, "Web Server");
  To(*s, CreateField::Create);
  for (int width : {82, 100, 116, 160}) {
    (void)s->Update(WindowSizeMsg{.width = width, .height = 40});
    auto lines = Lines(Plain(s->View()));
    int row = -1, note = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find("> Create Server") != std::string::npos) row = i;
      if (lines[i].find("Left/right changes game") != std::string::npos) note = i;
    }
    EXPECT_EQ(note - row, 2) << width << ":\n" << Plain(s->View());
  }
}

TEST_F(CreateWizardTest, FailedAndEmptyLoads) {
  api_.FailNext("GET /api/v1/games", 1, 500, R"({"error":"Maintenance."})");
  auto s = Open();
  EXPECT_EQ(s->Status(), "games: Maintenance.");
  EXPECT_TRUE(s->StatusErr());
  EXPECT_TRUE(s->Games().empty());

  api_.SetGames(Json::array({game(5, "Not a game", "notagame")}));
  (void)Keys(*s, {"r"});
  EXPECT_EQ(s->Status(), "No games returned by the API.");
  EXPECT_NE(Plain(s->View()).find("No games available."), std::string::npos);
  (void)Keys(*s, {"enter", "right"});
  EXPECT_FALSE(s->Picking());
  (void)Keys(*s, {"ctrl+s"});
  EXPECT_EQ(s->Status(), "Select a valid game.");
}

TEST_F(CreateWizardTest, AVersionListForAnEarlierLoaderIsDropped) {
  auto s = Open();
  ChooseGame(*s, "Minecraft");
  To(*s, CreateField::Loader);
  // The purpur answer is held back until vanilla has been chosen and answered.
  (void)s->Update(KeyMsg{.key = "right"});
  EXPECT_EQ(s->Loader(), "purpur");
  EXPECT_TRUE(s->LoadingVersions());
  (void)s->Update(KeyMsg{.key = "left"});
  (void)s->Update(KeyMsg{.key = "left"});
  EXPECT_EQ(s->Loader(), "vanilla");
  (void)s->Update(CreateVersionsMsg{.loader = "vanilla", .versions = {"1.21.4", "1.20.1"}});
  (void)s->Update(CreateVersionsMsg{.loader = "purpur", .versions = {"1.19"}});
  EXPECT_EQ(s->Versions(), (std::vector<std::string>{"1.21.4", "1.20.1"}));
  EXPECT_EQ(s->Version(), "1.21.4");
  EXPECT_FALSE(s->LoadingVersions());

  // A list that holds the chosen version keeps it; one that does not picks its first entry.
  To(*s, CreateField::Version);
  (void)Keys(*s, {"right"});
  EXPECT_EQ(s->Version(), "1.20.1");
  (void)s->Update(CreateVersionsMsg{.loader = "vanilla", .versions = {"1.22", "1.20.1"}});
  EXPECT_EQ(s->Version(), "1.20.1");
  (void)s->Update(CreateVersionsMsg{.loader = "vanilla", .versions = {"1.23"}});
  EXPECT_EQ(s->Version(), "1.23");
  (void)s->Update(CreateVersionsMsg{.loader = "vanilla", .err = Error("offline")});
  EXPECT_EQ(s->Status(), "versions: offline");
  EXPECT_NE(Plain(s->View()).find("no versions loaded"), std::string::npos);
}

TEST_F(CreateWizardTest, PickersFilterScrollAndApply) {
  auto s = Open();
  To(*s, CreateField::Game);
  (void)Keys(*s, {"enter"});
  ASSERT_TRUE(s->Picking());
  EXPECT_EQ(s->PickKind(), "game");
  Type(*s, "web");
  EXPECT_EQ(s->PickerLabels(), (std::vector<std::string>{"Web Server"}));
  Type(*s, "zzz");
  EXPECT_NE(Plain(s->View()).find("Nothing to choose."), std::string::npos);
  (void)Keys(*s, {"enter"});
  EXPECT_FALSE(s->Picking());
  EXPECT_EQ(s->Chosen().name, "Bedrock");  // nothing matched: the game stays
  (void)Keys(*s, {"enter"});
  Type(*s, "CRAFT");  // names and slugs
  EXPECT_EQ(s->PickerLabels(), (std::vector<std::string>{"Bedrock", "Minecraft", "Linux Craft"}));
  (void)Keys(*s, {"down", "down", "enter"});
  EXPECT_EQ(s->Chosen().name, "Linux Craft");

  // A version picker with 30 entries shows 12 of them around the cursor.
  ChooseGame(*s, "Minecraft");
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("1." + std::to_string(i));
  (void)s->Update(CreateVersionsMsg{.loader = "paper", .versions = many});
  To(*s, CreateField::Version);
  (void)Keys(*s, {"enter"});
  for (int i = 0; i < 20; ++i) (void)Keys(*s, {"down"});
  EXPECT_EQ(s->PickCursor(), 20);
  const std::string view = Plain(s->View());
  EXPECT_EQ(view.find(" 1.8 "), std::string::npos) << view;
  EXPECT_NE(view.find(" 1.9 "), std::string::npos) << view;
  EXPECT_NE(view.find("> 1.20"), std::string::npos) << view;
  EXPECT_EQ(view.find("1.21"), std::string::npos) << view;
  (void)Keys(*s, {"enter"});
  EXPECT_EQ(s->Version(), "1.20");
}

TEST_F(CreateWizardTest, AModpackReplacesTheLoaderRowsUntilItIsRemoved) {
  modrinth_.Route("GET /v2/search", kv::testing::FakeResponse::Json(
                                        {{"hits", Json::array({{{"project_id", "p1"},
                                                                {"slug", "pack-one"},
                                                                {"title", "Pack One"},
                                                                {"icon_url", "https://icon/p1"},
                                                                {"author", "maker"},
                                                                {"downloads", 2500000}}})},
                                         {"total_hits", 1}}));
  auto s = Open();
  ChooseGame(*s, "Minecraft");
  To(*s, CreateField::Modpack);
  (void)Keys(*s, {"enter"});
  ASSERT_EQ(s->PickKind(), "modpack");
  EXPECT_EQ(s->PackFocus(), "results");
  EXPECT_EQ(s->PickerLabels(),
            (std::vector<std::string>{"(no modpack, pick the loader and version myself)",
                                      "Pack One · by maker · Modrinth · 2.5M downloads"}));
  (void)Keys(*s, {"enter"});
  ASSERT_TRUE(s->Modpack().has_value());
  EXPECT_EQ(s->Modpack()->external_id, "p1");
  EXPECT_EQ(s->Fields(), createFields("minecraft", true));
  EXPECT_TRUE(s->Version().empty());

  // Reopening shows the earlier results with an empty search.
  const int searches = modrinth_.Count("/v2/search");
  To(*s, CreateField::Modpack);
  (void)Keys(*s, {"right"});  // removes the pack
  EXPECT_FALSE(s->Modpack().has_value());
  EXPECT_EQ(s->Version(), "1.21.4");
  (void)Keys(*s, {"enter"});
  EXPECT_EQ(s->PackFocus(), "query");
  EXPECT_EQ(s->PickerLabels().size(), 2u);
  EXPECT_EQ(modrinth_.Count("/v2/search"), searches);
  (void)Keys(*s, {"esc"});

  // Switching game drops the pack.
  (void)Keys(*s, {"enter", "tab", "down", "enter"});
  ASSERT_TRUE(s->Modpack().has_value());
  ChooseGame(*s, "Web Server");
  EXPECT_FALSE(s->Modpack().has_value());
}

TEST_F(CreateWizardTest, TextRowsAndSecretsNeverShownInTheClear) {
  auto s = Open();
  ChooseGame(*s, "FiveM");
  To(*s, CreateField::CfxKey);
  (void)Keys(*s, {"enter"});
  ASSERT_TRUE(s->Editing());
  Type(*s, "cfxk_secret");
  EXPECT_EQ(Plain(s->View()).find("cfxk_secret"), std::string::npos);
  (void)Keys(*s, {"enter"});
  const std::string view = Plain(s->View());
  EXPECT_EQ(view.find("cfxk_secret"), std::string::npos) << view;
  EXPECT_NE(view.find("●●●●●●●●●●●●"), std::string::npos) << view;

  // Names are trimmed; esc keeps the old value; a typed framework is lower-cased.
  To(*s, CreateField::Name);
  (void)Keys(*s, {"enter"});
  Type(*s, "  My City ");
  (void)Keys(*s, {"enter", "enter"});
  Type(*s, "other");
  (void)Keys(*s, {"esc"});
  EXPECT_EQ(s->Name(), "My City");
  ChooseGame(*s, "Web Server");
  To(*s, CreateField::Framework);
  (void)Keys(*s, {"enter", "ctrl+u"});
  Type(*s, "Flask");
  (void)Keys(*s, {"enter"});
  EXPECT_EQ(s->Framework(), "flask");
  (void)Keys(*s, {"right"});
  EXPECT_EQ(s->Framework(), "nodejs");

  // "r" recomputes the default folder and clears the name; the typed folder stays custom.
  TypePath(*s, base_ + "/mine");
  EXPECT_TRUE(s->PathCustom());
  (void)Keys(*s, {"r"});
  EXPECT_NE(s->Path(), base_ + "/mine");
  EXPECT_TRUE(s->Name().empty());
  EXPECT_TRUE(s->PathCustom());
}

TEST_F(CreateWizardTest, ChecksReportTheFirstProblemInOrder) {
  fs::create_directories(base_ + "/full");
  kv::testing::WriteAll(base_ + "/full/x", "x");
  auto held = host_->Creates().Reserve(base_ + "/busy", true);
  ASSERT_TRUE(held.has_value());
  api_.SetGames(Json::array({
      game(1, "Minecraft", "minecraft"),
      game(2, "Far Port", "valheim", {{"default_port", 70000}}),
      game(3, "FiveM", "fivem"),
      game(4, "Linux Craft", "minecraft", {{"platform_windows", 0}, {"platform_linux", 1}}),
  }));
  const struct {
    std::string game;
    std::string path;  // typed; "" keeps the automatic folder
    std::string want;
  } cases[] = {
      {"Far Port", base_ + "/full", "Port must be between 1 and 65535."},
      {"Minecraft", "/", "Choose a sub-folder, not a drive root."},
      {"FiveM", base_ + "/Café",
       "FiveM/RedM (txAdmin) cannot run in this folder because its path is not plain ASCII:\n  " +
           base_ +
           "/Café\nAccents and other non-English characters in the account name are not "
           "supported. Use a folder such as C:\\Kestrova Servers; Kestrova suggests one "
           "automatically."},
      {"Minecraft", base_ + "/full", "Installation path already exists and is not empty."},
      {"Minecraft", base_ + "/busy", "Installation path already exists and is not empty."},
      {"Linux Craft", base_ + "/full", "Installation path already exists and is not empty."},
      {"Linux Craft", base_ + "/new", "Linux Craft is not available on Windows."},
  };
  for (const auto& c : cases) {
    auto s = Open();
    ChooseGame(*s, c.game);
    if (!c.path.empty()) TypePath(*s, c.path);
    (void)Keys(*s, {"ctrl+s"});
    EXPECT_EQ(s->Status(), c.want) << c.game << " " << c.path;
    EXPECT_TRUE(s->StatusErr());
    EXPECT_FALSE(s->Installing());
  }
  EXPECT_FALSE(fs::exists(base_ + "/new"));  // nothing made for a refused create
  EXPECT_TRUE(accountServers().empty());
}

TEST_F(CreateWizardTest, InstallsWithProgressThenRegistersAndReturnsToTheList) {
  auto s = Open();
  Vanilla(*s);
  To(*s, CreateField::Name);
  (void)Keys(*s, {"enter"});
  Type(*s, "Survival");
  (void)Keys(*s, {"enter"});
  TypePath(*s, base_ + "/survival");
  To(*s, CreateField::Create);

  Loop loop(*s);
  std::vector<double> seen;
  std::vector<std::string> texts;
  bool bar_shown = false;
  loop.after = [&](const Msg& m) {
    if (!m.Is<CreateProgressMsg>()) return;
    seen.push_back(s->Progress());
    texts.push_back(s->Status());
    bar_shown = bar_shown || Plain(s->View()).find("%") != std::string::npos;
  };
  loop.Run(s->Update(KeyMsg{.key = "enter"}));
  ASSERT_TRUE(loop.switched) << s->Status();
  EXPECT_TRUE(std::dynamic_pointer_cast<ServersScene>(loop.switched));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(bar_shown);

  auto servers = accountServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["name"], "Survival");
  EXPECT_EQ(servers[0]["path"], base_ + "/survival");
  EXPECT_EQ(servers[0]["port"], 25565);
  EXPECT_EQ(servers[0]["device_id"], "device-1");
  EXPECT_EQ(servers[0]["game_version"], "1.21.4");
  EXPECT_TRUE(fs::exists(base_ + "/survival/server.jar"));
  // The host knows it at once, and the folder is no longer held.
  EXPECT_TRUE(host_->ServerByID(servers[0]["id"].get<std::int64_t>()).has_value());
  EXPECT_FALSE(host_->Creates().Held(base_ + "/survival"));
}

TEST_F(CreateWizardTest, ARefusedRegistrationKeepsTheFilesAndTheForm) {
  api_.FailNext("POST /api/v1/servers", 1, 403, R"({"error":"Server limit reached."})");
  auto s = Open();
  Vanilla(*s);
  TypePath(*s, base_ + "/limit");
  Loop loop(*s);
  int install = 0;
  loop.after = [&](const Msg& m) {
    if (auto* p = m.As<CreateProgressMsg>()) install = p->install;
  };
  loop.Run(s->Update(KeyMsg{.key = "ctrl+s"}));
  EXPECT_FALSE(loop.switched);
  // An entry that the reader hands over after the end does not hide the outcome.
  ASSERT_NE(install, 0);
  (void)s->Update(CreateProgressMsg{.percent = 0.98, .text = "late", .install = install});
  EXPECT_FALSE(s->Installing());
  EXPECT_EQ(s->Status(), "server installed but register failed: Server limit reached.");
  EXPECT_TRUE(s->StatusErr());
  EXPECT_TRUE(fs::exists(base_ + "/limit/server.jar"));
  EXPECT_EQ(s->Path(), base_ + "/limit");
  EXPECT_EQ(s->Chosen().name, "Minecraft");
  EXPECT_TRUE(accountServers().empty());
  // The same folder again: it is in use now.
  (void)Keys(*s, {"ctrl+s"});
  EXPECT_EQ(s->Status(), "Installation path already exists and is not empty.");
}

TEST_F(CreateWizardTest, AFailedInstallShowsTheInstallersError) {
  downloads_.Mojang().Route("GET /mc/game/version_manifest_v2.json",
                            kv::testing::FakeResponse::Json({{"error", "down"}}, 500));
  auto s = Open();
  ChooseGame(*s, "Minecraft");
  To(*s, CreateField::Loader);
  (void)Keys(*s, {"left"});  // vanilla, from the manifest that now fails
  EXPECT_TRUE(s->Version().empty());
  TypePath(*s, base_ + "/broken");
  Loop loop(*s);
  loop.Run(s->Update(KeyMsg{.key = "ctrl+s"}));
  EXPECT_FALSE(loop.switched);
  EXPECT_TRUE(s->StatusErr());
  EXPECT_FALSE(s->Status().empty());
  EXPECT_FALSE(host_->Creates().Held(base_ + "/broken"));
  EXPECT_TRUE(accountServers().empty());
}

TEST_F(CreateWizardTest, AFailedInstallLeavesNoEmptyFolderOfItsOwn) {
  downloads_.Mojang().Route("GET /jars/{id}/server.jar",
                            kv::testing::FakeResponse::Json({{"error", "gone"}}, 500));
  // One folder the install makes, one that was there (empty) before it, one whose parents were
  // missing too.
  fs::create_directories(base_ + "/there");
  for (const std::string& folder : {base_ + "/made", base_ + "/there", base_ + "/deep/er/made"}) {
    auto s = Open();
    Vanilla(*s);
    TypePath(*s, folder);
    Loop loop(*s);
    loop.Run(s->Update(KeyMsg{.key = "ctrl+s"}));
    EXPECT_FALSE(loop.switched);
    EXPECT_TRUE(s->StatusErr());
  }
  EXPECT_FALSE(fs::exists(base_ + "/made"));
  EXPECT_TRUE(fs::is_directory(base_ + "/there"));
  EXPECT_FALSE(fs::exists(base_ + "/deep"));
}

// The wizard's bot path: the token typed, the bot installed by the bot installer the run mode
// hands in, its folder the bot's own.
TEST_F(CreateWizardTest, ADiscordBotIsInstalledAndRegistered) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-ins for Node.js and npm are shell scripts";
#endif
  kv::testing::FakeDiscord discord;
  bot::testing::FakeToolchain tools(config_.Root(), {});
  kv::testing::ScopedEnv local("LOCALAPPDATA", config_.Root() + "/local");
  auto games = Json::array({game(9, "Discord Bot", "discordbot")});
  api_.SetGames(games);
  api_.UpdateAccount(kCreateEmail, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}};
  });
  installer_ = std::make_shared<install::Installer>(
      install::Settings{}, bot::DiscordBotInstaller({.api_url = discord.URL()}));
  auto s = Open();
  ChooseGame(*s, "Discord Bot");
  To(*s, CreateField::BotToken);
  (void)Keys(*s, {"enter"});
  Type(*s, kv::testing::FakeDiscord::kGoodToken);
  (void)Keys(*s, {"enter"});
  To(*s, CreateField::Create);
  Loop loop(*s);
  loop.Run(s->Update(KeyMsg{.key = "enter"}));
  ASSERT_TRUE(loop.switched) << s->Status();

  const std::string folder = config_.Root() + "/local/kestrova/bots/Discord-Bot";
  EXPECT_EQ(bot::ReadBotToken(folder), kv::testing::FakeDiscord::kGoodToken);
  EXPECT_TRUE(fs::exists(folder + "/node_modules/discord.js"));
  auto servers = accountServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["path"], folder);
  EXPECT_EQ(servers[0]["port"], 0);
}

// A step after the registration fails (here the folder cannot be marked as the server's): the
// server is there, and the list says what went wrong instead of keeping quiet.
TEST_F(CreateWizardTest, AStepAfterTheRegistrationThatFailedIsShownInTheList) {
  kv::testing::ScopedEnv local("LOCALAPPDATA", config_.Root() + "/local");
  api_.SetGames(Json::array({game(9, "Discord Bot", "discordbot")}));
  api_.UpdateAccount(kCreateEmail, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}};
  });
  installer_ = std::make_shared<install::Installer>(
      install::Settings{},
      [](const Context&, const install::Progress&,
         const install::Options& o) -> Result<install::InstallResult> {
        fs::create_directories(o.path + "/.kestrova.json");  // where the mark goes
        return install::InstallResult{};
      });
  auto s = Open();
  ChooseGame(*s, "Discord Bot");
  To(*s, CreateField::BotToken);
  (void)Keys(*s, {"enter"});
  Type(*s, "token");
  (void)Keys(*s, {"enter"});
  Loop loop(*s);
  loop.Run(s->Update(KeyMsg{.key = "ctrl+s"}));
  auto list = std::dynamic_pointer_cast<ServersScene>(loop.switched);
  ASSERT_TRUE(list) << s->Status();
  EXPECT_TRUE(list->Flash().starts_with("Couldn't mark the server folder as this server's: "))
      << list->Flash();
  EXPECT_EQ(accountServers().size(), 1u);
  // It stays on the list's status line once the list has loaded.
  list->SetSize(200, 40);
  Loop(*list).Run(list->Init());
  EXPECT_NE(Plain(list->View()).find("Couldn't mark the server folder"), std::string::npos);
}

// The program ends (or a required update replaces the wizard) during an install: the install
// is cancelled, and the folder it made goes with it.
TEST_F(CreateWizardTest, AnInstallEndsWithTheWizard) {
  // Shared with the download host's handler, which may still be waking up from its wait when
  // the test returns.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false, asked = false;
  };
  auto gate = std::make_shared<Gate>();
  downloads_.Mojang().Route("GET /jars/{id}/server.jar", [gate](net::Request&) {
    std::unique_lock lk(gate->mu);
    gate->asked = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lk, 30s, [&] { return gate->go; });
    return kv::testing::FakeResponse::Json({{"error", "late"}}, 500);
  });
  auto s = Open();
  Vanilla(*s);
  TypePath(*s, base_ + "/cut");
  Msg checked = Yield(s->Update(KeyMsg{.key = "ctrl+s"}));
  ASSERT_TRUE(checked.Is<CreateCheckedMsg>());
  Cmd worker;
  for (const auto& c : Flatten(s->Update(checked))) worker = c;  // after the progress reader
  ASSERT_TRUE(s->Installing());
  ASSERT_TRUE(worker.Waits());
  auto done = std::async(std::launch::async, [&] { return Yield(worker); });
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 30s, [&] { return gate->asked; }));
  }
  EXPECT_TRUE(fs::is_directory(base_ + "/cut"));
  s.reset();
  const bool ended = done.wait_for(20s) == std::future_status::ready;
  {
    std::lock_guard lk(gate->mu);
    gate->go = true;
    gate->cv.notify_all();
  }
  ASSERT_TRUE(ended);
  Msg m = done.get();
  ASSERT_TRUE(m.Is<CreateDoneMsg>());
  EXPECT_TRUE(m.As<CreateDoneMsg>()->err);
  EXPECT_FALSE(fs::exists(base_ + "/cut"));
  EXPECT_FALSE(host_->Creates().Held(base_ + "/cut"));
  EXPECT_TRUE(accountServers().empty());
}

TEST_F(CreateWizardTest, ProgressNeverGoesBackAndLateEntriesAreIgnored) {
  auto s = Open();
  Vanilla(*s);
  TypePath(*s, base_ + "/held");
  // The install waits at its registration until the entries below have been looked at.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  api_.OnCall("POST /api/v1/servers", [&](const net::Request&) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return go; });
  });
  std::thread release;
  Loop loop(*s);
  bool checked = false;
  loop.after = [&](const Msg& m) {
    auto* p = m.As<CreateProgressMsg>();
    if (!p || p->percent != 0.98 || checked) return;
    checked = true;
    EXPECT_EQ(s->Status(), "Registering server in Kestrova...");
    const double now = s->Progress();
    EXPECT_GE(now, 0.98);
    (void)s->Update(CreateProgressMsg{.percent = 0.1, .text = "back", .install = p->install});
    EXPECT_DOUBLE_EQ(s->Progress(), now);
    (void)s->Update(CreateProgressMsg{.percent = 1, .text = "old", .install = p->install - 1});
    EXPECT_DOUBLE_EQ(s->Progress(), now);
    EXPECT_EQ(s->Status(), "back");
    release = std::thread([&] {
      std::lock_guard lk(mu);
      go = true;
      cv.notify_all();
    });
  };
  loop.Run(s->Update(KeyMsg{.key = "ctrl+s"}));
  if (release.joinable()) release.join();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(loop.switched);
}

}  // namespace
}  // namespace kv::tui
