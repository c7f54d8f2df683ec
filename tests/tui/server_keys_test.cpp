// The server screen's keys and prompts: sections and their order for a game server and a bot,
// the key table by game, section and key, and every prompt's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "local/server_settings.h"
#include "local/startscript.h"
#include "platform/affinity.h"
#include "server_fixture.h"
#include "tui/servers.h"

namespace kv::tui {
namespace {

using testing::Yield;

// Adds nothing to the shared fixture. Key returns the screen's command without running it, so a
// test that discards the result checks just what the key changes at once; Drain runs the work and
// feeds the answers back.
class ServerKeysTest : public testing::ServerScreenTest {};

TEST_F(ServerKeysTest, SectionsWrapAndABotHasNoFilesOrPlugins) {
  struct Case {
    const char* slug;
    std::vector<std::string> keys;
    // The section expected after the last key of the list, not after each one.
    int section;
  };
  // A game server steps through its sections in digit order, and Tab on 8 wraps to Console. The
  // bot steps over 2 and 3: Tab from Console lands on Schedules, and Shift+Tab from 4 goes
  // straight back to Console. After 5, the ignored 3 leaves it on Users. 9 and 0 name no section,
  // so Console stays.
  const std::vector<Case> cases = {
      {"minecraft", {"tab"}, kSectionFiles},
      {"minecraft", {"8", "tab"}, kSectionConsole},
      {"minecraft", {"shift+tab"}, kSectionSettings},
      {"minecraft", {"right", "right", "left"}, kSectionFiles},
      {"minecraft", {"3"}, kSectionPlugins},
      {"discordbot", {"tab"}, kSectionSchedules},
      {"discordbot", {"4", "shift+tab"}, kSectionConsole},
      {"discordbot", {"left"}, kSectionSettings},
      {"discordbot", {"2"}, kSectionConsole},
      {"discordbot", {"5", "3"}, kSectionUsers},
      {"minecraft", {"9"}, kSectionConsole},
      {"minecraft", {"0"}, kSectionConsole},
  };
  for (const auto& c : cases) {
    // A new screen per case, so no section carries over from the previous one.
    auto s = Screen(Game(7, c.slug));
    std::string trail;
    for (const auto& k : c.keys) {
      (void)Key(*s, k);
      trail += k + " ";
    }
    EXPECT_EQ(s->State().section, c.section) << c.slug << ": " << trail;
  }

  // A bot's 2 and 3 change nothing at all, not even the status line.
  auto bot = Screen(Game(9, "discordbot"));
  (void)bot->Update(ServerNoteMsg{.server_id = 9, .text = "kept"});
  // An empty command converts to false: the key started no work.
  EXPECT_FALSE(Key(*bot, "2"));
  EXPECT_FALSE(Key(*bot, "3"));
  EXPECT_EQ(Status(*bot).first, "kept");
}

TEST_F(ServerKeysTest, ADigitReloadsItsSectionAndResetsTheSelection) {
  auto s = Screen(Game(7, "minecraft"));
  (void)Key(*s, "6");
  // The load that key 6 returned was dropped, so this hand-built answer is what fills the section.
  // Its server_id has to be the screen's own, 7.
  api::WebhooksResp hooks;
  hooks.success = true;
  hooks.webhooks = {api::Webhook{.name = "a"}, api::Webhook{.name = "b"},
                    api::Webhook{.name = "c"}};
  (void)s->Update(ServerDataMsg{.server_id = 7, .kind = "webhooks", .webhooks = hooks});
  // Five presses on three rows: the index goes 0, 1, 2 and then stays at 2.
  for (int i = 0; i < 5; ++i) (void)Key(*s, "down");
  EXPECT_EQ(s->State().item_index, 2);  // never past the last row
  (void)Key(*s, "k");
  EXPECT_EQ(s->State().item_index, 1);
  // Pressing the digit of the section already shown is not a no-op: it returns a new load.
  Cmd reload = Key(*s, "6");
  // The selection is back at 0 before the load has answered, since the command has not run yet.
  EXPECT_EQ(s->State().item_index, 0);
  ASSERT_TRUE(reload);
  // Yield gets the command alone, not the screen, so the message is examined here and never
  // applied.
  Msg m = Yield(reload);  // the fake account API answers the webhook list
  ASSERT_TRUE(m.Is<ServerDataMsg>());
  EXPECT_EQ(m.As<ServerDataMsg>()->kind, "webhooks");
  // Console loads nothing; Files reads its folder; Settings reads the server's own files, and
  // asks for no release of a server that is not Bedrock.
  EXPECT_FALSE(Key(*s, "1"));
  Msg files = Yield(Key(*s, "2"));
  ASSERT_TRUE(files.Is<ServerFilesMsg>());
  auto settings = testing::Flatten(Key(*s, "8"));
  // Flatten splits a batch into its single commands, so a size of 1 shows that one load was asked
  // for and no second lookup came with it.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_TRUE(settings[0].Waits());
}

// What one key does in one section of one kind of server.
struct KeyCase {
  const char* slug;
  // Zero-based; the test presses section + 1, so kSectionSettings is reached with 8.
  int section;
  std::string key;
  std::string mode;    // the prompt it opens ("" none)
  std::string status;  // the status line after it ("" unchanged)
  bool command;        // whether it returns work
};

// Each row opens its own screen, goes to the section by digit, sets a known status line and then
// presses the key. The returned command is checked for existence but not run, so a row shows the
// immediate effect: no server is stopped and no browser opened.
TEST_F(ServerKeysTest, TheKeyTable) {
  const std::vector<KeyCase> cases = {
      {"minecraft", kSectionConsole, "m", "consolecmd", "", true},
      {"minecraft", kSectionFiles, "m", "", "", false},
      {"minecraft", kSectionSettings, "n", "rename", "", true},
      {"minecraft", kSectionSettings, "N", "", "", false},  // not Bedrock
      {"minecraft", kSectionConsole, "n", "", "", false},
      {"minecraft", kSectionSettings, "p", "port", "", true},
      {"minecraft", kSectionSettings, "P", "path", "", true},
      {"minecraft", kSectionConsole, "P", "", "", false},
      {"minecraft", kSectionSettings, "u", "updateserver", "", true},
      {"minecraft", kSectionSettings, "X", "deleteserver", "", true},
      {"minecraft", kSectionConsole, "X", "", "", false},
      {"minecraft", kSectionSettings, "b", "", "", false},
      {"minecraft", kSectionSettings, "+", "", "", false},  // no tunnel
      {"minecraft", kSectionSettings, "e", "", "", false},
      {"minecraft", kSectionConsole, "x", "", "stop requested...", true},
      {"minecraft", kSectionSettings, "x", "", "stop requested...", true},
      {"minecraft", kSectionUsers, "ctrl+r", "", "restart requested...", true},
      {"minecraft", kSectionBackups, "ctrl+k", "", "kill requested...", true},
      {"minecraft", kSectionSchedules, "r", "", "Refreshing Schedules...", true},
      {"minecraft", kSectionConsole, "r", "", "Refreshing Console...", false},
      {"minecraft", kSectionConsole, "w", "", "", true},
      {"minecraft", kSectionConsole, "Q", "", "", false},
      {"discordbot", kSectionSettings, "p", "", "Discord bots don't use a port.", false},
      {"discordbot", kSectionSettings, "b", "bottoken", "", true},
      {"discordbot", kSectionSettings, "n", "rename", "", true},
      {"discordbot", kSectionSettings, "u", "", "", false},
      {"discordbot", kSectionSettings, "C", "", "", false},
      {"discordbot", kSectionSettings, "m", "", "", false},
      {"discordbot", kSectionSettings, "X", "deleteserver", "", true},
      {"vanilla", kSectionPlugins, "a", "",
       "Plugins are not available for this game type in the CLI yet.", false},
      {"rust", kSectionPlugins, "a", "pluginsearch", "", true},
      {"rust", kSectionConsole, "a", "", "", false},
  };
  for (const auto& c : cases) {
    // Set before the screen exists, because the fake extensions object is shared by the test's
    // screens. Of the slugs in the table, vanilla alone has no catalogue.
    ext_->catalogue_supported = std::string(c.slug) != "vanilla";
    auto s = Screen(Game(7, c.slug));
    (void)Key(*s, std::to_string(c.section + 1));
    (void)s->Update(ServerNoteMsg{.server_id = 7, .text = "before"});
    // Held until the end of the iteration and then destroyed unrun. The power rows depend on that:
    // they all use server 7, and a power command still alive would have the next row's x, ctrl+r
    // or ctrl+k refused.
    Cmd cmd = Key(*s, c.key);
    const std::string where =
        std::string(c.slug) + " section " + std::to_string(c.section) + " key " + c.key;
    EXPECT_EQ(s->State().input_mode, c.mode) << where;
    // Three outcomes from two fields. A row with a status expects that text ("x" gives "stop
    // requested..."). A row with neither status nor mode expects the line untouched, so "N" on a
    // non-Bedrock server leaves "before". A row that just opens a prompt, such as "n", expects the
    // line cleared.
    const std::string want = !c.status.empty() ? c.status : c.mode.empty() ? "before" : "";
    EXPECT_EQ(Status(*s).first, want) << where;
    EXPECT_EQ(static_cast<bool>(cmd), c.command) << where;
  }
}

TEST_F(ServerKeysTest, LeavingReturnsToTheListAndTheWebPanelOpensThisServersPage) {
  for (const char* k : {"esc", "q"}) {
    auto s = Screen(Game(7, "minecraft"));
    (void)s->Init();
    // Leaving is itself a command: the key marks the screen stopped, and the message the command
    // yields carries the scene to show next.
    Msg m = Yield(Key(*s, k));
    ASSERT_TRUE(m.Is<SceneSwitchMsg>()) << k;
    // The message holds the next scene by its base type, so the cast gives null unless it really
    // is the server list.
    EXPECT_NE(std::dynamic_pointer_cast<ServersScene>(m.As<SceneSwitchMsg>()->next), nullptr);
    EXPECT_TRUE(s->State().stopped);
    EXPECT_FALSE(Key(*s, "s")) << "no keys once left";
  }
  // The screens above have stopped and take no more keys, so the web panel needs a new one.
  auto s = Screen(Game(7, "minecraft"));
  (void)Drain(*s, Key(*s, "w"));
  // Exactly one address was opened, so leaving the two earlier screens opened none.
  ASSERT_EQ(fakes_.opened.size(), 1u);
  EXPECT_EQ(fakes_.opened[0], "http://192.168.1.20:8090/server/7");
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("Opened the web panel in your browser."), false));
}

TEST_F(ServerKeysTest, PluginsNeedACatalogue) {
  struct Case {
    const char* slug;
    bool supported;
    std::string status;
    std::string mode;
  };
  // With no catalogue, the slug picks the refusal: minecraft is told which server types support
  // plugins, while cs2 gets the general sentence. Either way no prompt opens.
  const std::vector<Case> cases = {
      {"minecraft", false,
       "Plugins/mods require Paper, Forge, NeoForge or Fabric. Vanilla Minecraft does not support "
       "this catalogue.",
       ""},
      {"cs2", false, "Plugins are not available for this game type in the CLI yet.", ""},
      {"rust", true, "", "pluginsearch"},
  };
  for (const auto& c : cases) {
    ext_->catalogue_supported = c.supported;
    auto s = Screen(Game(7, c.slug));
    (void)Key(*s, "3");
    (void)Key(*s, "a");
    EXPECT_EQ(Status(*s).first, c.status) << c.slug;
    EXPECT_EQ(s->State().input_mode, c.mode) << c.slug;
  }

  // A search: busy while it runs, its results browsed, Backspace back to the installed list.
  ext_->catalogue_supported = true;
  // What the fake answers to the next search; two hits leave room to move the selection by one.
  ext_->search_result = std::vector<CatalogueHit>{{.name = "Oxide"}, {.name = "Kits"}};
  auto s = Screen(Game(7, "rust"));
  (void)Key(*s, "3");
  (void)Key(*s, "a");
  Type(*s, "kits");
  // Kept unrun so that the busy state can be seen before the results arrive.
  Cmd search = Key(*s, "enter");
  EXPECT_EQ(s->State().busy, "searching plugins");
  EXPECT_EQ(s->State().plugin_query, "kits");
  (void)Drain(*s, search);
  // The fake records the query, "#" and the limit, so this also fixes the limit the screen asks
  // for at 30.
  EXPECT_EQ(ext_->searches, (std::vector<std::string>{"kits#30"}));
  EXPECT_EQ(s->State().busy, "");
  EXPECT_EQ(s->State().input_mode, "");
  EXPECT_TRUE(s->State().plugin_browsing);
  (void)Key(*s, "j");
  EXPECT_EQ(s->State().item_index, 1);
  (void)Key(*s, "backspace");
  EXPECT_FALSE(s->State().plugin_browsing);
  EXPECT_EQ(s->State().item_index, 0);
  // The next search starts from the last text.
  (void)Key(*s, "a");
  EXPECT_EQ(s->State().input.Value(), "kits");
}

// The fake counts the toggles and then passes them to the default extensions, so the setting is
// really written to the folder and can be read back from disk.
TEST_F(ServerKeysTest, NetherNetToggleOnAStoppedBedrockServerOfItsOwner) {
  const std::string dir = Folder("bedrock");
  auto s = Screen(Game(7, "minecraft_bedrock", dir));
  (void)Key(*s, "8");
  (void)Drain(*s, Key(*s, "N"));
  EXPECT_EQ(
      Status(*s),
      std::make_pair(std::string("NetherNet mode saved. Restart the server to apply."), false));
  // A new folder has no stored setting, and its first toggle stores false; the second one below
  // stores true.
  EXPECT_EQ(local::LoadServerConfig(dir).NetherNetSinglePort, std::optional<bool>(false));
  (void)Drain(*s, Key(*s, "N"));
  EXPECT_EQ(local::LoadServerConfig(dir).NetherNetSinglePort, std::optional<bool>(true));

  // Running: refused without touching the file.
  (void)s->Update(ServerLiveMsg{.owner = s.get(), .live = {.running = true}});
  // No process runs here: the live message alone tells the screen that the server is up, and that
  // is enough for the refusal.
  EXPECT_FALSE(Key(*s, "N"));
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("Stop the server before editing start arguments."), true));
  // Still the two toggles from before, so the refusal came before the extension was called.
  EXPECT_EQ(ext_->toggles, 2);

  // Shared with the user in another role: nothing.
  auto shared = Game(8, "minecraft_bedrock", dir);
  // This screen has its own id and was never told that the server runs, so the role is the one
  // thing that can hold the key back.
  shared.role = "admin";
  auto t = Screen(shared);
  (void)Key(*t, "8");
  EXPECT_FALSE(Key(*t, "N"));
  EXPECT_EQ(ext_->toggles, 2);
}

// --- Prompts ---

TEST_F(ServerKeysTest, ParseExtraPort) {
  struct Case {
    const char* text;
    int port;
    const char* protocol;
    const char* label;
    // Null means the text must parse; otherwise this is the exact message, and the port, protocol
    // and label of the case are not looked at.
    const char* err;
  };
  // The second word is taken as the protocol if it is tcp, udp or both in any case; otherwise the
  // protocol is tcp and the word begins the label, as in "25565 voice chat". Runs of blanks and
  // tabs count as one separator, so the label of "  8080\tudp   web   ui " is "web ui".
  const std::vector<Case> cases = {
      {"25565", 25565, "tcp", "", nullptr},
      {"25565 UDP", 25565, "udp", "", nullptr},
      {"25565 both Voice chat", 25565, "both", "Voice chat", nullptr},
      {"25565 voice chat", 25565, "tcp", "voice chat", nullptr},
      {"  8080\tudp   web   ui ", 8080, "udp", "web ui", nullptr},
      {"0 udp", 0, "", "", "local port must be between 1 and 65535"},
      {"65536", 0, "", "", "local port must be between 1 and 65535"},
      {"80x", 0, "", "", "local port must be between 1 and 65535"},
      {"   ", 0, "", "", "syntax: localPort [tcp|udp|both] [label]"},
  };
  for (const auto& c : cases) {
    auto r = parseExtraPort(c.text);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().What(), c.err) << c.text;
      // A failed result holds no value, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->local_port, c.port) << c.text;
    EXPECT_EQ(r->protocol, c.protocol) << c.text;
    EXPECT_EQ(r->label, c.label) << c.text;
  }
  // Blanks around the word and its case do not matter, but the word must match whole: "t" and
  // "yess" give 0. Anything unrecognised is a plain no, not an error.
  for (const char* yes : {"1", "true", " YES ", "y", "Y"}) EXPECT_EQ(parseBinary(yes), 1) << yes;
  for (const char* no : {"0", "no", "", "yess", "t"}) EXPECT_EQ(parseBinary(no), 0) << no;
}

// One prompt: the text typed, then Enter.
struct PromptCase {
  const char* name;
  const char* slug;
  std::vector<std::string> open;  // keys that open it
  std::string text;
  std::string status;
  // Whether the status line is marked as an error. A declined confirmation is not one.
  bool err;
  bool open_after;  // the prompt is still open once the outcome is known
};

TEST_F(ServerKeysTest, PromptChecks) {
  const std::string dir = Folder("checks");
  // Something that exists but is not a directory, to show that the path prompt refuses it as well.
  kv::testing::WriteAll(dir + "/a-file", "x");
  // The upper limit comes from the machine running the test. With 8 processors the message ends in
  // "and 8." and the refused value is 9.
  const int cpus = platform::LogicalProcessorCount();
  const std::string cores_range =
      "Enter a number between 0 (all cores) and " + std::to_string(cpus) + ".";
  // The cases share one folder, so their order matters: "cores one" follows "cores all" and leaves
  // 1 stored, which the check after the loop expects to find in the prompt. The cores prompts and
  // the declined confirmations stay open without an error, while a saved port, name, path or token
  // closes its prompt.
  const std::vector<PromptCase> cases = {
      {"empty", "minecraft", {"1", "m"}, "   ", "Value is required.", true, true},
      {"port 0", "minecraft", {"8", "p"}, "0", "Port must be between 1 and 65535.", true, true},
      {"port 65536",
       "minecraft",
       {"8", "p"},
       "65536",
       "Port must be between 1 and 65535.",
       true,
       true},
      {"port letters",
       "minecraft",
       {"8", "p"},
       "25565a",
       "Port must be between 1 and 65535.",
       true,
       true},
      {"port trimmed", "minecraft", {"8", "p"}, " 25566 ", "Port saved.", false, false},
      {"rename", "minecraft", {"8", "n"}, "Creative", "Name saved.", false, false},
      {"path missing",
       "minecraft",
       {"8", "P"},
       dir + "/nope",
       "Path does not exist on this machine.",
       true,
       true},
      {"path a file",
       "minecraft",
       {"8", "P"},
       dir + "/a-file",
       "Path does not exist on this machine.",
       true,
       true},
      {"path", "minecraft", {"8", "P"}, dir, "Path saved.", false, false},
      {"cores -1", "minecraft", {"8", "C"}, "-1", cores_range, true, true},
      {"cores one too many",
       "minecraft",
       {"8", "C"},
       std::to_string(cpus + 1),
       cores_range,
       true,
       true},
      {"cores all",
       "minecraft",
       {"8", "C"},
       "0",
       "CPU cores: all. Applies on the next server start.",
       false,
       true},
      {"cores one",
       "minecraft",
       {"8", "C"},
       "1",
       "CPU cores: 1. Applies on the next server start.",
       false,
       true},
      {"delete declined", "minecraft", {"8", "X"}, "y", "Delete cancelled.", false, true},
      {"update declined", "minecraft", {"8", "u"}, "no", "Update cancelled.", false, true},
      {"bot token", "discordbot", {"8", "b"}, "tok.en", "Bot token updated.", false, false},
  };
  for (const auto& c : cases) {
    api::Server server = Game(7, c.slug, dir);
    // Saving a port, name or path goes through the account API, so the account must know the
    // server first.
    Register(server);
    auto s = Screen(server);
    // Draining each key applies the section's load before the next key is pressed.
    for (const auto& k : c.open) (void)Drain(*s, Key(*s, k));
    // Without an open prompt the paste and Enter below would test nothing about it, so the test
    // ends here.
    ASSERT_FALSE(s->State().input_mode.empty()) << c.name;
    (void)s->Update(KeyMsg{.key = "ctrl+u"});  // the initial text goes
    (void)s->Update(PasteMsg{.text = c.text});
    (void)Drain(*s, Key(*s, "enter"));
    EXPECT_EQ(Status(*s), std::make_pair(c.status, c.err)) << c.name;
    EXPECT_EQ(!s->State().input_mode.empty(), c.open_after) << c.name;
  }
  auto stored = api_.Account(testing::kServerEmail)->servers;
  EXPECT_EQ(stored[0].value("path", ""), dir);  // the last case that changed the account

  // The cores setting is stored, and 0 removes the limit.
  auto s = Screen(Game(7, "minecraft", dir));
  (void)Drain(*s, Key(*s, "8"));
  (void)Drain(*s, Key(*s, "C"));
  EXPECT_EQ(s->State().input.Value(), "1");  // the stored count
  (void)s->Update(KeyMsg{.key = "backspace"});
  (void)s->Update(KeyMsg{.key = "0", .text = true});
  (void)Drain(*s, Key(*s, "enter"));
  // Backspace took the 1 away and 0 was typed in its place; 0 is how "all cores" reads back from
  // the folder's settings.
  EXPECT_EQ(local::LoadServerConfig(dir).CPUCores, 0);
  EXPECT_EQ(ext_->tokens, (std::vector<std::string>{"tok.en"}));
}

TEST_F(ServerKeysTest, ConfirmationsAcceptYesInAnyCaseOnly) {
  for (const char* yes : {"yes", "YES", "Yes"}) {
    auto s = Screen(Game(7, "minecraft"));
    (void)Key(*s, "8");
    (void)Key(*s, "u");
    Type(*s, yes);
    // Never run, so nothing is updated; the checks below see what Enter alone does.
    Cmd update = Key(*s, "enter");
    EXPECT_NE(Status(*s).first, "Update cancelled.") << yes;
    EXPECT_EQ(s->State().busy, "updating") << yes;
    EXPECT_TRUE(update.Waits()) << yes;
    // The update prompt closes as soon as it is confirmed, unlike the deletion prompt below, which
    // is still open after a failure.
    EXPECT_EQ(s->State().input_mode, "") << yes;
  }
  // Yes to the deletion starts it; the fake account refuses an unknown server, so it stays.
  auto s = Screen(Game(7, "minecraft", Folder("keep")));
  (void)Key(*s, "8");
  (void)Key(*s, "X");
  Type(*s, "Yes");
  Cmd del = Key(*s, "enter");
  EXPECT_EQ(s->State().busy, "deleting");
  EXPECT_EQ(s->State().busy_label, "deleting server");
  (void)Drain(*s, del);
  EXPECT_EQ(s->State().busy, "");
  EXPECT_TRUE(Status(*s).second);
  // Just the prefix is compared, because the rest is the reason for the failure.
  EXPECT_TRUE(Status(*s).first.starts_with("The server was not deleted: ")) << Status(*s).first;
  EXPECT_FALSE(s->State().stopped);
  EXPECT_EQ(s->State().input_mode, "deleteserver");  // still open after a failed deletion

  // Once the account has it, the deletion goes through and the list follows.
  api_.EnableServerDeletion();
  // Uses the screen's own copy of the server, so that the account's entry has the id the deletion
  // will ask for.
  Register(s->State().server);
  bool switched = false;
  // Enter alone is enough: the prompt is still open with "Yes" in it from the failed attempt. The
  // switch to another scene arrives among the drained messages and is the sign of success.
  for (const auto& m : Drain(*s, Key(*s, "enter"))) switched = switched || m.Is<SceneSwitchMsg>();
  EXPECT_TRUE(switched) << Status(*s).first;
  EXPECT_TRUE(s->State().stopped);
  EXPECT_TRUE(api_.Account(testing::kServerEmail)->servers.empty());
}

TEST_F(ServerKeysTest, MemoryNeedsAJavaStartScript) {
  // The start script written here runs the fake game server directly, so it has no java command to
  // change.
  const std::string dir = Folder("java");
  auto s = Screen(Game(7, "minecraft", dir));
  (void)Key(*s, "8");
  (void)Drain(*s, Key(*s, "m"));
  EXPECT_EQ(s->State().input_mode, "");
  EXPECT_EQ(
      Status(*s),
      std::make_pair(
          std::string("This server's start script has no Java command, so memory can't be set."),
          true));

  // The system's own start script: start.bat on Windows.
  const std::string script = dir + "/" + local::NativeStartScriptName();
  // Replaces the script in place. The prompt reads the file when m is pressed, so the same screen
  // now finds the -Xmx value.
  kv::testing::WriteAll(script, "java -Xmx2G -jar server.jar nogui\n");
  (void)Drain(*s, Key(*s, "m"));
  ASSERT_EQ(s->State().input_mode, "memory");
  // Taken from -Xmx2G in the script; the two backspaces below remove exactly these two characters.
  EXPECT_EQ(s->State().input.Value(), "2G");
  (void)s->Update(KeyMsg{.key = "backspace"});
  (void)s->Update(KeyMsg{.key = "backspace"});
  Type(*s, "4g");
  (void)Drain(*s, Key(*s, "enter"));
  // The typed "4g" is accepted and stored with a capital G.
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Memory set to 4G. Applies on the next server "
                                                   "start."),
                                       false));
  EXPECT_NE(kv::testing::ReadAll(script).find("-Xmx4G"), std::string::npos);
  // A bad size is the installer's message.
  (void)s->Update(PasteMsg{.text = "x"});
  (void)Drain(*s, Key(*s, "enter"));
  // The x was pasted without pressing m again: the memory prompt stays open after a successful
  // save.
  EXPECT_EQ(Status(*s), std::make_pair(std::string("memory must look like 4G or 2048M"), true));
}

TEST_F(ServerKeysTest, ExtraPortsNeedAnActiveTunnel) {
  auto s = Screen(Game(7, "minecraft"));
  (void)Key(*s, "8");
  (void)s->Update(ServerTunnelStatusMsg{.server_id = 7, .active = true, .addr = "node:41000"});
  // The tunnel is active but its extra ports have not been loaded, so there is nothing to choose
  // from and no prompt opens.
  EXPECT_FALSE(Key(*s, "-"));
  EXPECT_EQ(Status(*s).first, "No extra ports to remove. Press e to load them.");
  (void)Key(*s, "=");
  EXPECT_EQ(s->State().input_mode, "extraport_add");
  Type(*s, "0 udp");
  // Refused by the screen itself, with no command; the prompt stays open, which is why Esc is
  // needed next.
  EXPECT_FALSE(Key(*s, "enter"));
  EXPECT_EQ(Status(*s),
            std::make_pair(std::string("local port must be between 1 and 65535"), true));
  (void)Key(*s, "esc");
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Canceled."), false));

  (void)s->Update(ServerExtraPortsMsg{
      .server_id = 7, .state = {.ok = true, .ports = {{.id = "a"}, {.id = "b"}}, .limit = 5}});
  (void)Key(*s, "_");
  EXPECT_EQ(s->State().input_mode, "extraport_remove");
  // The range counts the two ports in the list, not the limit of 5.
  EXPECT_EQ(s->State().input.placeholder, "Remove which extra port? (1-2)");
  // One below the range, one above it, and a word that is no number.
  for (const char* bad : {"0", "3", "one"}) {
    (void)s->Update(PasteMsg{.text = bad});
    EXPECT_FALSE(Key(*s, "enter")) << bad;
    EXPECT_EQ(Status(*s), std::make_pair(std::string("Enter a number between 1 and 2."), true))
        << bad;
    // The refused text stays in the prompt, so without clearing it the next paste would be added
    // to it: "0" and then "3" would make "03".
    s->Update(KeyMsg{.key = "ctrl+u"});
  }
  (void)s->Update(PasteMsg{.text = "2"});
  EXPECT_TRUE(Key(*s, "enter"));
  // Set as soon as Enter is pressed; the removal command itself is not run here.
  EXPECT_EQ(Status(*s).first, "Removing extra port…");
}

TEST_F(ServerKeysTest, TheConsoleCommandReachesTheServer) {
  const std::string dir = Folder("echo");
  auto s = Screen(Game(7, "minecraft", dir));
  (void)Key(*s, "m");
  Type(*s, "say hi");
  (void)Drain(*s, Key(*s, "enter"));
  // Nothing runs yet: the runtime says so.
  EXPECT_TRUE(Status(*s).second) << Status(*s).first;
  EXPECT_TRUE(Status(*s).first.starts_with("command failed: ")) << Status(*s).first;
  // Unlike a failed deletion, a failed console command closes its prompt, so m has to open it
  // again below.
  EXPECT_EQ(s->State().input_mode, "");

  // Started through the manager rather than by a power key. The screen's control uses the same
  // manager, so the next command reaches this process, and TearDown kills it.
  ASSERT_TRUE(procs_->Get(7)->Start());
  (void)Key(*s, "m");
  Type(*s, "say hi");
  (void)Drain(*s, Key(*s, "enter"));
  EXPECT_EQ(Status(*s), std::make_pair(std::string("Command sent."), false));
  // The server prints in its own time, after the send has been reported, so the output is polled
  // for.
  ASSERT_TRUE(kv::testing::WaitUntil([&] {
    for (const auto& l : procs_->Get(7)->Tail(20)) {
      // rfind with position 0 tests just the start of the line. "> say hi" does not count; the
      // text has to appear on a line without that prefix.
      if (l.find("say hi") != std::string::npos && l.rfind("> ", 0) != 0) return true;
    }
    return false;
  }));
}

TEST_F(ServerKeysTest, OnePowerActionPerServerAtATime) {
  const std::string dir = Folder("power");
  auto s = Screen(Game(7, "minecraft", dir));
  // Held unrun, which keeps the start pending for all the checks up to the Drain below.
  Cmd start = Key(*s, "s");
  ASSERT_TRUE(start);
  EXPECT_EQ(s->State().power, "start");
  // Every power key of the server is refused while the start is on its way, from this screen
  // and from another one of the same server; another server's are not.
  const std::pair<std::string, bool> running{"A power action is already running for this server.",
                                             true};
  for (const char* key : {"s", "x", "ctrl+r", "ctrl+k"}) {
    EXPECT_FALSE(Key(*s, key)) << key;
    EXPECT_EQ(Status(*s), running) << key;
  }
  // A second screen for the same server id is refused too, so the pending action belongs to the
  // server and not to one screen.
  auto again = Screen(Game(7, "minecraft", dir));
  EXPECT_FALSE(Key(*again, "x"));
  EXPECT_EQ(Status(*again), running);
  auto other = Screen(Game(8, "minecraft", Folder("other")));
  EXPECT_TRUE(Key(*other, "x"));

  // Once it has answered, the next is accepted.
  (void)Drain(*s, start);
  // The start command is still in scope here, so it is its completed run, not its destruction,
  // that frees the server.
  EXPECT_EQ(s->State().power, "");
  Cmd stop = Key(*s, "x");
  EXPECT_TRUE(stop);
  EXPECT_EQ(Status(*s), std::make_pair(std::string("stop requested..."), false));
  (void)Drain(*s, stop);
  // A command dropped unrun (the program ended first) frees the server too.
  {
    // The inner block ends this command's life before the next key. Without the block it would
    // still hold the server, and the second ctrl+k would be refused.
    Cmd dropped = Key(*s, "ctrl+k");
    EXPECT_TRUE(dropped);
  }
  EXPECT_TRUE(Key(*s, "ctrl+k"));
}

}  // namespace
}  // namespace kv::tui
