// The server screen's update loop: each message in, the model and the commands out; the start
// batch, the timer, the console hand-off, and leaving the screen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "tui/servers.h"

namespace kv::tui {
namespace {

using testing::Flatten;
using testing::Yield;

using testing::SwitchedTo;

class ServerModelTest : public testing::ServerScreenTest {};

TEST_F(ServerModelTest, InitStartsTheReloadsTheTimerTheLineWaitAndARead) {
  auto s = Screen(Game(7, "minecraft"));
  ASSERT_NE(procs_->Get(7), nullptr);  // the screen registered the server
  auto cmds = Flatten(s->Init());
  // The profile, the tunnel, the timer, the line wait, the first read of the console and the
  // file browser's first folder; the Console section loads nothing.
  ASSERT_EQ(cmds.size(), 6u);
  int timers = 0, waits = 0;
  for (const auto& c : cmds) {
    timers += c.Immediate() && c.Run().Is<TimerMsg>() ? 1 : 0;
    waits += c.Waits() ? 1 : 0;
  }
  EXPECT_EQ(timers, 1);
  EXPECT_EQ(waits, 2);  // the line wait and the read
  ASSERT_NE(s->Feed(), nullptr);
  EXPECT_FALSE(s->Feed()->Stopped());
}

TEST_F(ServerModelTest, TheTimerKeepsOnlyItsOwnChainAndEndsWithTheScreen) {
  auto s = Screen(Game(7, "minecraft"));
  (void)s->Init();
  auto timerIn = [](const Cmd& c) {
    for (const auto& x : Flatten(c)) {
      if (x.Immediate() && x.Run().Is<TimerMsg>()) return true;
    }
    return false;
  };
  EXPECT_TRUE(timerIn(s->Update(ServerTickMsg{s.get()})));
  EXPECT_EQ(s->State().spinner_tick, 1);
  int other = 0;
  EXPECT_FALSE(s->Update(ServerTickMsg{&other}));
  EXPECT_EQ(s->State().spinner_tick, 1);

  auto list = SwitchedTo<ServersScene>(Key(*s, "q"));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(s->State().stopped);
  EXPECT_TRUE(s->Feed()->Stopped());
  EXPECT_FALSE(s->Update(ServerTickMsg{s.get()}));
  EXPECT_FALSE(s->Update(ServerConsoleLineMsg{.owner = s.get(), .lines = {"late"}}));
}

// The loop lays out a frame only for a message that changed what is shown: the timer and the
// reads that found the same state change nothing while no spinner turns.
TEST_F(ServerModelTest, OnlyWhatChangesTheScreenAsksForAFrame) {
  auto s = Screen(Game(7, "minecraft"));
  (void)s->Init();
  const ServerFolderRead folder{.start_command = "java -jar server.jar"};
  struct Step {
    const char* what;
    std::function<void()> msg;
    bool changed;
  };
  auto live = [&](ServerLiveRead r) {
    return [&s, r] { (void)s->Update(ServerLiveMsg{.owner = s.get(), .live = r}); };
  };
  int other = 0;
  const std::vector<Step> steps = {
      {"first read", live({.tail = {"a"}, .configured_port = 25565}), true},
      {"the same read", live({.tail = {"a"}, .configured_port = 25565}), false},
      {"a read without the port", live({.tail = {"a"}}), false},
      {"the timer", [&] { (void)s->Update(ServerTickMsg{s.get()}); }, false},
      {"another screen's read", [&] { (void)s->Update(ServerLiveMsg{.owner = &other}); }, false},
      {"another screen's timer", [&] { (void)s->Update(ServerTickMsg{&other}); }, false},
      {"a new line", live({.tail = {"a", "b"}}), true},
      {"lines handed over, the same end",
       [&] {
         (void)s->Update(
             ServerConsoleLineMsg{.owner = s.get(), .lines = {"b"}, .live = {.tail = {"a", "b"}}});
       },
       false},
      {"running", live({.running = true, .tail = {"a", "b"}}), true},
      {"another port", live({.running = true, .tail = {"a", "b"}, .configured_port = 25566}), true},
      {"the folder read", live({.running = true, .tail = {"a", "b"}, .folder = folder}), true},
      {"the same folder", live({.running = true, .tail = {"a", "b"}, .folder = folder}), false},
      {"a key", [&] { (void)Key(*s, "down"); }, true},
      {"x: a power action turns the spinner", [&] { (void)Key(*s, "x"); }, true},
      {"the timer with the spinner", [&] { (void)s->Update(ServerTickMsg{s.get()}); }, true},
  };
  for (const auto& step : steps) {
    step.msg();
    EXPECT_EQ(s->Changed(), step.changed) << step.what;
  }
}

TEST_F(ServerModelTest, ConsoleLinesRenewTheWaitAndBringTheConsoleEnd) {
  auto s = Screen(Game(7, "minecraft"));
  (void)s->Init();
  Cmd next = s->Update(ServerConsoleLineMsg{
      .owner = s.get(), .lines = {"a"}, .live = {.running = true, .tail = {"x", "a"}}});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next.Waits());
  EXPECT_TRUE(s->State().running);
  EXPECT_EQ(s->State().tail, (std::vector<std::string>{"x", "a"}));
  EXPECT_EQ(s->State().server.status, "online");
  // Another screen's lines are not this one's.
  int other = 0;
  EXPECT_FALSE(s->Update(ServerConsoleLineMsg{.owner = &other, .lines = {"b"}}));
  EXPECT_FALSE(s->Update(ServerConsoleClosedMsg{.owner = s.get()}));

  // Leaving ends the outstanding wait: it comes back closed at once.
  std::thread waiter([&] { next = Cmd::Of(next.Run()); });
  (void)Key(*s, "esc");
  waiter.join();
  EXPECT_TRUE(Yield(next).Is<ServerConsoleClosedMsg>());
}

TEST_F(ServerModelTest, TheHandOffHoldsAtMost256LinesAndNeverWaits) {
  const std::string dir = Folder("flood", "--flood 5000");
  auto s = Screen(Game(8, "minecraft", dir));
  Cmd wait;
  for (const auto& c : Flatten(s->Init())) {
    if (c.Waits() && !wait) wait = c;  // the line wait comes before the read
  }
  ASSERT_TRUE(wait);
  // The line wait subscribes, then returns with the first lines; nothing drains after it, so
  // the queue fills and the rest is dropped.
  Msg first;
  std::thread waiter([&] { first = wait.Run(); });
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return s->Feed()->Attached(); }));
  ASSERT_TRUE(procs_->Get(8)->Start());
  waiter.join();
  ASSERT_TRUE(first.Is<ServerConsoleLineMsg>());
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return s->Feed()->Dropped() > 0; }));
  EXPECT_EQ(s->Feed()->Queued(), 256u);
  // The screen answers keys while the server floods, and the next wait takes the whole queue.
  (void)Key(*s, "tab");
  EXPECT_EQ(s->State().section, kSectionFiles);
  Cmd next = s->Update(first);
  Msg more = next.Run();
  ASSERT_TRUE(more.Is<ServerConsoleLineMsg>());
  EXPECT_EQ(more.As<ServerConsoleLineMsg>()->lines.size(), 256u);
  // Every line is still in the console's own buffer.
  ASSERT_TRUE(kv::testing::WaitUntil([&] { return procs_->Get(8)->Tail(0).size() == 1000u; }));
}

TEST_F(ServerModelTest, SectionDataIsAppliedOrReported) {
  struct Case {
    const char* name;
    ServerDataMsg msg;
    std::string status;
    bool err;
    size_t webhooks;
  };
  api::WebhooksResp ok;
  ok.success = true;
  ok.webhooks = {api::Webhook{.name = "alerts"}, api::Webhook{.name = "joins"}};
  api::WebhooksResp refused;
  refused.message = "Forbidden here";
  api::WebhooksResp bare;
  const std::vector<Case> cases = {
      {"list replaced", {.server_id = 7, .kind = "webhooks", .webhooks = ok}, "", false, 2},
      {"transport error",
       {.server_id = 7, .kind = "webhooks", .err = Error("connection refused")},
       "webhooks: connection refused",
       true,
       1},
      {"refused with a message",
       {.server_id = 7, .kind = "webhooks", .webhooks = refused},
       "Forbidden here",
       true,
       1},
      {"refused bare",
       {.server_id = 7, .kind = "webhooks", .webhooks = bare},
       "Request failed.",
       true,
       1},
      {"no reply", {.server_id = 7, .kind = "webhooks"}, "Request failed.", true, 1},
      {"another server's", {.server_id = 9, .kind = "webhooks", .webhooks = ok}, "before", true, 1},
  };
  for (const auto& c : cases) {
    auto s = Screen(Game(7, "minecraft"));
    api::WebhooksResp one;
    one.success = true;
    one.webhooks = {api::Webhook{.name = "old"}};
    (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "webhooks", .webhooks = one});
    (void)s->Update(ServerNoteMsg{.server_id = 7, .text = "before", .err = true});
    (void)s->Update(c.msg);
    EXPECT_EQ(Status(*s), std::make_pair(c.status, c.err)) << c.name;
    EXPECT_EQ(s->State().webhooks.size(), c.webhooks) << c.name;
  }
}

TEST_F(ServerModelTest, BackupsClampTheSelection) {
  auto s = Screen(Game(7, "minecraft"));
  (void)Key(*s, "7");
  api::BackupFilesResp cloud;
  cloud.success = true;
  cloud.files = {api::BackupFileInfo{.file_name = "a.zip"},
                 api::BackupFileInfo{.file_name = "b.zip"}};
  ServerDataMsg full{.server_id = 7, .kind = "backups", .backup_files = cloud};
  full.local_backups = {{.name = "l1.zip"}, {.name = "l2.zip"}};
  (void)s->Update(full);
  for (int i = 0; i < 5; ++i) (void)Key(*s, "j");
  EXPECT_EQ(s->State().item_index, 3);
  ServerDataMsg fewer{.server_id = 7, .kind = "backups"};
  fewer.local_backups = {{.name = "l1.zip"}};
  (void)s->Update(fewer);
  EXPECT_EQ(s->State().item_index, 0);
  EXPECT_TRUE(s->State().cloud_backups.empty());  // no cloud reply: the cloud part is emptied
  EXPECT_EQ(s->State().local_backups.size(), 1u);
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "backups"});
  EXPECT_EQ(s->State().item_index, 0);
}

TEST_F(ServerModelTest, ChangesApplyOrSayWhyNot) {
  struct Case {
    const char* name;
    ServerMutationMsg msg;
    std::string status;
    bool err;
    std::string name_after;
    std::int64_t port_after;
  };
  api::BaseResp refused;
  refused.error = "Name taken";
  api::BaseResp bare;
  api::BaseResp ok;
  ok.success = true;
  const std::vector<Case> cases = {
      {"rename without reply",
       {.server_id = 7, .kind = "rename", .label = "Name", .value = "New"},
       "Name saved.",
       false,
       "New",
       25565},
      {"rename refused",
       {.server_id = 7, .kind = "rename", .label = "Name", .value = "New", .resp = refused},
       "Name failed: Name taken",
       true,
       "Survival",
       25565},
      {"refused bare",
       {.server_id = 7, .kind = "rename", .label = "Name", .value = "New", .resp = bare},
       "Name failed: Request failed.",
       true,
       "Survival",
       25565},
      {"transport error",
       {.server_id = 7, .kind = "port", .label = "Port", .value = "2", .err = Error("timeout")},
       "Port failed: timeout",
       true,
       "Survival",
       25565},
      {"port",
       {.server_id = 7, .kind = "port", .label = "Port", .value = "27015", .resp = ok},
       "Port saved.",
       false,
       "Survival",
       27015},
      {"port not a number",
       {.server_id = 7, .kind = "port", .label = "Port", .value = "27015x", .resp = ok},
       "Port saved.",
       false,
       "Survival",
       25565},
      {"another server's",
       {.server_id = 8, .kind = "rename", .label = "Name", .value = "X"},
       "",
       false,
       "Survival",
       25565},
  };
  for (const auto& c : cases) {
    auto s = Screen(Game(7, "minecraft"));
    (void)Key(*s, "8");
    (void)Key(*s, "n");
    ASSERT_EQ(s->State().input_mode, "rename");
    (void)s->Update(c.msg);
    EXPECT_EQ(Status(*s), std::make_pair(c.status, c.err)) << c.name;
    EXPECT_EQ(s->State().server.name, c.name_after) << c.name;
    EXPECT_EQ(s->State().server.port.Int(), c.port_after) << c.name;
    // The result closes the prompt; another server's leaves it.
    EXPECT_EQ(s->State().input_mode.empty(), c.msg.server_id == 7) << c.name;
  }

  auto s = Screen(Game(7, "minecraft"));
  (void)s->Update(
      ServerMutationMsg{.server_id = 7, .kind = "path", .label = "Path", .value = "/srv/moved"});
  EXPECT_EQ(s->State().server.path, "/srv/moved");
  EXPECT_EQ(s->State().file_root, "/srv/moved");
  EXPECT_EQ(s->State().file_cwd, "/srv/moved");
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Path saved."), false));

  // A bot's new token: the restart hint only while it runs.
  auto b = Screen(Game(9, "discordbot"));
  (void)b->Update(ServerMutationMsg{.server_id = 9, .kind = "bottoken", .label = "Bot token"});
  EXPECT_EQ(Status(*b), std::make_pair(std::string("Bot token updated."), false));
  (void)b->Update(ServerLiveMsg{.owner = b.get(), .live = {.running = true}});
  (void)b->Update(ServerMutationMsg{.server_id = 9, .kind = "bottoken", .label = "Bot token"});
  EXPECT_EQ(Status(*b).first, "Bot token updated. Restart the bot (x then s) to apply.");
}

TEST_F(ServerModelTest, PowerResultsOfThisServerOnly) {
  auto s = Screen(Game(7, "minecraft"));
  Cmd start = Key(*s, "s");
  EXPECT_EQ(s->State().power, "start");
  EXPECT_EQ(s->State().busy, "");
  EXPECT_EQ(Status(*s), std::make_pair(std::string("start requested..."), false));
  // Other keys still act while it runs; a second power action waits for the first.
  EXPECT_TRUE(Key(*s, "2"));
  EXPECT_FALSE(Key(*s, "x"));
  EXPECT_EQ(s->State().power, "start");
  start = Cmd();  // dropped unrun: the server is free again
  EXPECT_TRUE(Key(*s, "x"));
  EXPECT_EQ(s->State().power, "stop");

  EXPECT_FALSE(s->Update(LocalActionResultMsg{.server_id = 99, .action = "kill"}));
  EXPECT_EQ(s->State().power, "stop");
  (void)s->Update(
      LocalActionResultMsg{.server_id = 7, .action = "stop", .err = Error("not running")});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("stop failed: not running"), true));
  EXPECT_EQ(s->State().power, "");
  (void)s->Update(LocalActionResultMsg{.server_id = 7, .action = "start", .port = 25570});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("start complete."), false));
  EXPECT_EQ(s->State().server.port.Int(), 25570);
}

TEST_F(ServerModelTest, TunnelStatusRepliesAreRead) {
  struct Case {
    const char* name;
    Result<api::ServerTunnelResp> reply;
    std::optional<ServerTunnelState> want;
    std::string err;
  };
  auto reply = [](bool success, std::string tunnel, std::string error, std::string addr = "") {
    api::ServerTunnelResp r;
    r.success = success;
    r.tunnel_id = std::move(tunnel);
    r.error = std::move(error);
    r.connection_address = std::move(addr);
    return Result<api::ServerTunnelResp>(r);
  };
  const std::vector<Case> cases = {
      {"no tunnel", reply(true, "", " no tunnel found for this server. "), ServerTunnelState{}, ""},
      {"active", reply(true, "t-1", "", "eu1.farwire.example:41000"),
       ServerTunnelState{.active = true, .addr = "eu1.farwire.example:41000"}, ""},
      {"id and error", reply(true, "t-1", "suspended"), std::nullopt, "suspended"},
      {"neither", reply(true, "", ""), std::nullopt, "tunnel status did not include an allocation"},
      {"refused", reply(false, "", "Forbidden"), std::nullopt, "Forbidden"},
      {"transport", Result<api::ServerTunnelResp>(std::unexpected(Error("refused"))), std::nullopt,
       "refused"},
  };
  for (const auto& c : cases) {
    auto got = serverTunnelState(c.reply);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->active, c.want->active) << c.name;
      EXPECT_EQ(got->addr, c.want->addr) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().What(), c.err) << c.name;
    }
  }

  auto s = Screen(Game(7, "minecraft"));
  (void)s->Update(ServerTunnelStatusMsg{.server_id = 7, .active = true, .addr = "node:1"});
  EXPECT_TRUE(s->State().tunnel_active);
  EXPECT_EQ(s->State().tunnel_addr, "node:1");
  (void)s->Update(ServerExtraPortsMsg{
      .server_id = 7,
      .state = {.ok = true, .ports = {api::FarwireExtraPort{.id = "x"}}, .limit = 3}});
  // A failed read changes nothing.
  (void)s->Update(ServerTunnelStatusMsg{.server_id = 7, .err = Error("down")});
  EXPECT_TRUE(s->State().tunnel_active);
  // Gone: the address and the extra ports go, the limit stays.
  (void)s->Update(ServerTunnelStatusMsg{.server_id = 7});
  EXPECT_FALSE(s->State().tunnel_active);
  EXPECT_EQ(s->State().tunnel_addr, "");
  EXPECT_TRUE(s->State().extra_ports.empty());
  EXPECT_FALSE(s->State().extra_ports_loaded);
  EXPECT_EQ(s->State().extra_ports_limit, 3);
}

TEST_F(ServerModelTest, ResultMessagesOfTheOtherActions) {
  auto s = Screen(Game(7, "minecraft_bedrock"));
  (void)s->Update(ServerCommandResultMsg{.server_id = 7, .err = Error("stdin closed")});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("command failed: stdin closed"), true));
  (void)s->Update(ServerCommandResultMsg{.server_id = 7});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Command sent."), false));

  (void)s->Update(ServerPluginSearchMsg{.server_id = 7, .items = {{.name = "A"}, {.name = "B"}}});
  EXPECT_TRUE(s->State().plugin_browsing);
  EXPECT_EQ(Status(*s), std::make_pair(std::string("2 plugin result(s)."), false));
  (void)s->Update(ServerPluginInstallMsg{.server_id = 7, .err = Error("no download URL")});
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("plugin install failed: no download URL"), true));
  EXPECT_TRUE(s->State().plugin_browsing);
  (void)s->Update(ServerPluginInstallMsg{.server_id = 7});
  EXPECT_FALSE(s->State().plugin_browsing);
  EXPECT_TRUE(s->State().plugin_results.empty());
  EXPECT_EQ(Status(*s).first, "Plugin installed.");

  (void)s->Update(ServerExtraPortsMsg{
      .server_id = 7, .state = {.ok = true, .ports = {{.id = "1"}, {.id = "2"}}, .limit = 1}});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Extra ports: 2 of 2."), false));
  // A stale tunnel is read again.
  EXPECT_TRUE(s->Update(ServerExtraPortsMsg{
      .server_id = 7, .state = {.error = "tunnel gone", .tunnel_was_stale = true}}));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("tunnel gone"), true));
  EXPECT_EQ(s->State().extra_ports_err, "tunnel gone");

  (void)s->Update(ServerExtraPortMutationMsg{.server_id = 7, .err_msg = "limit reached"});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("limit reached"), true));
  (void)s->Update(ServerExtraPortMutationMsg{.server_id = 7, .needs_reconnect = true});
  EXPECT_EQ(Status(*s).first, "Reconnect farwire in global settings to manage extra ports.");
  (void)s->Update(ServerExtraPortMutationMsg{.server_id = 7});
  EXPECT_EQ(Status(*s).first, "Extra port change failed.");
  (void)s->Update(ServerExtraPortMutationMsg{.server_id = 7, .ok = true});
  EXPECT_EQ(Status(*s).first, "Loading extra ports…");  // a success loads them again
  EXPECT_TRUE(s->State().extra_ports_busy);

  (void)s->Update(ServerUpdateResultMsg{.server_id = 7, .version = "1.21.50.07"});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Server updated to 1.21.50.07."), false));
  EXPECT_EQ(s->State().server.game_version, "1.21.50.07");
  EXPECT_EQ(s->State().bedrock_latest, "1.21.50.07");
  (void)s->Update(ServerUpdateResultMsg{.server_id = 7});
  EXPECT_EQ(Status(*s).first, "Server updated to latest.");
  EXPECT_EQ(s->State().bedrock_latest, "");
  (void)s->Update(ServerUpdateResultMsg{.server_id = 7, .err = Error("server is running")});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Update failed: server is running"), true));

  (void)s->Update(BedrockReleaseMsg{.server_id = 7, .err = Error("offline")});
  EXPECT_TRUE(s->State().bedrock_check_error);

  (void)s->Update(ServerUserMsg{.err = Error("401")});
  EXPECT_EQ(Status(*s), std::make_pair(std::string("account: 401"), true));
}

TEST_F(ServerModelTest, ADeletionLeavesForTheListOrSaysTheServerStays) {
  auto s = Screen(Game(7, "minecraft"));
  (void)s->Init();
  (void)s->Update(ServerDeleteResultMsg{.server_id = 7, .err = Error("API down")});
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("The server was not deleted: API down. It is still "
                                       "registered with your account."),
                           true));
  EXPECT_FALSE(s->State().stopped);

  auto list = SwitchedTo<ServersScene>(
      s->Update(ServerDeleteResultMsg{.server_id = 7, .warning = Error("folder busy")}));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Flash(), "Server removed from your account, but cleanup failed: folder busy");
  EXPECT_TRUE(s->State().stopped);
  EXPECT_TRUE(s->Feed()->Stopped());
}

}  // namespace
}  // namespace kv::tui
