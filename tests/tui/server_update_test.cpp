// The server update from the Settings section with stand-in installers: the checks made at
// once, the loader of each server type, a Minecraft type the table does not know refused, the
// Bedrock path and its account save, and no start while the files are replaced.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "local/process.h"
#include "server_fixture.h"

namespace kv::tui {
namespace {

class ServerUpdateTest : public testing::ServerScreenTest {
 protected:
  // Installers that record what they were asked and answer as scripted.
  struct Calls {
    std::vector<install::Options> installs;
    std::vector<std::string> version_loaders;
    int bedrock = 0;
    std::vector<base::Json> saved;
    std::string start_during;  // what a start said while the files were being replaced
  };
  ServerUpdater Stub(Calls& calls, local::Process* process = nullptr) {
    ServerUpdater up;
    up.games = [](const Context&) -> Result<api::GamesResp> {
      api::GamesResp r;
      r.success = true;
      r.games = {api::Game{.id = 1, .name = "Minecraft", .slug = "minecraft"},
                 api::Game{.id = 2, .name = "Minecraft Bedrock", .slug = "minecraft_bedrock"},
                 api::Game{.id = 3, .name = "Valheim", .slug = "valheim"},
                 api::Game{.id = 4, .name = "Hidden", .slug = "hidden"}};
      return r;
    };
    up.supports = [](std::string_view slug) { return slug != "hidden"; };
    up.minecraft_versions = [&calls](const Context&, std::string_view loader) {
      calls.version_loaders.emplace_back(loader);
      return Result<std::vector<std::string>>(std::vector<std::string>{"1.21.4", "1.21.3"});
    };
    up.install = [&calls, process](const Context&, const install::Progress& p,
                                   install::Options o) -> Result<install::InstallResult> {
      if (process != nullptr) {
        // Another thread's lifecycle operation meanwhile (a start waits; this one refuses).
        auto st = std::async(std::launch::async, [process] {
                    return process->WithStopped([] { return Ok(); });
                  }).get();
        calls.start_during = st ? "ran" : st.error().What();
      }
      if (p) p(0.5, "Downloading");
      calls.installs.push_back(o);
      return install::InstallResult{.game_version = o.game.slug == "valheim" ? "" : "1.21.4",
                                    .server_type = "PaperMC"};
    };
    up.update_bedrock = [&calls](const Context&, const std::string&, std::string_view,
                                 const install::Progress&) -> Result<install::InstallResult> {
      ++calls.bedrock;
      return install::InstallResult{.game_version = "1.21.60.10"};
    };
    up.fx_enhanced = [](std::string_view, const std::string&, std::string_view) { return false; };
    up.save = [&calls](const Context&, std::int64_t, base::Json f) -> Result<api::BaseResp> {
      calls.saved.push_back(f);
      api::BaseResp r;
      r.success = !save_fails_;
      return r;
    };
    return up;
  }
  static inline bool save_fails_ = false;
};

TEST_F(ServerUpdateTest, TheScreenChecksFirst) {
  struct Case {
    std::string role, path;
    bool running;
    std::string status;  // "" : the update starts
  };
  const std::vector<Case> cases = {
      {"admin", "/srv/a", false, "Owner only."},
      {"", "/srv/a", true, "Stop the server before updating it."},
      {"OWNER", "  ", false, "Server path is unavailable on this machine."},
      {"Owner", "/srv/a", false, ""},
      {"", "/srv/a", false, ""},
  };
  for (const auto& c : cases) {
    api::Server server = Game(7, "minecraft", c.path);
    server.role = c.role;
    auto s = Screen(server);
    (void)s->Update(ServerLiveMsg{.owner = s.get(), .live = {.running = c.running}});
    (void)Key(*s, "8");
    (void)Key(*s, "u");
    Type(*s, "yes");
    Cmd cmd = Key(*s, "enter");
    if (c.status.empty()) {
      EXPECT_TRUE(cmd.Waits()) << c.role;
      EXPECT_EQ(s->State().busy, "updating") << c.role;
      EXPECT_EQ(s->State().busy_label, "updating server (downloading latest)");
    } else {
      EXPECT_FALSE(cmd) << c.role;
      EXPECT_EQ(Status(*s), std::make_pair(c.status, true)) << c.role;
    }
  }
}

TEST_F(ServerUpdateTest, LoadersVersionsAndRefusals) {
  struct Case {
    std::string slug, type;
    std::string err;     // "" : installed
    std::string loader;  // asked of the installer
  };
  const std::vector<Case> cases = {
      {"minecraft", "PaperMC", "", "paper"},
      {"minecraft", " papermc ", "", "paper"},
      {"minecraft", "paper", "", "paper"},
      {"minecraft", "Fabric", "", "fabric"},
      {"minecraft", "NeoForge", "", "neoforge"},
      // Not reinstalled as another kind.
      {"minecraft", "", "update for server type \"\" isn't supported", ""},
      {"minecraft", "CurseForge", "update for server type \"CurseForge\" isn't supported", ""},
      {"valheim", "", "", ""},
      {"hidden", "", "update for Hidden isn't supported in the CLI yet", ""},
      {"mc\"x\\", "", "game \"mc\\\"x\\\\\" not found", ""},
  };
  for (const auto& c : cases) {
    Calls calls;
    api::Server server = Game(7, c.slug, "/srv/a");
    server.server_type = c.type;
    auto out = runServerUpdate(*Svc(), Stub(calls), nullptr, server, {});
    if (!c.err.empty()) {
      ASSERT_TRUE(out.err) << c.slug << "/" << c.type;
      EXPECT_NE(out.err->What().find(c.err), std::string::npos) << out.err->What();
      EXPECT_TRUE(calls.installs.empty());
      continue;
    }
    ASSERT_FALSE(out.err) << c.slug << "/" << c.type << ": " << out.err->What();
    ASSERT_EQ(calls.installs.size(), 1u);
    const install::Options& o = calls.installs[0];
    EXPECT_EQ(o.minecraft_loader, c.loader) << c.type;
    EXPECT_EQ(o.path, "/srv/a");
    EXPECT_EQ(o.port, 25565);
    if (c.slug == "minecraft") {
      EXPECT_EQ(calls.version_loaders, std::vector<std::string>{c.loader});
      EXPECT_EQ(o.minecraft_version, "1.21.4");
    } else {
      EXPECT_TRUE(calls.version_loaders.empty());
      EXPECT_EQ(o.minecraft_version, "");
    }
    EXPECT_EQ(calls.saved.size(), 1u);
  }
  // The games cannot be read.
  Calls calls;
  ServerUpdater up = Stub(calls);
  up.games = [](const Context&) -> Result<api::GamesResp> { return Fail("offline"); };
  auto out = runServerUpdate(*Svc(), up, nullptr, Game(7, "minecraft"), {});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->What(), "couldn't load games");
}

TEST_F(ServerUpdateTest, FilesAreReplacedOnlyUnderTheLifecycleLock) {
  // The installer path: a start meanwhile is refused, and the screen shows the result.
  const std::string folder = Folder("valheim");
  auto s = Screen(Game(7, "valheim", folder));
  auto p = procs_->Get(7);
  Calls calls;
  s->SetUpdater(Stub(calls, p.get()));
  (void)Key(*s, "8");
  (void)Key(*s, "u");
  Type(*s, "yes");
  Cmd update = Key(*s, "enter");
  // The screen itself refuses a start while the update runs.
  EXPECT_FALSE(Key(*s, "s"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Wait for the update to finish."), true));
  // A stop meanwhile is a power action of its own: the update's mark stays, and so does the
  // refusal of a start.
  Cmd stop = Key(*s, "x");
  EXPECT_TRUE(stop);
  EXPECT_EQ(s->State().busy, "updating");
  EXPECT_EQ(s->State().power, "stop");
  EXPECT_FALSE(Key(*s, "s"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Wait for the update to finish."), true));
  (void)Drain(*s, stop);
  EXPECT_EQ(s->State().busy, "updating");
  (void)Drain(*s, update);
  EXPECT_EQ(calls.start_during, "server lifecycle operation in progress; please wait");
  EXPECT_FALSE(p->IsRunning());
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Server updated to latest."), false));
  EXPECT_EQ(s->State().busy, "");

  // Bedrock: a server started after the screen's check keeps its files.
  const std::string bfolder = Folder("bedrock");
  api::Server be = Game(8, "minecraft_bedrock", bfolder);
  be.server_type = "Vanilla";
  auto b = Screen(be);
  auto bp = procs_->Get(8);
  ASSERT_TRUE(bp->Start());
  auto out = runServerUpdate(*Svc(), Stub(calls), bp.get(), be, {});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->What(), "stop the server before updating it");
  EXPECT_EQ(calls.bedrock, 0);
  ASSERT_TRUE(bp->Kill());
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return !bp->IsRunning(); }));

  // Stopped: updated; the account keeps the version, and the screen the latest release.
  b->SetUpdater(Stub(calls, nullptr));
  (void)Key(*b, "8");
  (void)Key(*b, "u");
  Type(*b, "yes");
  (void)Drain(*b, Key(*b, "enter"));
  EXPECT_EQ(calls.bedrock, 1);
  EXPECT_EQ(calls.saved.back(), (base::Json{{"game_version", "1.21.60.10"}}));
  EXPECT_EQ(Status(*b), std::make_pair(std::string("Server updated to 1.21.60.10."), false));
  EXPECT_EQ(b->State().server.game_version, "1.21.60.10");
  EXPECT_EQ(b->State().server.server_type, "Vanilla");
  EXPECT_EQ(b->State().bedrock_latest, "1.21.60.10");
  // The account does not take the version: a failure, although the files are new.
  save_fails_ = true;
  out = runServerUpdate(*Svc(), Stub(calls), bp.get(), be, {});
  save_fails_ = false;
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->What(),
            "Bedrock updated to 1.21.60.10, but the account version could not be saved");
}

TEST_F(ServerUpdateTest, ProgressShowsBesideTheSpinner) {
  UpdateProgress p;
  EXPECT_EQ(p.Text(), "");
  p.Set(0.25, "Downloading server files");
  EXPECT_EQ(p.Text(), "25% Downloading server files");
  p.Set(2, "");
  EXPECT_EQ(p.Text(), "100%");
}

}  // namespace
}  // namespace kv::tui
