/*
 * Drives the panel's general settings through its HTTP routes and checks each outcome in up to
 * three places: the JSON reply, the text in the preference store, and the requests that reached
 * the fake account service. A browser signed in as owner or friend sends GET or PATCH; accepted
 * values are stored as text under a key chosen from the setting's scope and the user, and the
 * reply is read back as sections, rows and a flat values object. Integration states arrive later
 * from a background refresh, so those tests poll under a frozen clock. Two smaller groups call the
 * key and boolean helpers directly, without a panel.
 */
#include "webpanel/detail/general_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "localization/localization.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/host.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

// SHA-256 of "friend@example.com", worked out outside the program.
const std::string kFriendPrefix =
    "web_user_f387373a9f44e7b317f6dc3f28e1807788ca174c44c247745fffaafbacb04bbe_";

// Method and path together name a request to the fake account service. The same text is used to
// count requests and to make the next one fail, so it must match what the panel sends.
constexpr const char* kDiscordStatus = "GET /api/v1/discord/status";
constexpr const char* kFarwireStatus = "GET /api/v1/farwire/status";

// Adds helpers to the panel fixture for sending changes, reading raw preferences and finding a
// row. The store, translator and client are shared with the running panel, so a test can seed or
// inspect them behind the routes.
class GeneralSettingsTest : public PanelTest {
 protected:
  // Takes raw text so that bodies no JSON object could produce, such as duplicate keys or trailing
  // garbage, can be sent unchanged.
  static Reply Patch(Browser& b, const std::string& body) {
    return b.Call("PATCH", "/api/general-settings", body);
  }
  // Wraps the values in the envelope the route expects: a webpanel_port of 8091 is sent as
  // {"values":{"webpanel_port":8091}}.
  static Reply PatchValues(Browser& b, const base::Json& values) {
    return Patch(b, base::DumpJson(base::Json{{"values", values}}));
  }
  // The stored text of a preference, or "(none)".
  std::string Stored(const std::string& key) const {
    // The key is the raw store key, so another user's copy must be asked for with its prefix. The
    // marker tells a preference that was never written from one stored as empty text.
    return store_->GetPref(key, "(none)").value();
  }

  // The row of `key` in a settings reply.
  static base::Json Row(const base::Json& reply, const std::string& key) {
    // Returns a copy, not a reference, because callers often pass a reply that is a temporary and
    // is gone by the end of their statement.
    for (const auto& section : reply["sections"]) {
      for (const auto& row : section["settings"]) {
        if (row["key"] == key) return row;
      }
    }
    // The ASSERT macros return void and can't be used in a function that returns a value, so this
    // records the failure and the caller goes on with a null row.
    ADD_FAILURE() << "no row " << key;
    return base::Json();
  }
};

TEST_F(GeneralSettingsTest, WithoutASessionBothRoutesAnswer401) {
  Browser b = NewBrowser();
  for (const char* method : {"GET", "PATCH"}) {
    // The body is a change that would be accepted with a session, so the 401 can only come from
    // the missing sign-in.
    auto r = b.Call(method, "/api/general-settings", R"({"values": {"app_theme": "dark"}})");
    EXPECT_EQ(r.status, 401) << method;
    EXPECT_EQ(r.Error(), "Not authenticated.") << method;
  }
  // The PATCH must be refused before it writes, not just answered with an error.
  EXPECT_EQ(Stored("app_theme"), "(none)");
}

TEST_F(GeneralSettingsTest, OwnerReplyListsTheSchemaBySection) {
  Browser b = Owner();
  auto r = b.Get("/api/general-settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto j = r.Json();
  EXPECT_EQ(j["owner"], true);
  EXPECT_EQ(j["version"], 1);
  EXPECT_TRUE(j["host"].is_string());

  // Sections and rows are compared in order, so adding, removing or moving a setting in the schema
  // means changing this list too.
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"appearance", {"app_theme", "ui_language", "server_panel_mode"}},
      {"general",
       {"launch_at_login", "hide_remote_servers", "show_ai_assistant", "discord_rich_presence"}},
      {"server-panel",
       {"hide_public_ip", "show_console_errors", "show_console_warnings", "console_stat_cpu",
        "console_stat_ram", "console_stat_network", "console_stat_disk", "auto_restart_on_crash",
        "auto_return_filemanager", "editor_prefer_external", "hide_system_files"}},
      {"integrations",
       {"webpanel_port", "webpanel_open_on_launch", "webpanel_open", "farwire_account",
        "discord_account"}},
  };
  // Stops here on a mismatch, since the loop below uses the same index in both lists.
  ASSERT_EQ(j["sections"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& section = j["sections"][i];
    EXPECT_EQ(section["id"], want[i].first);
    std::vector<std::string> keys;
    for (const auto& row : section["settings"]) keys.push_back(row["key"]);
    EXPECT_EQ(keys, want[i].second) << want[i].first;
  }
  std::vector<std::string> labels;
  for (const auto& s : j["sections"]) labels.push_back(s["label"]);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Appearance", "General", "Server panel", "Integrations"}));

  // Every stored setting, with its default, and the diagnostics switch at the end.
  base::Json values = {{"app_theme", "oled"},
                       {"ui_language", "en"},
                       {"server_panel_mode", "web"},
                       {"launch_at_login", false},
                       {"hide_remote_servers", false},
                       {"show_ai_assistant", true},
                       {"discord_rich_presence", true},
                       {"hide_public_ip", false},
                       {"show_console_errors", false},
                       {"show_console_warnings", false},
                       {"console_stat_cpu", true},
                       {"console_stat_ram", true},
                       {"console_stat_network", true},
                       {"console_stat_disk", true},
                       {"auto_restart_on_crash", false},
                       {"auto_return_filemanager", true},
                       {"editor_prefer_external", true},
                       {"hide_system_files", true},
                       {"webpanel_port", 8090},
                       {"webpanel_open_on_launch", false},
                       {"telemetry_enabled", true}};
  // The whole object is compared, so an extra key fails as well as a missing one. The sections
  // hold 23 rows; the three action rows carry no entry here, and telemetry_enabled, which is in no
  // section, brings the total to 21.
  EXPECT_EQ(j["values"], values);

  auto port = Row(j, "webpanel_port");
  // Compares the complete row, which also fixes the defaults for fields that don't apply: an empty
  // options list and an empty reason while the row is enabled. The range given here is the one
  // PATCH enforces.
  EXPECT_EQ(port, (base::Json{{"key", "webpanel_port"},
                              {"label", "Web panel port"},
                              {"type", "number"},
                              {"value", 8090},
                              {"scope", "host"},
                              {"options", base::Json::array()},
                              {"requiresRestart", true},
                              {"enabled", true},
                              {"reason", ""},
                              {"description", "Applied when the host panel next starts."},
                              {"min", 1024},
                              {"max", 65535}}));

  auto theme = Row(j, "app_theme");
  EXPECT_EQ(theme["options"], (base::Json::array({{{"value", "oled"}, {"label", "OLED"}},
                                                  {{"value", "dark"}, {"label", "Dark"}},
                                                  {{"value", "light"}, {"label", "Light"}}})));
  EXPECT_EQ(theme["scope"], "user");
  EXPECT_EQ(theme["description"], "Choose the appearance of Kestrova.");
  EXPECT_EQ(Row(j, "server_panel_mode")["options"][0]["label"], "App panel");

  auto language = Row(j, "ui_language");
  // Must stop on a wrong size, because entries 2 and 14 are read next; 14 is the last of the 15.
  ASSERT_EQ(language["options"].size(), 15u);
  EXPECT_EQ(language["options"][2],
            (base::Json{{"value", "pt-BR"}, {"label", "Português (Brasil)"}}));
  EXPECT_EQ(language["options"][14]["value"], "ar");

  auto launch = Row(j, "launch_at_login");
  // The owner is locked out of this row as well: it depends on the desktop app, not on who asks.
  EXPECT_EQ(launch["enabled"], false);
  EXPECT_EQ(launch["reason"], "Available in the desktop app.");
  // Optional fields are left out of a row when they don't apply, rather than sent as null or
  // empty.
  EXPECT_FALSE(launch.contains("group"));
  EXPECT_EQ(Row(j, "hide_public_ip")["group"], "console");
  EXPECT_EQ(Row(j, "hide_system_files")["group"], "file-manager");
  EXPECT_EQ(Row(j, "editor_prefer_external")["group"], "file-manager");

  auto open = Row(j, "webpanel_open");
  // An action is either a link with an href, as here, or an id for the page to act on, as in the
  // account rows. Action rows have no stored value, so the value is empty text.
  EXPECT_EQ(open["action"], (base::Json{{"href", "/servers"}}));
  EXPECT_EQ(open["enabled"], true);
  EXPECT_EQ(open["value"], "");
  auto discord = Row(j, "discord_account");
  EXPECT_EQ(discord["action"], (base::Json{{"id", "discord_connect"}}));
  // Null means not known yet, as opposed to false for a known missing link. This is the first
  // reply, so no status has been read, and the row offers to connect.
  EXPECT_TRUE(discord["connected"].is_null());
  EXPECT_FALSE(discord.contains("profile"));
  auto farwire = Row(j, "farwire_account");
  EXPECT_EQ(farwire["action"], (base::Json{{"id", "farwire_connect"}}));
  EXPECT_TRUE(farwire["connected"].is_null());
  EXPECT_FALSE(farwire.contains("link_status"));

  EXPECT_EQ(j["device"], (base::Json{{"name", platform::HostName()},
                                     {"operatingSystem", platform::OperatingSystemName()},
                                     {"appVersion", "3.37.8"},
                                     {"id", kThisDevice}}));
  // The diagnostics switch is sent in its own list with a shorter row, although its value also
  // appears in the values object.
  EXPECT_EQ(j["privacy"], (base::Json::array({{{"key", "telemetry_enabled"},
                                               {"label", "Send anonymous diagnostics"},
                                               {"type", "toggle"},
                                               {"value", true},
                                               {"enabled", true}}})));
}

TEST_F(GeneralSettingsTest, OtherUsersSeeHostSettingsLockedAndNoDevice) {
  Browser pal = Friend();
  auto r = pal.Get("/api/general-settings");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["owner"], false);
  auto port = Row(j, "webpanel_port");
  EXPECT_EQ(port["enabled"], false);
  EXPECT_EQ(port["reason"], "Only the host owner can change this setting.");
  // Desktop-only wins over the owner rule.
  EXPECT_EQ(Row(j, "launch_at_login")["reason"], "Available in the desktop app.");
  EXPECT_EQ(Row(j, "app_theme")["enabled"], true);
  for (const char* key : {"webpanel_open", "farwire_account", "discord_account"}) {
    EXPECT_EQ(Row(j, key)["enabled"], false) << key;
  }
  // Other users get the unknown state, so the row doesn't tell them whether the host's account is
  // linked.
  EXPECT_TRUE(Row(j, "discord_account")["connected"].is_null());
  // The device fields stay in the reply as empty text, so its shape is the same for both kinds of
  // user.
  EXPECT_EQ(j["device"]["name"], "");
  EXPECT_EQ(j["device"]["id"], "");
  EXPECT_EQ(j["privacy"][0]["enabled"], false);
  // Only the owner's replies read the host account's integrations.
  EXPECT_EQ(api_.Count(kDiscordStatus), 0);
}

// One refused request: who sends it, the raw body, and the exact status and message expected. The
// name only labels a failure.
struct PatchCase {
  const char* name;
  bool owner;
  std::string body;
  int status;
  std::string error;
};

TEST_F(GeneralSettingsTest, RefusedChangesStoreNothing) {
  const std::string pad_to_cap(detail::kGeneralPatchMaxBytes, ' ');
  const std::string valid = R"({"values": {"app_theme": "dark"}})";
  // Builds an otherwise valid body one byte over the limit. The valid text is 33 bytes, so
  // dropping 32 from a pad of the full limit leaves limit - 32 blanks, and 33 + limit - 32 is
  // limit + 1.
  const std::string over_cap = valid + pad_to_cap.substr(valid.size() - 1);
  ASSERT_EQ(over_cap.size(), detail::kGeneralPatchMaxBytes + 1);

  // The rows show which check answers. Shape errors and duplicate keys, even nested ones, give the
  // JSON message; an action row counts as unknown, since it can't be set. For launch_at_login
  // another user gets 403 and the owner 409, so ownership is checked before the desktop rule, the
  // reverse of the reason shown by GET. The port 18446744073709551617 is 2^64 + 1, which must be
  // refused rather than wrapped to a small number.
  const PatchCase cases[] = {
      {"empty values", true, R"({"values": {}})", 400, "Expected a nonempty values object."},
      {"port too low", true, R"({"values": {"webpanel_port": 80}})", 400, "Invalid setting value."},
      {"port too high", true, R"({"values": {"webpanel_port": 70000}})", 400,
       "Invalid setting value."},
      {"port below range", true, R"({"values": {"webpanel_port": 1023}})", 400,
       "Invalid setting value."},
      {"port as text", true, R"({"values": {"webpanel_port": "8091"}})", 400,
       "Invalid setting value."},
      {"port as fraction", true, R"({"values": {"webpanel_port": 8091.5}})", 400,
       "Invalid setting value."},
      {"port beyond 64 bits", true, R"({"values": {"webpanel_port": 18446744073709551617}})", 400,
       "Invalid setting value."},
      {"negative port", true, R"({"values": {"webpanel_port": -8091}})", 400,
       "Invalid setting value."},
      {"toggle null", true, R"({"values": {"show_ai_assistant": null}})", 400,
       "Invalid setting value."},
      {"toggle as text", true, R"({"values": {"show_ai_assistant": "true"}})", 400,
       "Invalid setting value."},
      {"toggle as number", true, R"({"values": {"show_ai_assistant": 1}})", 400,
       "Invalid setting value."},
      {"select in other case", true, R"({"values": {"ui_language": "PT-BR"}})", 400,
       "Invalid setting value."},
      {"select in a list", true, R"({"values": {"app_theme": ["dark"]}})", 400,
       "Invalid setting value."},
      {"select not an option", true, R"({"values": {"app_theme": "neon"}})", 400,
       "Invalid setting value."},
      {"unknown key", true, R"({"values": {"no_such_setting": true}})", 400, "Unknown setting."},
      {"key in other case", true, R"({"values": {"App_Theme": "dark"}})", 400, "Unknown setting."},
      {"action row", true, R"({"values": {"webpanel_open": true}})", 400, "Unknown setting."},
      {"action row by text", true, R"({"values": {"discord_account": ""}})", 400,
       "Unknown setting."},
      {"duplicate key", true, R"({"values": {"app_theme": "dark", "app_theme": "light"}})", 400,
       "Invalid settings JSON."},
      {"duplicate nested key", true, R"({"values": {"app_theme": {"a": 1, "a": 2}}})", 400,
       "Invalid settings JSON."},
      {"extra top-level key", true, R"({"values": {"app_theme": "dark"}, "x": 1})", 400,
       "Invalid settings JSON."},
      {"key before values", true, R"({"x": 1, "values": {"app_theme": "dark"}})", 400,
       "Invalid settings JSON."},
      {"values twice", true, R"({"values": {"app_theme": "dark"}, "values": {}})", 400,
       "Invalid settings JSON."},
      {"trailing garbage", true, R"({"values": {"app_theme": "dark"}} x)", 400,
       "Invalid settings JSON."},
      {"second document", true, R"({"values": {"app_theme": "dark"}}{})", 400,
       "Invalid settings JSON."},
      {"values null", true, R"({"values": null})", 400, "Invalid settings JSON."},
      {"values a list", true, R"({"values": [["app_theme", "dark"]]})", 400,
       "Invalid settings JSON."},
      {"no values", true, R"({})", 400, "Invalid settings JSON."},
      {"not an object", true, R"([{"values": {}}])", 400, "Invalid settings JSON."},
      {"malformed", true, R"({"values": {"app_theme": "dark"})", 400, "Invalid settings JSON."},
      {"empty body", true, "", 400, "Invalid settings JSON."},
      {"over the cap", true, over_cap, 400, "Invalid settings JSON."},
      {"desktop-only by the owner", true, R"({"values": {"launch_at_login": true}})", 409,
       "This setting requires the desktop app."},
      {"desktop-only by another user", false, R"({"values": {"launch_at_login": true}})", 403,
       "Only the host owner can change this setting."},
      {"host port by another user", false, R"({"values": {"webpanel_port": 8091}})", 403,
       "Only the host owner can change this setting."},
      {"diagnostics by another user", false, R"({"values": {"telemetry_enabled": false}})", 403,
       "Only the host owner can change this setting."},
      // One bad entry refuses the whole change.
      {"good and bad together", true, R"({"values": {"app_theme": "dark", "webpanel_port": 80}})",
       400, "Invalid setting value."},
      {"user row and host row by another user", false,
       R"({"values": {"app_theme": "dark", "webpanel_port": 8091}})", 403,
       "Only the host owner can change this setting."},
  };
  std::vector<PatchCase> all(std::begin(cases), std::end(cases));
  // A list one level deep, as in the case above, is a wrong value; 7000 levels must already be
  // refused as JSON, without exhausting the parser's stack. It is added here because the text is
  // built at run time.
  all.push_back(
      {"deeply nested value", true,
       R"({"values": {"app_theme": )" + std::string(7000, '[') + std::string(7000, ']') + "}}", 400,
       "Invalid settings JSON."});
  // Two browsers serve every case. That works because a refused change leaves nothing behind that
  // could alter the next answer.
  Browser owner = Owner();
  Browser pal = Friend();
  for (const auto& c : all) {
    auto r = Patch(c.owner ? owner : pal, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.name;
  }
  // Both copies of app_theme are checked, because the mixed cases pair a valid theme with a
  // refused port: storing entry by entry would leave "dark" under the owner's key or the friend's.
  EXPECT_EQ(Stored("app_theme"), "(none)");
  EXPECT_EQ(Stored(kFriendPrefix + "app_theme"), "(none)");
  EXPECT_EQ(Stored("webpanel_port"), "(none)");
  EXPECT_EQ(Stored("launch_at_login"), "(none)");
  EXPECT_EQ(Stored("telemetry_enabled"), "(none)");
}

TEST_F(GeneralSettingsTest, BodyUpToTheCapWithTrailingBlanksIsAccepted) {
  const std::string valid = R"({"values": {"app_theme": "dark"}})";
  // Fills the body to exactly the limit, the largest size accepted; one byte more is refused in
  // the test above. The final newline shows that whitespace other than spaces may follow the
  // document.
  std::string body = valid + std::string(detail::kGeneralPatchMaxBytes - valid.size(), ' ');
  body.back() = '\n';
  Browser b = Owner();
  auto r = Patch(b, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Stored("app_theme"), "dark");
}

TEST_F(GeneralSettingsTest, OwnerStoresThePortForTheNextStart) {
  Browser b = Owner();
  // Taken before the change so it can be shown below that the listening port didn't move.
  int port_before = panel_->Port();
  auto r = PatchValues(b, {{"webpanel_port", 8091}, {"show_ai_assistant", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  // The store holds text, while the reply turns it back into a typed value: "8091" here is the
  // number 8091 in the reply, and "false" is a boolean.
  EXPECT_EQ(Stored("webpanel_port"), "8091");
  EXPECT_EQ(Stored("show_ai_assistant"), "false");
  EXPECT_EQ(j["values"]["webpanel_port"], 8091);
  EXPECT_EQ(j["values"]["show_ai_assistant"], false);
  EXPECT_EQ(Row(j, "webpanel_port")["value"], 8091);
  EXPECT_EQ(Row(j, "webpanel_port")["requiresRestart"], true);
  // Only stored: this panel stays where it is.
  EXPECT_EQ(panel_->Port(), port_before);
  // The same browser still gets an answer at the old address, so the panel did not restart or drop
  // the session.
  EXPECT_EQ(b.Get("/api/general-settings").status, 200);

  r = PatchValues(b, {{"telemetry_enabled", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Stored("telemetry_enabled"), "false");
  EXPECT_EQ(r.Json()["values"]["telemetry_enabled"], false);
  // The diagnostics value is reported in two places, and both must follow the change.
  EXPECT_EQ(r.Json()["privacy"][0]["value"], false);
}

TEST_F(GeneralSettingsTest, OtherUsersKeepTheirOwnCopyOfUserSettings) {
  // Seeds the owner's values first, so the test can tell a separate copy from an overwrite: the
  // friend picks the opposite of each.
  ASSERT_TRUE(store_->SetPrefs({{"app_theme", "light"}, {"hide_public_ip", "false"}}));
  Browser pal = Friend();
  auto r = PatchValues(pal, {{"app_theme", "dark"}, {"hide_public_ip", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["values"]["app_theme"], "dark");
  EXPECT_EQ(Stored(kFriendPrefix + "app_theme"), "dark");
  EXPECT_EQ(Stored(kFriendPrefix + "hide_public_ip"), "true");
  EXPECT_EQ(Stored("app_theme"), "light");
  EXPECT_EQ(Stored("hide_public_ip"), "false");

  // A fresh GET shows that the value is read back from the friend's own key and not merely echoed
  // by the PATCH reply.
  EXPECT_EQ(pal.Get("/api/general-settings").Json()["values"]["app_theme"], "dark");
  Browser owner = Owner();
  EXPECT_EQ(owner.Get("/api/general-settings").Json()["values"]["app_theme"], "light");

  // The server detail reads the same per-user switch.
  EXPECT_EQ(pal.Get("/api/server/11").Json()["hidePublicIp"], true);
  EXPECT_EQ(owner.Get("/api/server/11").Json()["hidePublicIp"], false);
}

TEST_F(GeneralSettingsTest, StoredPortThatIsNotANumberShowsTheDefault) {
  // Written straight to the store, because the route would refuse this text. Reading must cope
  // with it, since the preference can hold anything.
  ASSERT_TRUE(store_->SetPrefs({{"webpanel_port", "eighty"}}));
  Browser b = Owner();
  auto j = b.Get("/api/general-settings").Json();
  // The fallback has to apply both to the values object and to the row, or the page would show two
  // different ports.
  EXPECT_EQ(j["values"]["webpanel_port"], 8090);
  EXPECT_EQ(Row(j, "webpanel_port")["value"], 8090);
}

TEST_F(GeneralSettingsTest, OwnersLanguageChangeSwitchesThisProcess) {
  ASSERT_EQ(translator_->CurrentLanguage(), "en");
  Browser pal = Friend();
  ASSERT_EQ(PatchValues(pal, {{"ui_language", "de"}}).status, 200);
  EXPECT_EQ(Stored(kFriendPrefix + "ui_language"), "de");
  // The translator is shared by the whole process, so another user's choice is stored under that
  // user's key but must not change the host's language.
  EXPECT_EQ(translator_->CurrentLanguage(), "en");

  Browser owner = Owner();
  auto r = PatchValues(owner, {{"ui_language", "pt-BR"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["values"]["ui_language"], "pt-BR");
  EXPECT_EQ(Stored("ui_language"), "pt-BR");
  // The owner's change takes effect at once, with no restart, as well as being stored.
  EXPECT_EQ(translator_->CurrentLanguage(), "pt-BR");
}

TEST_F(GeneralSettingsTest, ChangeAfterTheHostAccountMovedIsRefused) {
  Browser owner = Owner();
  // The host is still account 1, but under another e-mail than the panel session's.
  signed_in_.email = "renamed@example.com";
  // The order matters: the browser signed in under the old e-mail, then the new one is saved, and
  // the client must reload to notice it. Without the reload the client would still hold the old
  // account and there would be no mismatch to refuse.
  ASSERT_TRUE(store_->Save(signed_in_));
  ASSERT_TRUE(client_->ReloadSession());
  auto r = PatchValues(owner, {{"app_theme", "dark"}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.Error(), "Account changed. Please sign in again.");
  EXPECT_EQ(Stored("app_theme"), "(none)");
}

// The host's store waits only 50 ms for a lock file that another program holds.
class BusyPreferencesTest : public GeneralSettingsTest {
 protected:
  // A fixture's constructor runs after its base's and before SetUp, so the replacement is in place
  // by then. The translator is rebuilt as well, so that it shares the new store instead of one
  // with the default wait.
  BusyPreferencesTest() {
    store_ = std::make_shared<session::Store>(session::Store::Options{.lock_timeout = 50ms});
    translator_ = std::make_shared<localization::Translator>(store_);
  }
};

TEST_F(BusyPreferencesTest, UnwritablePreferencesAnswer500) {
  Browser owner = Owner();
  // Another program holds the preference file.
  auto held = platform::FileLock::TryAcquire(config_.ConfigDir() + "/prefs.json.lock");
  ASSERT_TRUE(held.has_value()) << held.error().What();
  auto r = PatchValues(owner, {{"app_theme", "dark"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Error(), "Could not save settings.");
}

TEST_F(GeneralSettingsTest, ConcurrentChangesAllLand) {
  const std::vector<std::string> keys = {"hide_remote_servers",   "show_console_errors",
                                         "show_console_warnings", "hide_public_ip",
                                         "console_stat_cpu",      "console_stat_disk"};
  Browser owner = Owner();
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<int> statuses(keys.size());
  {
    // The inner block ends the life of the threads: a jthread joins when destroyed, so the results
    // are read only after every request has finished.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Each thread gets its own copy of the signed-in browser and of the index; a shared index
      // would change while the threads run. The lambda is mutable because it passes its copy as a
      // non-const reference.
      threads.emplace_back([&, i, b = owner]() mutable {
        // Picks the opposite of each default: the console_stat switches start true, the others
        // false.
        bool value = keys[i].starts_with("console_stat") ? false : true;
        statuses[i] = PatchValues(b, {{keys[i], value}}).status;
      });
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(statuses[i], 200) << keys[i];
    // All changes go into one preference file. If two writers read it at the same time and the
    // later one wrote back its old view, a key would show "(none)" here although its request
    // answered 200.
    EXPECT_EQ(Stored(keys[i]), keys[i].starts_with("console_stat") ? "false" : "true") << keys[i];
  }
}

TEST_F(GeneralSettingsTest, IntegrationStatesAreCachedForThirtySeconds) {
  api_.UpdateAccount(kOwner, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true},
                        {"discord_user_id", "4242"},
                        {"discord_username", "neo"},
                        {"discord_avatar", "av1"}};
    a.farwire_status = {{"connected", true}};
  });
  Browser b = Owner();
  // Frozen before the first request, so the time spent polling in real life can't age the cache
  // and cause a second read.
  FreezeClock();

  // The first reply knows nothing yet and starts one refresh.
  auto first = b.Get("/api/general-settings").Json();
  EXPECT_TRUE(Row(first, "discord_account")["connected"].is_null());
  EXPECT_TRUE(Row(first, "farwire_account")["connected"].is_null());
  // The refresh runs in the background, so its result can only be found by asking again. These
  // extra replies also feed the request count checked below.
  ASSERT_TRUE(WaitUntil([&] {
    return Row(b.Get("/api/general-settings").Json(), "discord_account")["connected"] == true;
  }));
  auto cached = b.Get("/api/general-settings").Json();
  auto discord = Row(cached, "discord_account");
  EXPECT_EQ(discord["action"], (base::Json{{"id", "discord_disconnect"}}));
  EXPECT_EQ(discord["profile"],
            (base::Json{{"username", "neo"}, {"userId", "4242"}, {"avatar", "av1"}}));
  auto farwire = Row(cached, "farwire_account");
  // The wait above watches only the Discord row, so this expects both states to become visible
  // together from one refresh.
  EXPECT_EQ(farwire["connected"], true);
  EXPECT_EQ(farwire["action"], (base::Json{{"id", "farwire_disconnect"}}));
  // However many replies came meanwhile, the account was asked once.
  EXPECT_EQ(api_.Count(kDiscordStatus), 1);
  EXPECT_EQ(api_.Count(kFarwireStatus), 1);

  // Thirty seconds on, the next reply shows the cache once more and refreshes it.
  api_.UpdateAccount(kOwner, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", false}};
  });
  // Exactly thirty seconds already counts as expired; with a strict comparison the next reply
  // would start no refresh.
  Advance(std::chrono::seconds(30));
  // An expired state is still served, so the reply never waits for the account service; the true
  // seen here is the old answer.
  EXPECT_EQ(Row(b.Get("/api/general-settings").Json(), "discord_account")["connected"], true);
  ASSERT_TRUE(WaitUntil([&] {
    return Row(b.Get("/api/general-settings").Json(), "discord_account")["connected"] == false;
  }));
  auto after = Row(b.Get("/api/general-settings").Json(), "discord_account");
  // Once the link is gone the profile must go too, or the page would show a name for an account no
  // longer connected.
  EXPECT_FALSE(after.contains("profile"));
  EXPECT_EQ(after["action"], (base::Json{{"id", "discord_connect"}}));
  // One read for each of the two refreshes. The clock stands still after the jump, so the polls
  // since then add none.
  EXPECT_EQ(api_.Count(kDiscordStatus), 2);
}

TEST_F(GeneralSettingsTest, FailedStatusReadLeavesThatStateUnknown) {
  api_.UpdateAccount(kOwner, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}};
    a.farwire_status = {{"connected", true}};
  });
  // Only the next Discord request fails; the Farwire read in the same refresh succeeds.
  api_.FailNext(kDiscordStatus, 1, 503, R"({"error": "down"})");
  Browser b = Owner();
  b.Get("/api/general-settings");
  // Waits on the Farwire row, because its true proves the refresh has finished. The null checked
  // below is then the result of the failure and not just a state that hasn't arrived.
  ASSERT_TRUE(WaitUntil([&] {
    return Row(b.Get("/api/general-settings").Json(), "farwire_account")["connected"] == true;
  }));
  auto discord = Row(b.Get("/api/general-settings").Json(), "discord_account");
  // A failed read must not be shown as false, which would claim that the account is known to have
  // no link.
  EXPECT_TRUE(discord["connected"].is_null());
  EXPECT_EQ(discord["action"], (base::Json{{"id", "discord_connect"}}));
}

TEST_F(GeneralSettingsTest, StatusCacheBelongsToOneHostAccount) {
  api_.UpdateAccount(kOwner, [](kv::testing::FakeAccount& a) {
    a.discord_status = {{"connected", true}, {"discord_username", "neo"}};
  });
  Browser owner = Owner();
  owner.Get("/api/general-settings");
  ASSERT_TRUE(WaitUntil([&] {
    return Row(owner.Get("/api/general-settings").Json(), "discord_account")["connected"] == true;
  }));

  // Another account signs in on the host; it must not see the first account's Discord link.
  Browser pal = Friend();
  // Replaces the whole session, not just the e-mail, so the client talks to the service as the
  // friend after the reload.
  signed_in_ = {.email = kFriend, .token = api_.IssueToken(kFriend), .device_id = kThisDevice};
  ASSERT_TRUE(store_->Save(signed_in_));
  ASSERT_TRUE(client_->ReloadSession());
  auto j = pal.Get("/api/general-settings").Json();
  // The friend's existing panel session is now the owner's, so ownership is worked out at each
  // request, not fixed at sign-in. This has to hold before going on: another user's row is null
  // anyway, which would make the next check prove nothing.
  ASSERT_EQ(j["owner"], true);
  auto discord = Row(j, "discord_account");
  EXPECT_TRUE(discord["connected"].is_null());
  EXPECT_FALSE(discord.contains("profile"));
  // The state settles at false, the friend's own answer, so a refresh ran for the new account
  // although the clock hadn't passed the first one's expiry.
  ASSERT_TRUE(WaitUntil([&] {
    return Row(pal.Get("/api/general-settings").Json(), "discord_account")["connected"] == false;
  }));
}

TEST(GeneralSettingsKeys, UserRowsOfOtherUsersAreKeptUnderTheirHashedEmail) {
  host::PanelSession owner{.email = "owner@example.com", .is_owner = true};
  host::PanelSession pal{.email = "  Friend@Example.COM ", .is_owner = false};
  struct Case {
    const host::PanelSession* session;
    const char* key;
    std::string want;
  };
  // Two things decide the key: the owner's rows are stored under their plain names, and so are
  // host rows whoever asks. Only a user row of another user gets the prefix.
  const Case cases[] = {
      {&owner, "app_theme", "app_theme"},
      {&owner, "webpanel_port", "webpanel_port"},
      {&pal, "webpanel_port", "webpanel_port"},
      {&pal, "telemetry_enabled", "telemetry_enabled"},
      {&pal, "app_theme", kFriendPrefix + "app_theme"},
      {&pal, "hide_system_files", kFriendPrefix + "hide_system_files"},
  };
  for (const auto& c : cases) {
    // The lookup gives a null pointer for a key it doesn't know, so this is checked before the row
    // is dereferenced.
    const auto* row = detail::generalSetting(c.key);
    ASSERT_NE(row, nullptr) << c.key;
    EXPECT_EQ(detail::generalPrefKey(*c.session, *row), c.want) << c.key;
  }
}

// Needs only a preference store, because the helper is called directly with sessions made by hand.
class GeneralBooleanTest : public kv::testing::ConfigTest {
 protected:
  session::Store store_;
};

TEST_F(GeneralBooleanTest, DefaultsAndPerUserValues) {
  host::PanelSession owner{.email = kOwner, .is_owner = true};
  host::PanelSession pal{.email = kFriend, .is_owner = false};
  ASSERT_TRUE(store_.SetPrefs({{kFriendPrefix + "hide_public_ip", "true"},
                               {kFriendPrefix + "console_stat_cpu", "false"},
                               {"webpanel_open", "true"}}));
  struct Case {
    const host::PanelSession* session;
    const char* key;
    bool want;
  };
  // Where the friend has no copy, as for console_stat_ram, the schema default applies. Unknown and
  // empty keys read as false. The action row webpanel_open can't be set through PATCH, yet its
  // stored text "true" is honoured, while the number row webpanel_port, with nothing stored, reads
  // as false.
  const Case cases[] = {
      {&owner, "console_stat_cpu", true},
      {&owner, "console_stat_ram", true},
      {&owner, "console_stat_network", true},
      {&owner, "console_stat_disk", true},
      {&owner, "hide_public_ip", false},
      {&owner, "hide_system_files", true},
      {&pal, "hide_public_ip", true},
      {&pal, "console_stat_cpu", false},
      {&pal, "console_stat_ram", true},
      {&owner, "no_such_setting", false},
      {&owner, "", false},
      {&owner, "webpanel_open", true},
      {&owner, "webpanel_port", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::generalBoolean(store_, *c.session, c.key), c.want)
        << c.key << (c.session->is_owner ? " (owner)" : " (other)");
  }
}

// The database manager's connection: the owner's alone; the password is stored protected and
// never sent back; a socket, when set, is the only way the client connects.
TEST_F(GeneralSettingsTest, TheOwnerSetsTheMySQLConnection) {
#ifdef _WIN32
  GTEST_SKIP() << "the MySQL client stand-in is a shell script";
#else
  const std::string bin = config_.Root() + "/bin";
  std::filesystem::create_directories(bin);
  // A stand-in client that records its arguments and fails like a refused login.
  kv::testing::WriteAll(bin + "/mariadb",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + config_.Root() +
                            "/args'\necho 'ERROR 1045 (28000): Access denied' >&2\nexit 1\n");
  EXPECT_TRUE(kv::platform::SetMode(bin + "/mariadb", kv::platform::kPrivateExecutableMode));
  // PATH holds only this directory, so a real client installed on the machine can't be picked up.
  // The script still runs, since it names its shell by full path and needs only commands built
  // into the shell.
  kv::testing::ScopedEnv path("PATH", bin);

  Browser owner = Owner();
  auto r = owner.Get("/api/general-settings/mysql");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply says only whether a password is set, and the connection has usable defaults before
  // anything is saved.
  EXPECT_EQ(
      r.Json()["mysql"],
      (base::Json{
          {"user", "root"}, {"passwordSet", false}, {"socket", ""}, {"host", ""}, {"port", 3306}}));

  r = owner.Post("/api/general-settings/mysql",
                 R"({"user":"panel","password":"s3cret-pw","socket":"/run/mysqld/mysqld.sock",)"
                 R"("host":"","port":3306})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Saving and connecting are separate results: the refused login leaves the status at 200 with
  // the settings stored, and the client's error text is passed on without its newline.
  EXPECT_EQ(r.Json()["connected"], false);
  EXPECT_EQ(r.Json()["error"], "ERROR 1045 (28000): Access denied");
  EXPECT_EQ(r.Json()["mysql"]["passwordSet"], true);
  EXPECT_EQ(r.body.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(Stored("mysql_manager_user"), "panel");
  EXPECT_EQ(Stored("mysql_manager_socket"), "/run/mysqld/mysqld.sock");
  // The stored text must not contain the password itself, while loading it through the session
  // code gives the original back.
  EXPECT_EQ(Stored("mysql_manager_password").find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(session::LoadMySQLPassword(*store_), "s3cret-pw");
  std::string args = kv::testing::ReadAll(config_.Root() + "/args");
  // The script writes one argument per line, so including the newline checks that the argument
  // ends there. With a socket set, the port from the same request must not be passed.
  EXPECT_NE(args.find("--socket=/run/mysqld/mysqld.sock\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("--port"), std::string::npos) << args;

  // Saving without a password keeps the stored one; asking removes it.
  ASSERT_EQ(owner
                .Post("/api/general-settings/mysql",
                      R"({"user":"panel","socket":"","host":"db.lan","port":3307})")
                .status,
            200);
  EXPECT_EQ(session::LoadMySQLPassword(*store_), "s3cret-pw");
  // Read again because the script overwrites the file on each run. With the socket now empty, host
  // and port are passed instead.
  args = kv::testing::ReadAll(config_.Root() + "/args");
  EXPECT_NE(args.find("--host=db.lan\n--port=3307\n"), std::string::npos) << args;
  // A missing password means keep, so removal needs its own flag. Host is left out as well, which
  // matters for the check after the refusals.
  ASSERT_EQ(owner
                .Post("/api/general-settings/mysql",
                      R"({"user":"panel","clearPassword":true,"port":3306})")
                .status,
            200);
  EXPECT_EQ(session::LoadMySQLPassword(*store_), "");

  // Each body breaks one rule and is matched to that field's message. The \n in the first body is
  // a JSON escape, so it only becomes a real control character once parsed. A host may not start
  // with a dash, which the client could take for an option.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"user":"a\nb"})",
       "The MySQL user must be 1 to 80 characters without control characters."},
      {R"({"socket":"relative.sock"})",
       "The socket must be the full path of the MySQL server's socket."},
      {R"({"host":"-oProxyCommand=x"})", "The host must be a host name or an IP address."},
      {R"({"host":"a b"})", "The host must be a host name or an IP address."},
      {R"({"port":70000})", "The port must be a number from 1 to 65535."},
  };
  for (auto [body, error] : refused) {
    r = owner.Post("/api/general-settings/mysql", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Error(), error) << body;
  }
  // The last accepted save left out the host, so the earlier db.lan was reset to empty, and none
  // of the refused hosts took its place.
  EXPECT_EQ(store_->GetPref("mysql_manager_host", "").value(), "");

  Browser f = Friend();
  EXPECT_EQ(f.Get("/api/general-settings/mysql").status, 403);
  r = f.Post("/api/general-settings/mysql", R"({"user":"x","socket":"/tmp/x"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "Owner only.");
  // The user name from the owner's last save is still there, so the friend's request was refused
  // before anything was written.
  EXPECT_EQ(Stored("mysql_manager_user"), "panel");
#endif
}

}  // namespace
}  // namespace kv::webpanel::testing
