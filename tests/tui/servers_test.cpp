// The server list against the fake account API and a real server manager: rows and their
// states, reloads and their failures, the delete confirmation, layout, the preview timer,
// hand-overs and the start of the service tunnels; and the server screen it opens.
#include "tui/servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cli/terminal_panel.h"
#include "fakes.h"
#include "host/host.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "local/process.h"
#include "local/server_settings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "session/store.h"
#include "support/build_paths.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnels.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tui/local_state.h"
#include "tui/login.h"
#include "tui/server/scene.h"
#include "tui/settings.h"
#include "tui/uipref.h"
#include "tui_support.h"
#include "tunnel/registry.h"
#include "webpanel/service.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;
using testing::Flatten;
using testing::Plain;
using testing::Yield;

// The account the tests share: SetUp adds it to the fake API, and the token, the clients,
// SetServers and Account refer to it by this address.
constexpr const char* kServersEmail = "ana@example.com";

// Returns the command without running it, so a test can look at the scene between the key and its
// effect, then run the command with Yield, Apply or SwitchedTo.
Cmd key(Scene& s, const std::string& k) { return s.Update(KeyMsg{.key = k}); }
// Sends one message per byte, flagged as typed text, so it suits ASCII words such as the delete
// confirmation; a multi-byte character would arrive in pieces. The commands the keys return are
// dropped.
void type(Scene& s, const std::string& text) {
  for (char c : text) (void)s.Update(KeyMsg{.key = std::string(1, c), .text = true});
}

using testing::SwitchedTo;

using kv::testing::WaitUntil;

// What a timer message starts, run and applied; whether the timer was armed again.
bool tickNow(Scene& s, const Msg& tick) {
  // Gathers over the whole batch: a timer among several commands is enough to report that the
  // scene armed itself again.
  bool again = false;
  // Immediate commands are run just to see whether they yield a timer message, and that message is
  // not fed back, so one call is one tick. The others are run here on the test's thread and their
  // results applied; what those updates return is dropped.
  for (const auto& c : Flatten(s.Update(tick))) {
    if (c.Immediate()) {
      again = again || c.Run().Is<TimerMsg>();
    } else {
      (void)s.Update(c.Run());
    }
  }
  return again;
}

// Fixture that joins a fake account API to a real process manager and tunnel registry. A test
// usually sets the account's servers, makes a scene with List, runs its first load with Load, then
// sends keys or messages and checks the scene. Services are made on the first List, so changes to
// fakes_ have to come before that or be followed by resetting svc_.
class ServersTest : public kv::testing::ConfigTest {
 protected:
  // The account must exist before a token is issued for it, and the token before the control's
  // client is built with it.
  void SetUp() override {
    api_.AddAccount({.id = 1, .email = kServersEmail, .password = "pw"});
    api_.EnableServerDeletion();
    token_ = api_.IssueToken(kServersEmail);
    fakes_.procs = procs_;
    // The control gets the fixture's own manager and registry, so a test can check through procs_
    // and factory_ what a scene did.
    fakes_.control = std::make_shared<host::LocalControl>(
        procs_, registry_, testing::TestClient(kServersEmail, token_, api_.URL()));
    registry_->SetFarwireConnectorFactory(factory_);
  }
  // Servers 3 and 4 are the ids under which tests start real processes. They are killed here
  // because a failed ASSERT leaves the test body early, past any kill or stop of its own. The
  // pointer is null when the test registered no such server.
  void TearDown() override {
    for (int id : {3, 4}) {
      if (auto p = procs_->Get(id)) (void)p->Kill();
    }
  }

  // A server folder with a start script that runs the fake game server.
  std::string Folder(const std::string& name) {
    // The folder lies below the test's temporary config root, so names need to differ just within
    // one test.
    std::string dir = config_.Root() + "/servers/" + name;
    kv::local::testing::WriteStartScript(dir);
    return dir;
  }
  // Replaces the account's lists on the fake API. A scene that is already loaded keeps its rows
  // until its next reload, which several tests use to tell old data from fresh data.
  void SetServers(base::Json servers, base::Json shared = base::Json::array()) {
    api_.SetServers(kServersEmail, std::move(servers), std::move(shared));
  }
  void Account(const std::function<void(kv::testing::FakeAccount&)>& fn) {
    api_.UpdateAccount(kServersEmail, fn);
  }

  std::shared_ptr<ServersScene> List(int width = 100, int height = 30) {
    // The services, and with them the client and its token, are kept for later lists of the same
    // test. Set svc_ to null first when a new token, panel or client is wanted.
    if (!svc_) svc_ = fakes_.Make(testing::TestClient(kServersEmail, token_, api_.URL()));
    // The scene is sized but not started: Init has not run, so a test can inspect its commands or
    // call Load.
    auto s = newServersScene(svc_, NewStyles());
    (void)s->Update(WindowSizeMsg{.width = width, .height = height});
    return s;
  }
  // The reload of a command (the account's replies and the panel's state), run to its end and
  // applied; what that starts.
  static Cmd Apply(ServersScene& s, const Cmd& cmd) {
    // One round only: the commands run in order on the test's thread, and what their results start
    // is returned unrun. An empty return therefore says that the replies led to nothing further,
    // which is what ASSERT_FALSE(Load(*s)) checks, while a sign-out comes back as a command to
    // look into.
    std::vector<Cmd> next;
    for (const auto& c : Flatten(cmd)) {
      if (c.Immediate()) continue;  // the timer
      next.push_back(s.Update(c.Run()));
    }
    return Batch(std::move(next));
  }
  // Init's preview timer is skipped by Apply, so a loaded list does not tick until the test sends
  // the tick itself.
  static Cmd Load(ServersScene& s) { return Apply(s, s.Init()); }

  kv::testing::FakeAccountAPI api_;
  std::string token_;
  std::shared_ptr<kv::testing::FakeTunnelFactory> factory_ =
      std::make_shared<kv::testing::FakeTunnelFactory>();
  // Declared before registry_, whose initialiser takes this pointer; members are initialised in
  // the order of their declaration.
  std::shared_ptr<local::Manager> procs_ = std::make_shared<local::Manager>(local::Manager::Options{
      .stop_grace = std::chrono::milliseconds(400), .store = std::make_shared<session::Store>()});
  std::shared_ptr<tunnel::Registry> registry_ = std::make_shared<tunnel::Registry>(procs_);
  testing::TestServices fakes_;
  // Null until the first List. Being the last member it is also released first, before the
  // manager, registry and fakes above it.
  std::shared_ptr<const Services> svc_;
};

// Checks which servers count as owned and how state and place are chosen for each.
TEST_F(ServersTest, RowsShowEachServersStateAndPlace) {
  const std::string running = Folder("running"), idle = Folder("idle"), bot = Folder("bot");
  // The entries differ in one respect or two. Server 4 reports "Online" and names no device; 5
  // names this device in capitals and still counts as local; 8 is online by its status but has no
  // folder; 9 has a blank path. Server 12 is left out for its admin role, and 13 because it comes
  // in the shared list, though its role says owner. A missing role counts as owned.
  SetServers(
      base::Json::array({
          {{"id", 3},
           {"name", "Survival"},
           {"game_name", "Minecraft"},
           {"path", running},
           {"device_id", "device-1"},
           {"role", "owner"}},
          {{"id", 4},
           {"name", "Online"},
           {"game_slug", "valheim"},
           {"path", idle},
           {"status", "Online"}},
          {{"id", 5}, {"name", "Quiet"}, {"path", idle}, {"device_id", "DEVICE-1"}},
          {{"id", 6},
           {"name", "Elsewhere"},
           {"game_slug", "rust"},
           {"path", idle},
           {"device_id", "pc-2"},
           {"device_name", "Gaming PC"}},
          {{"id", 7}, {"name", "Nameless"}, {"path", idle}, {"device_id", "pc-3"}},
          {{"id", 8},
           {"name", "Gone"},
           {"path", config_.Root() + "/missing"},
           {"device_id", "device-1"},
           {"status", "online"}},
          {{"id", 9}, {"name", "Nowhere"}, {"path", " "}},
          {{"id", 10}, {"name", "Bot"}, {"game_slug", "DiscordBot"}, {"path", bot}},
          {{"id", 11}, {"name", "Remote bot"}, {"game_slug", "discordbot"}, {"device_id", "pc-2"}},
          {{"id", 12}, {"name", "Borrowed"}, {"path", idle}, {"role", "admin"}},
      }),
      base::Json::array({{{"id", 13}, {"name", "Shared"}, {"role", "owner"}}}));
  // Registered under id 3, the id of the first server, and started before the list loads, so the
  // first read already finds it running.
  auto p = procs_->GetOrCreate(3, running, "minecraft_bedrock", 0);
  ASSERT_TRUE(p->Start());

  auto s = List(120, 40);
  ASSERT_FALSE(Load(*s));
  // The first column is the position in the list, not the id. The last holds the folder for a
  // server found here, else the device's name, else its id, else "unknown device"; for a bot on
  // this PC it is "n/a" even though a path was sent.
  const std::vector<Table::Row> want = {
      {"1", "Survival", "Minecraft", "● running", running},
      {"2", "Online", "valheim", "● online", idle},
      {"3", "Quiet", "n/a", "○ offline", idle},
      {"4", "Elsewhere", "rust", "other device", "Gaming PC"},
      {"5", "Nameless", "n/a", "other device", "pc-3"},
      {"6", "Gone", "n/a", "files missing", "device-1"},
      {"7", "Nowhere", "n/a", "other device", "unknown device"},
      // The slug as the decoded record holds it.
      {"8", "Bot", "discordbot", "○ offline", "n/a"},
      {"9", "Remote bot", "discordbot", "other device", "n/a"},
  };
  EXPECT_EQ(s->ServerTable().Rows(), want);
  EXPECT_EQ(s->Status(), "");

  std::string view = Plain(s->View());
  EXPECT_NE(view.find("#     Server                  Game              Session         Path"),
            std::string::npos)
      << view;
  // Eleven servers were sent, ten owned and one shared; without the admin one and the shared one,
  // nine remain. The single running session is the process started above, not the server whose
  // status says online.
  EXPECT_NE(view.find("9 owned servers   ·   1 local running sessions"), std::string::npos);
  EXPECT_NE(view.find("g settings · r refresh · d delete selected"), std::string::npos);
  EXPECT_NE(view.find(kServersEmail), std::string::npos);
  EXPECT_EQ(view.find("Borrowed"), std::string::npos);
  EXPECT_EQ(view.find("Shared"), std::string::npos);

  // The preview timer follows the process: stopped, the row says so.
  ASSERT_TRUE(p->Kill());
  // The end of a killed process is noticed a little later, so the test waits for it; a tick sent
  // at once could still read the old state.
  ASSERT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
  EXPECT_TRUE(tickNow(*s, PreviewTickMsg{s.get()}));
  EXPECT_EQ(s->ServerTable().Rows()[0][3], "○ offline");
  EXPECT_TRUE(s->Changed());
  // A tick that finds what is shown already asks for no frame.
  EXPECT_TRUE(tickNow(*s, PreviewTickMsg{s.get()}));
  EXPECT_FALSE(s->Changed());
  (void)s->Update(PreviewTickMsg{s.get()});
  EXPECT_FALSE(s->Changed());
}

// One round per route: the named request is refused with 401 while the other one succeeds, and
// either refusal has to end in the login screen.
TEST_F(ServersTest, RejectedRepliesSignOutEvenWhenTheOtherSucceeded) {
  SetServers(base::Json::array({{{"id", 3}, {"name", "Survival"}}}));
  for (const char* route : {"GET /api/v1/me", "GET /api/v1/servers"}) {
    SCOPED_TRACE(route);
    // The round before ended signed out and cleared its client's token, so this one needs a new
    // token and a new client built with it.
    svc_ = nullptr;
    token_ = api_.IssueToken(kServersEmail);
    api_.FailNext(route, 1, 401, R"({"error":"token expired"})");
    auto s = List();
    Cmd out = Load(*s);
    EXPECT_TRUE(s->Stopped());
    EXPECT_NE(SwitchedTo<LoginScene>(out), nullptr);
    EXPECT_EQ(svc_->client->Token(), "");
    // In the first round the server reply was good and held a server, yet nothing of it is kept
    // once the account is signed out.
    EXPECT_TRUE(s->Servers().empty());
  }
}

// Follows one list through failures of different kinds: refused requests with an offline copy at
// hand, an unreadable reply, and an error without a copy, then a good reload.
TEST_F(ServersTest, FailedLoadsFallBackToTheOfflineCopyOrKeepTheList) {
  SetServers(base::Json::array({{{"id", 3}, {"name", "Survival"}, {"role", "owner"}},
                                {{"id", 4}, {"name", "Lent"}, {"role", "shared"}},
                                {{"id", 5}, {"name", "Valley"}}}));
  auto s = List();
  ASSERT_FALSE(Load(*s));  // a successful load writes the offline copy
  // The account is emptied after the copy was written, so servers that show up below can only have
  // come from that copy.
  SetServers(base::Json::array());

  api_.FailNext("GET /api/v1/servers", 1, 503, R"({"error":"down for maintenance"})");
  api_.FailNext("GET /api/v1/me", 1, 500, "{}");
  svc_ = nullptr;  // a new client, without the profile it keeps for a while
  auto again = List();
  EXPECT_FALSE(Load(*again));
  // Both failures are shown, joined in one line. The reply to the profile request has no error
  // text, so a general phrase stands in for it, while the other keeps the text of its reply.
  EXPECT_EQ(again->Status(), "GetMe 500: Request failed.  |  GetServers 503: down for maintenance");
  EXPECT_TRUE(again->StatusErr());
  // Two of three: the server with the role "shared" is not among them, so the offline copy is held
  // to the same ownership rule as a live reply.
  ASSERT_EQ(again->Servers().size(), 2u);
  EXPECT_EQ(again->Servers()[1].name, "Valley");

  // A reply that cannot be read is an error of the call.
  api_.FailNext("GET /api/v1/servers", 1, 200, "not json");
  EXPECT_FALSE(Apply(*again, key(*again, "r")));
  // The request itself succeeded with 200, so the message carries no status code after the call's
  // name, unlike the 503 above.
  EXPECT_TRUE(again->Status().starts_with("GetServers: ")) << again->Status();
  EXPECT_EQ(again->Servers().size(), 2u);

  // No offline copy: the list of the last reload stays.
  ServersLoadedMsg offline;
  // A message put together by hand: it has an error and leaves every other field at its default,
  // so there is neither a reply nor an offline copy to take servers from.
  offline.servers_err = Error("connection refused");
  EXPECT_FALSE(again->Update(offline));
  EXPECT_EQ(again->Status(), "GetServers: connection refused");
  EXPECT_EQ(again->Servers().size(), 2u);

  // The next good reload shows the account's list and clears the status.
  EXPECT_FALSE(Apply(*again, key(*again, "r")));
  EXPECT_TRUE(again->Servers().empty());
  EXPECT_EQ(again->Status(), "");
  EXPECT_NE(Plain(again->View()).find("No owned servers yet."), std::string::npos);
}

// Walks through the confirmation: opening it, a wrong word, cancelling, the right word, and the
// reload that follows the deletion.
TEST_F(ServersTest, DeletionIsConfirmedByTypingTheWord) {
  SetServers(base::Json::array(
      {{{"id", 6}, {"name", "Elsewhere"}, {"device_id", "pc-2"}}, {{"id", 7}, {"name", "Keep"}}}));
  auto s = List();
  ASSERT_FALSE(Load(*s));

  EXPECT_TRUE(key(*s, "d"));  // the input's cursor blink
  ASSERT_TRUE(s->DeleteTarget().has_value());
  // The first row is selected after a load, so d aims at server 6. It belongs to another device,
  // which is why the question below speaks of files that are kept.
  EXPECT_EQ(s->DeleteTarget()->name, "Elsewhere");
  EXPECT_EQ(s->Status(), "Type 'delete' to confirm, or Esc to cancel.");
  EXPECT_FALSE(s->StatusErr());
  std::string view = Plain(s->View());
  EXPECT_NE(view.find("Delete Elsewhere"), std::string::npos);
  EXPECT_NE(view.find("Remove this server from your account? Files on its other device will be "
                      "kept."),
            std::string::npos);

  // Capitals do not confirm, and the text stays.
  type(*s, "Delete");
  EXPECT_FALSE(key(*s, "enter"));
  EXPECT_TRUE(s->StatusErr());
  EXPECT_NE(Plain(s->View()).find("> Delete"), std::string::npos);
  // The refused word must not have sent anything: the fake API has counted no delete request.
  EXPECT_EQ(api_.Count("DELETE /api/v1/servers"), 0);

  // Esc cancels; the next confirmation starts empty.
  EXPECT_FALSE(key(*s, "esc"));
  EXPECT_FALSE(s->DeleteTarget().has_value());
  EXPECT_EQ(s->Status(), "Deletion cancelled.");
  (void)key(*s, "d");
  // Spaces around the word are ignored. That the word confirms also shows that the "Delete" typed
  // before Esc is gone, since the two together would not match.
  type(*s, "  delete ");
  Cmd del = key(*s, "enter");
  ASSERT_TRUE(del);
  // The busy state and the status are set by the key itself, before the command that does the
  // deleting has run.
  EXPECT_TRUE(s->DeleteBusy());
  EXPECT_EQ(s->Status(), "Deleting 'Elsewhere'…");

  // Keys wait for the deletion.
  EXPECT_FALSE(key(*s, "esc"));
  EXPECT_FALSE(key(*s, "q"));
  EXPECT_TRUE(s->DeleteTarget().has_value());

  // The reload after it fails: the message waits for one that does not.
  Msg result = Yield(del);
  // Set after the deletion has run and before the reload does, so the one failure falls on the
  // reload's request for the servers.
  api_.FailNext("GET /api/v1/servers", 1, 500, R"({"error":"busy"})");
  Cmd reload = s->Update(result);
  EXPECT_FALSE(s->DeleteTarget().has_value());
  EXPECT_FALSE(s->DeleteBusy());
  EXPECT_TRUE(s->Loading());
  EXPECT_EQ(s->Status(), "Server deleted.");
  EXPECT_FALSE(Apply(*s, reload));
  EXPECT_EQ(s->Status(), "GetServers 500: busy");
  // The failed reload took over the status line, so the success message is held as the flash; the
  // next good reload moves it to the status and empties the flash.
  EXPECT_EQ(s->Flash(), "Server deleted.");
  EXPECT_FALSE(Apply(*s, key(*s, "r")));
  EXPECT_EQ(s->Status(), "Server deleted.");
  EXPECT_FALSE(s->StatusErr());
  EXPECT_EQ(s->Flash(), "");
  ASSERT_EQ(s->Servers().size(), 1u);
  EXPECT_EQ(s->Servers()[0].name, "Keep");
}

TEST_F(ServersTest, DeletingAServerOfThisPCRemovesItsFolder) {
  const std::string dir = Folder("doomed");
  ASSERT_TRUE(local::RecordServerFolder(dir, 3));  // as the create marked it
  SetServers(base::Json::array({{{"id", 3}, {"name", "Doomed"}, {"path", dir}}}));
  auto s = List();
  ASSERT_FALSE(Load(*s));
  (void)key(*s, "d");
  EXPECT_NE(Plain(s->View()).find(
                "Stop this server and permanently delete its local files and account entry?"),
            std::string::npos);
  type(*s, "delete");
  // Yield runs the deletion and Update takes its result. The reload it returns is still unrun, so
  // the checks below see the folder gone before the list is read again.
  Cmd reload = s->Update(Yield(key(*s, "enter")));
  EXPECT_EQ(s->Status(), "Server deleted.");
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(Apply(*s, reload));
  EXPECT_TRUE(s->Servers().empty());
  EXPECT_EQ(s->Status(), "Server deleted.");
}

TEST_F(ServersTest, AFailedDeletionIsShownAgainAfterTheReload) {
  SetServers(base::Json::array({{{"id", 6}, {"name", "Elsewhere"}, {"device_id", "pc-2"}}}));
  auto s = List();
  ASSERT_FALSE(Load(*s));
  (void)key(*s, "d");
  type(*s, "delete");
  // The fake refuses the one delete request, so the server stays in the account and the reload
  // further down lists it again.
  api_.FailNext("DELETE /api/v1/servers", 1, 500, R"({"error":"database locked"})");
  Cmd reload = s->Update(Yield(key(*s, "enter")));
  EXPECT_TRUE(s->Status().starts_with("Not deleted: ")) << s->Status();
  EXPECT_NE(s->Status().find("database locked"), std::string::npos) << s->Status();
  // A good reload normally clears the status, as other tests here show. Keeping the text allows an
  // exact comparison afterwards: the failure must come back word for word, and still as an error.
  const std::string shown = s->Status();
  EXPECT_FALSE(Apply(*s, reload));
  EXPECT_EQ(s->Status(), shown);
  EXPECT_TRUE(s->StatusErr());
  EXPECT_EQ(s->Servers().size(), 1u);
}

// With no row selected, Enter and d have no target: they return no command, and the list neither
// stops nor asks for a confirmation.
TEST_F(ServersTest, EmptyAccountShowsTheActionsAndIgnoresOpenAndDelete) {
  auto s = List();
  ASSERT_FALSE(Load(*s));
  std::string view = Plain(s->View());
  EXPECT_NE(view.find("No owned servers yet."), std::string::npos);
  EXPECT_NE(view.find("g settings · r refresh · d delete selected"), std::string::npos);
  EXPECT_FALSE(key(*s, "enter"));
  EXPECT_FALSE(key(*s, "d"));
  EXPECT_FALSE(s->DeleteTarget().has_value());
  EXPECT_FALSE(s->Stopped());
}

TEST_F(ServersTest, LayoutFollowsTheWindowWithinItsLimits) {
  SetServers(base::Json::array({{{"id", 3}, {"name", "Survival"}}}));
  // The expected list widths equal the window's width less 16, held between 76 and 108: 100 gives
  // 84, 80 gives 76 and 125 gives 108. The path column takes what the other columns leave, 62 less
  // than the list: 84 gives 22. The 20-line window is the one case with fewer than six rows.
  const struct {
    int width, height;
    int list, path, rows;
    bool compact;  // the one-line wordmark instead of the large logo
  } cases[] = {
      // The table gives up rows (down to six) and then the logo its height, so that the
      // summary and the actions stay on screen.
      {80, 24, 76, 14, 6, true},    {200, 60, 108, 46, 14, false}, {92, 30, 76, 14, 10, false},
      {100, 30, 84, 22, 10, false}, {124, 20, 108, 46, 5, true},   {125, 40, 108, 46, 14, false},
  };
  auto s = List();
  ASSERT_FALSE(Load(*s));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "×" << c.height);
    (void)s->Update(WindowSizeMsg{.width = c.width, .height = c.height});
    std::string view = s->View();
    EXPECT_EQ(s->ListWidth(), c.list);
    ASSERT_EQ(s->ServerTable().Columns().size(), 5u);
    EXPECT_EQ(s->ServerTable().Columns()[4].width, c.path);
    EXPECT_EQ(s->ServerTable().Height(), c.rows);
    EXPECT_EQ(s->CompactLogo(), c.compact);
    // The frame fills the window exactly, neither short nor scrolled, for example 24 lines at
    // 80×24.
    EXPECT_EQ(Lines(view).size(), static_cast<size_t>(c.height));
    view = Plain(view);
    EXPECT_NE(view.find("1 owned servers"), std::string::npos) << view;
    EXPECT_NE(view.find("g settings · r refresh"), std::string::npos) << view;
  }
  // Before the first window size the path column is the narrowest.
  auto fresh = newServersScene(svc_, NewStyles());
  EXPECT_EQ(fresh->ServerTable().Columns()[4].width, 10);
}

TEST_F(ServersTest, At80By24TheSummaryActionsAndBannerFit) {
  SetServers(base::Json::array({{{"id", 3}, {"name", "Survival"}}}));
  auto s = List(80, 24);
  ASSERT_FALSE(Load(*s));
  // A reload's message built by hand with the servers already shown, so the rows stay as they are.
  // The panel's state then arrives in a message of its own.
  ServersLoadedMsg m;
  m.servers = api::ServersResp{};
  m.servers->success = true;
  m.servers->servers = s->Servers();
  (void)s->Update(m);
  (void)s->Update(LocalStateMsg{.panel_running = true,
                                .local_url = "http://192.168.1.20:8090",
                                .base_url = "https://demo.farwire.example"});
  const auto lines = Lines(Plain(s->View()));
  ASSERT_EQ(lines.size(), 24u);
  // Index of the first line that contains the text, or -1 when none does, which the check for at
  // least 0 turns into a failure.
  auto row = [&](const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // All of it above the frame's status line, rule and footer (the last three lines).
  for (const char* part : {"KESTROVA", "1     Survival", "1 owned servers", "g settings",
                           "Web panel running at http://192.168.1.20:8090"}) {
    EXPECT_GE(row(part), 0) << part;
    EXPECT_LT(row(part), 21) << part;
  }
}

TEST_F(ServersTest, HostileNamesShowAsPlainText) {
  // The fields carry sequences that clear the screen, move the cursor, set the title or change
  // colours, a control character encoded as UTF-8, and a line break. One literal is split before
  // "2J" because a hex escape takes in every hex digit that follows it, and the 2 would become
  // part of it.
  SetServers(base::Json::array({{{"id", 6},
                                 {"name", "\x1b[2J\x1b[HWiped\x1b]0;pwned\a"},
                                 {"game_name", "\x1b[31mRed\x1b[0m"},
                                 {"device_id", "pc-2"},
                                 {"device_name",
                                  "PC\x1b[1;1H\xc2\x9b"
                                  "2Jtwo\nlines"}}}));
  auto s = List();
  ASSERT_FALSE(Load(*s));
  ASSERT_EQ(s->ServerTable().Rows().size(), 1u);
  // The whole title sequence goes, its text included, so nothing of "pwned" is left behind the
  // name.
  EXPECT_EQ(s->ServerTable().Rows()[0][1], "Wiped");
  EXPECT_EQ(s->ServerTable().Rows()[0][2], "Red");
  (void)key(*s, "d");
  std::string raw = s->View();
  // The frame has styling sequences of its own, so the test looks for the particular ones sent in
  // the fields instead of for any escape character.
  for (const char* bad : {"\x1b[2J", "\x1b[H", "\x1b]", "pwned", "\x1b[31m", "\x1b[1;1H"}) {
    EXPECT_EQ(raw.find(bad), std::string::npos) << bad;
  }
  EXPECT_NE(Plain(raw).find("Delete Wiped"), std::string::npos) << Plain(raw);
  (void)key(*s, "esc");
  raw = s->View();
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(Plain(raw).find("Wiped"), std::string::npos);
}

TEST_F(ServersTest, ThePreviewTimerStopsWithTheHandOver) {
  auto s = List();
  auto cmds = Flatten(s->Init());
  ASSERT_EQ(cmds.size(), 3u);  // the account's replies, this PC's settings, the timer
  int timers = 0;
  // Running an immediate command that yields a timer message does not wait for the timer, so the
  // commands can simply be counted.
  for (const auto& c : cmds) timers += c.Immediate() && c.Run().Is<TimerMsg>() ? 1 : 0;
  EXPECT_EQ(timers, 1);
  EXPECT_TRUE(tickNow(*s, PreviewTickMsg{s.get()}));
  // An earlier list's timer reaching this one ends there.
  EXPECT_FALSE(s->Update(PreviewTickMsg{&timers}));

  auto settings = SwitchedTo<Scene>(key(*s, "g"));
  ASSERT_NE(settings, nullptr);
  // Any scene will do for the hand-over, except another server list.
  EXPECT_EQ(std::dynamic_pointer_cast<ServersScene>(settings), nullptr);
  EXPECT_TRUE(s->Stopped());
  // The tick still names this list, but a stopped list arms no new timer, and so the chain of
  // ticks ends.
  EXPECT_FALSE(s->Update(PreviewTickMsg{s.get()}));
}

// Back from the settings (where the language may have changed) the list shows the rows it
// had, in the language now chosen, while it reads the servers again, instead of its loading
// line; the fresh read then replaces them.
TEST_F(ServersTest, BackFromTheSettingsTheRowsStayWhileTheServersAreReadAgain) {
  SetServers(
      base::Json::array({{{"id", 3}, {"name", "Survival"}}, {{"id", 4}, {"name", "Creative"}}}));
  auto s = List();
  ASSERT_FALSE(Load(*s));
  (void)key(*s, "down");
  auto settings = SwitchedTo<GlobalSettingsScene>(key(*s, "g"));
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(fakes_.locale->Set("de", false));
  auto back = SwitchedTo<ServersScene>(key(*settings, "esc"));
  ASSERT_NE(back, nullptr);
  (void)back->Update(WindowSizeMsg{.width = 100, .height = 30});
  // The load is kept unrun, which holds the scene in its loading state while the view is checked.
  Cmd load = back->Init();
  EXPECT_TRUE(back->Loading());
  std::string view = Plain(back->View());
  EXPECT_NE(view.find("Survival"), std::string::npos) << view;
  EXPECT_EQ(view.find("Servers"), std::string::npos) << view;  // relabelled: "Server" in German
  EXPECT_EQ(view.find("loading..."), std::string::npos) << view;
  ASSERT_NE(back->ServerTable().Selected(), nullptr);
  // The second row was selected before the settings were opened, and the selection came back along
  // with the rows.
  EXPECT_EQ((*back->ServerTable().Selected())[1], "Creative");

  // Changed before the held load runs, so the new name can only appear through that read.
  SetServers(base::Json::array({{{"id", 3}, {"name", "Renamed"}}}));
  ASSERT_FALSE(Apply(*back, load));
  EXPECT_FALSE(back->Loading());
  view = Plain(back->View());
  EXPECT_NE(view.find("Renamed"), std::string::npos) << view;
  EXPECT_EQ(view.find("Survival"), std::string::npos) << view;
  // A refresh asked for with r shows that it reads.
  (void)key(*back, "r");
  EXPECT_NE(Plain(back->View()).find("loading..."), std::string::npos);
}

TEST_F(ServersTest, KeysHandOverToTheOtherScreens) {
  const std::string dir = Folder("local");
  SetServers(base::Json::array({{{"id", 3}, {"name", "Local"}, {"path", dir}},
                                {{"id", 6}, {"name", "Elsewhere"}, {"device_id", "pc-2"}}}));
  // A list that has handed over is stopped, so each key gets a new one.
  for (const char* k : {"g", "G", ",", "a", "n"}) {
    auto s = List();
    ASSERT_FALSE(Load(*s));
    auto next = SwitchedTo<Scene>(key(*s, k));
    EXPECT_NE(next, nullptr) << k;
    EXPECT_EQ(std::dynamic_pointer_cast<ServersScene>(next), nullptr) << k;
    EXPECT_TRUE(s->Stopped()) << k;
  }

  auto s = List();
  ASSERT_FALSE(Load(*s));
  Cmd open = key(*s, "enter");
  // Enter only sets the status and returns a command. The switch comes in two steps: the command
  // builds the screen, and its result, given back to Update, makes the list hand over.
  EXPECT_EQ(s->Status(), "Opening 'Local'…");
  // While the screen is built off the loop the list still answers keys, and a second Enter
  // opens no second screen.
  EXPECT_FALSE(key(*s, "enter"));
  EXPECT_FALSE(s->Stopped());
  EXPECT_NE(SwitchedTo<ServerScene>(s->Update(Yield(open))), nullptr);
  EXPECT_TRUE(s->Stopped());
  EXPECT_NE(procs_->Get(3), nullptr);  // the screen registered the server

  // The same key on the same server now leads to the web redirect, as the stored preference is
  // read when the server is opened.
  fakes_.prefs->Put("ui_pref", "web");
  s = List();
  ASSERT_FALSE(Load(*s));
  EXPECT_NE(SwitchedTo<WebRedirectScene>(s->Update(Yield(key(*s, "enter")))), nullptr);

  // How servers open cannot be read (another program holds the store): no guess, the list
  // stays and says so, and opens once the store answers.
  fakes_.prefs->SetFailing(true);
  s = List();
  ASSERT_FALSE(Load(*s));
  EXPECT_FALSE(s->Update(Yield(key(*s, "enter"))));
  EXPECT_FALSE(s->Stopped());
  EXPECT_EQ(s->Status(),
            "Could not read your preferences: prefs.json is locked by another program");
  fakes_.prefs->SetFailing(false);
  // Another key meanwhile answers instead of the open, which then shows nothing.
  open = key(*s, "enter");
  (void)key(*s, "j");
  // Moving the selection cleared the "Opening" line and gave up the pending open, so the result
  // that arrives late below changes nothing.
  EXPECT_EQ(s->Status(), "");
  EXPECT_FALSE(s->Update(Yield(open)));
  EXPECT_FALSE(s->Stopped());
  (void)key(*s, "k");
  EXPECT_NE(SwitchedTo<WebRedirectScene>(s->Update(Yield(key(*s, "enter")))), nullptr);

  // Not of this PC: the list stays and says why.
  s = List();
  ASSERT_FALSE(Load(*s));
  (void)key(*s, "j");
  EXPECT_FALSE(key(*s, "enter"));
  EXPECT_FALSE(s->Stopped());
  EXPECT_EQ(s->Status(),
            "This server is on another device or its local files are missing. Press d to delete "
            "its account entry.");

  // Quitting is a message for the program and not a hand-over: the list is not stopped by it and
  // can still sign out in the next step.
  EXPECT_TRUE(Yield(key(*s, "q")).Is<QuitMsg>());
  EXPECT_FALSE(s->Stopped());
  EXPECT_NE(SwitchedTo<LoginScene>(key(*s, "l")), nullptr);
  EXPECT_EQ(svc_->client->Token(), "");
}

// Signing out while another program holds the session file: the list says it waits and
// signs out once the file is free. Signed out on screen only, the account would be back at the
// next start, and the daemon would keep it.
TEST_F(ServersTest, SignOutWaitsForTheSessionAnotherProgramHolds) {
  // The short lock timeout makes an attempt on the held file give up after 50 ms, so the test does
  // not sit through a longer wait.
  auto store = std::make_shared<session::Store>(session::Store::Options{.lock_timeout = 50ms});
  ASSERT_TRUE(store->Save({.email = kServersEmail, .token = token_, .device_id = "device-1"}));
  svc_ = fakes_.Make(testing::TestClient(kServersEmail, token_, api_.URL(), store));
  auto s = List();
  ASSERT_FALSE(Load(*s));
  auto dir = session::Dir();
  ASSERT_TRUE(dir);
  // The test takes the session file's lock itself and so plays the other program.
  auto held = platform::FileLock::Acquire(*dir + "/session.json.lock");
  ASSERT_TRUE(held);

  Msg m = Yield(key(*s, "l"));
  ASSERT_TRUE(m.Is<SignOutHeldMsg>());
  EXPECT_TRUE(s->Update(m));  // the retry's timer
  EXPECT_TRUE(s->Status().starts_with("Waiting for your session, which another program holds: "))
      << s->Status();
  EXPECT_TRUE(s->StatusErr());
  // The retry message is sent by hand instead of waiting for the timer. While the lock is held,
  // the attempt ends as the first one did.
  EXPECT_TRUE(Yield(s->Update(SignOutRetryMsg{s.get()})).Is<SignOutHeldMsg>());
  // Another list's retry is not this one's.
  EXPECT_FALSE(s->Update(SignOutRetryMsg{nullptr}));

  held->Release();
  EXPECT_NE(SwitchedTo<LoginScene>(s->Update(SignOutRetryMsg{s.get()})), nullptr);
  auto stored = store->Load();
  ASSERT_TRUE(stored);
  // The email and token are gone from the stored session, but the device id stays, so this PC
  // keeps its identity for the next sign-in.
  EXPECT_EQ(*stored, (session::State{.device_id = "device-1"}));
}

TEST_F(ServersTest, BadgesAndPowerResults) {
  Account([](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}, {"discord_username", "ana#1"}};
    a.farwire_status = {{"connected", true}, {"farwire_email", "ana@farwire"}};
  });
  // A window of 140 columns leaves room for the actions and both badges on one line.
  auto s = List(140, 40);
  ASSERT_FALSE(Load(*s));
  EXPECT_NE(Plain(s->View()).find("d delete selected · ✱ farwire connected · ◆ discord connected "
                                  "(ana#1)"),
            std::string::npos)
      << Plain(s->View());

  // A later failed status keeps the badge.
  api_.FailNext("GET /api/v1/farwire/status", 1, 500, "{}");
  ASSERT_FALSE(Apply(*s, key(*s, "r")));
  EXPECT_NE(Plain(s->View()).find("✱ farwire connected"), std::string::npos);
  // A failed Farwire status request alone is not reported in the status line; the badge just keeps
  // its last known state.
  EXPECT_EQ(s->Status(), "");

  (void)s->Update(LocalActionResultMsg{.server_id = 3, .action = "stop", .err = Error("boom")});
  // The results are made by hand for server 3, which this account does not have: the list reports
  // them without looking for a row.
  EXPECT_EQ(s->Status(), "stop failed: boom");
  EXPECT_TRUE(s->StatusErr());
  (void)s->Update(LocalActionResultMsg{.server_id = 3, .action = "start"});
  EXPECT_EQ(s->Status(), "start complete.");
  EXPECT_FALSE(s->StatusErr());
}

TEST_F(ServersTest, ServiceTunnelsStartOncePerListAndNotInClientMode) {
  Account([](kv::testing::FakeAccount& a) {
    a.farwire_status = {{"connected", true}};
    a.service_tunnels = base::Json::array({{{"id", 1},
                                            {"tunnel_id", "tun-w"},
                                            {"type", "webpanel"},
                                            {"connection_address", "eu1.example:41000"},
                                            {"control_host", "node"},
                                            {"status", "active"}}});
  });
  // Counts anew at each call, since the starts happen on background tasks after the load has
  // returned.
  auto starts = [&] { return factory_->Starts().size(); };
  auto s = List();
  ASSERT_FALSE(Load(*s));
  EXPECT_TRUE(s->AutoStartedServiceTunnels());
  ASSERT_TRUE(WaitUntil([&] { return starts() == 1 && fakes_.tasks->Running() == 0; }));
  // The account's record names no local port for this tunnel, and the request still carries 8090.
  EXPECT_EQ(factory_->Starts()[0].request.local_port, 8090);
  ASSERT_FALSE(Apply(*s, key(*s, "r")));
  // Waits for the background tasks to finish, so that a second start set off by the refresh would
  // have been counted by now.
  ASSERT_TRUE(WaitUntil([&] { return fakes_.tasks->Running() == 0; }));
  EXPECT_EQ(starts(), 1u);

  // A new list starts them again, and the connector is replaced, not added.
  auto again = List();
  ASSERT_FALSE(Load(*again));
  ASSERT_TRUE(WaitUntil([&] { return starts() == 2 && fakes_.tasks->Running() == 0; }));
  // The first start's connector was stopped once when the second list started the tunnel again,
  // and the new one is still up, so just one is running.
  EXPECT_EQ(factory_->Starts()[0].connectors[0]->Stops(), 1);
  EXPECT_EQ(factory_->Starts()[1].connectors[0]->Stops(), 0);

  procs_->SetExternallyOwned(true);
  auto client_mode = List();
  ASSERT_FALSE(Load(*client_mode));
  ASSERT_TRUE(WaitUntil([&] { return fakes_.tasks->Running() == 0; }));
  EXPECT_EQ(starts(), 2u);
  // Taken back before the last case, so that the unlinked account is the sole reason there for
  // nothing to start.
  procs_->SetExternallyOwned(false);

  // Without a linked Farwire account nothing starts.
  Account([](kv::testing::FakeAccount& a) { a.farwire_status = {{"connected", false}}; });
  auto unlinked = List();
  ASSERT_FALSE(Load(*unlinked));
  EXPECT_FALSE(unlinked->AutoStartedServiceTunnels());
}

TEST_F(ServersTest, AServiceTunnelTowardAnotherPortIsLeftOffAndTheListSaysSo) {
  // The account's record points the database tunnel at port 22 of this PC, which is not the
  // MySQL port set here: nothing of this PC is published there.
  Account([](kv::testing::FakeAccount& a) {
    a.farwire_status = {{"connected", true}};
    a.service_tunnels = base::Json::array({{{"id", 2},
                                            {"tunnel_id", "tun-m"},
                                            {"type", "mysql_server"},
                                            {"local_port", 22},
                                            {"connection_address", "eu1.example:41001"},
                                            {"control_host", "node"},
                                            {"status", "active"}}});
  });
  auto s = List();
  ASSERT_FALSE(Load(*s));
  // The refusal happens on a background task too. After it ends, a preview tick is sent before the
  // status is read.
  ASSERT_TRUE(WaitUntil([&] { return fakes_.tasks->Running() == 0; }));
  EXPECT_TRUE(factory_->Starts().empty());
  (void)tickNow(*s, PreviewTickMsg{s.get()});
  EXPECT_EQ(s->Status(),
            "The mysql_server tunnel was not started: it forwards to port 22, which is not this "
            "PC's mysql_server port. Recreate it in global settings.");
  EXPECT_TRUE(s->StatusErr());
}

TEST_F(ServersTest, TheBannerNamesTheRunningWebPanel) {
  auto s = List();
  ASSERT_FALSE(Load(*s));
  EXPECT_EQ(Plain(s->View()).find("Web panel running at"), std::string::npos);

  host::Host host(nullptr, nullptr);
  webpanel::Service service(host, 0);
  cli::TerminalPanel panel(service, host);
  // Port 0 lets the system pick a free port, so the test does not collide with a panel already
  // running on this PC.
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(service.StartWithListener(std::move(*l)));
  fakes_.panel = panel;
  // The services made for the first list were built without this panel, so List has to make new
  // ones.
  svc_ = nullptr;
  s = List();
  ASSERT_FALSE(Load(*s));
  std::string view = Plain(s->View());
  EXPECT_NE(view.find("Web panel running at " + panel.LocalURL()), std::string::npos) << view;
  // A panel reached through the local address alone shows no bracketed second address.
  EXPECT_EQ(view.find(panel.LocalURL() + " ("), std::string::npos);

  // A public or tunnel address follows in brackets, without its scheme; the link stands out.
  ServersLoadedMsg remote;
  remote.servers = api::ServersResp{};
  remote.servers->success = true;
  (void)s->Update(remote);
  (void)s->Update(LocalStateMsg{.panel_running = true,
                                .local_url = "http://192.168.1.20:8090",
                                .base_url = "https://demo.farwire.example"});
  const std::string frame = s->View();
  const auto lines = Lines(Plain(frame));
  const std::string want = "Web panel running at http://192.168.1.20:8090 (demo.farwire.example)";
  int row = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(want) != std::string::npos) row = static_cast<int>(i);
  }
  ASSERT_GE(row, 0) << Plain(frame);
  // The column is the display width of the text before the link, not its length in bytes, because
  // characters outside ASCII take more bytes than cells.
  const int col = Width(
      lines[static_cast<size_t>(row)].substr(0, lines[static_cast<size_t>(row)].find("http")));
  auto cells = testing::Cells(frame);
  EXPECT_EQ(cells.At(col, row).fg, Hex("#60A5FA"));
  EXPECT_TRUE(cells.At(col, row).underline);
  // Two cells to the left is the "t" of "at", past the space: the underline belongs to the link
  // alone.
  EXPECT_FALSE(cells.At(col - 2, row).underline);
  // The panel, its service and the host are locals, while fakes_ belongs to the fixture and
  // outlives them. So the scene and services go first, then the fixture's panel is replaced, and
  // only then does the service stop.
  s.reset();
  svc_ = nullptr;
  fakes_.panel = std::make_shared<NoWebPanel>();
  service.Stop();
}

// --- The server screen ---

TEST_F(ServersTest, ServerScreenStartsAndStopsAndShowsTheConsole) {
  const std::string dir = Folder("screen");
  svc_ = fakes_.Make(testing::TestClient(kServersEmail, token_, api_.URL()));
  api::Server server{.id = 4, .name = "Screen", .game_slug = "minecraft_bedrock", .path = dir};
  auto s = newServerScene(svc_, NewStyles(), 100, 30, server);
  // Building the screen is enough to register the server with the manager; nothing has been
  // started yet.
  ASSERT_NE(procs_->Get(4), nullptr);
  (void)tickNow(*s, ServerTickMsg{s.get()});
  EXPECT_NE(Plain(s->View()).find("Kestrova  /  Servers / Screen"), std::string::npos);
  EXPECT_NE(Plain(s->View()).find("○ stopped"), std::string::npos);

  Cmd start = key(*s, "s");
  ASSERT_TRUE(start);
  // The action under way is noted as soon as the key is handled; the start itself happens when the
  // command runs below.
  EXPECT_EQ(s->State().power, "start");
  Msg done = Yield(start);
  ASSERT_TRUE(done.Is<LocalActionResultMsg>());
  EXPECT_FALSE(done.As<LocalActionResultMsg>()->err.has_value());
  (void)s->Update(done);
  EXPECT_EQ(s->State().status, "start complete.");
  // The process prints in its own time and the screen picks it up on a tick, so each poll sends a
  // tick before it looks at the view.
  ASSERT_TRUE(WaitUntil([&] {
    (void)tickNow(*s, ServerTickMsg{s.get()});
    return Plain(s->View()).find("fake game server ready") != std::string::npos;
  }));
  EXPECT_NE(Plain(s->View()).find("● running"), std::string::npos);

  // What the server prints is shown as text: it cannot clear the screen, set the title or
  // colour the pane.
  procs_->Get(4)->emit(
      "\x1b[2J\x1b]0;pwned\a\x1b[31mred \x1b[1mline\x1b[0m\x1b"
      "c");
  // The words are parted by a colour sequence in the output; finding "red line" unbroken shows
  // that the sequence was taken out and the text around it kept.
  ASSERT_TRUE(WaitUntil([&] {
    (void)tickNow(*s, ServerTickMsg{s.get()});
    return Plain(s->View()).find("red line") != std::string::npos;
  }));
  const std::string raw = s->View();
  // The last entry is split because "c" is a hex digit and would otherwise be read as part of the
  // escape before it.
  for (const char* bad : {"\x1b[2J", "\x1b]", "pwned", "\x1b[31m", "\x1b[1m",
                          "\x1b"
                          "c"}) {
    EXPECT_EQ(raw.find(bad), std::string::npos) << bad;
  }

  (void)s->Update(Yield(key(*s, "x")));
  EXPECT_EQ(s->State().status, "stop complete.");
  // The status line reports the result of the stop; the end of the process is checked separately,
  // and may take a moment to be noticed.
  ASSERT_TRUE(WaitUntil([&] { return !procs_->Get(4)->IsRunning(); }));

  // Another server's result is not this screen's.
  (void)s->Update(LocalActionResultMsg{.server_id = 99, .action = "kill", .err = Error("x")});
  // The screen shows server 4, so a result with id 99 leaves its status as it was.
  EXPECT_EQ(s->State().status, "stop complete.");

  EXPECT_TRUE(tickNow(*s, ServerTickMsg{s.get()}));
  EXPECT_NE(SwitchedTo<ServersScene>(key(*s, "esc")), nullptr);
  // After Esc handed over to the list, the screen answers its own tick with no command, so its
  // timer ends as the list's does.
  EXPECT_FALSE(s->Update(ServerTickMsg{s.get()}));
}

}  // namespace
}  // namespace kv::tui
