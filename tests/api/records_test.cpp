#include "api/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace kv::api {
namespace {

using RoundTrip = std::function<Result<std::string>(std::string_view)>;

// Decodes `in` into T and writes it back compactly.
template <class T>
Result<std::string> roundTrip(std::string_view in) {
  T rec;
  if (auto st = DecodeJSON(in, rec); !st) return Fail(st.error());
  return base::DumpJson(ToJson(rec));
}

struct Row {
  const char* name;
  RoundTrip fn;
  const char* in;
  const char* want;  // nullptr: same as `in`
};

// Each full fixture lists every key in record order, so writing it back reproduces it: a key
// that is not read, read under the wrong name or written out of order shows up as a difference.
const Row kRows[] = {
    {"Server full", roundTrip<Server>,
     R"({"id":12,"user_id":3,"name":"Survival","game_id":1,"game_name":"Minecraft","game_slug":"minecraft",)"
     R"("game_icon":"i.png","game_cover":"c.png","game_banner":"b.png","path":"C:\\srv","port":25565,)"
     R"("ftp_port":21,"mysql_port":3306,"game_version":"1.21","server_type":"paper","game_protocol":"tcp",)"
     R"("status":"online","role":"owner","created_at":"2024-01-01","last_heartbeat":"2024-01-02",)"
     R"("process_id":4242,"device_id":"dev-1","device_name":"PC","public_ip":"1.2.3.4",)"
     R"("webpanel_url":"http://1.2.3.4:8090","webpanel_port":8090,"webpanel_device_id":"dev-1"})",
     nullptr},
    {"Server lenient numbers, unknown keys, other key order", roundTrip<Server>,
     R"({"port":"25565","name":"S","id":"12","game_id":1.9,"user_id":null,"extra":{"x":[1]},"ftp_port":""})",
     R"({"id":12,"name":"S","game_id":1,"path":"","port":25565})"},
    {"Server empty writes only the always-written keys", roundTrip<Server>, "{}",
     R"({"id":0,"name":"","game_id":0,"path":"","port":0})"},
    {"ServersResp with head and both lists", roundTrip<ServersResp>,
     R"({"success":true,"id":5,"error":"e","message":"m","error_code":"E1","servers":[{"id":1,"name":"a","game_id":2,"path":"p","port":3}],)"
     R"("shared_servers":[{"id":9,"name":"b","game_id":2,"path":"q","port":4,"role":"viewer"}]})",
     R"({"id":5,"error":"e","message":"m","error_code":"E1","servers":[{"id":1,"name":"a","game_id":2,"path":"p","port":3}],)"
     R"("shared_servers":[{"id":9,"name":"b","game_id":2,"path":"q","port":4,"role":"viewer"}]})"},
    {"ServersResp empty", roundTrip<ServersResp>, R"({"servers":null,"shared_servers":[]})", "{}"},
    {"ServerCreate full", roundTrip<ServerCreate>,
     R"({"name":"n","game_id":4,"path":"p","port":7777,"device_id":"d","game_version":"v","server_type":"t","ftp_port":21,"mysql_port":3306})",
     nullptr},
    {"ServerCreate minimal", roundTrip<ServerCreate>,
     R"({"name":"n","game_id":4,"path":"p","port":7777})", nullptr},
    {"CreateServerResp", roundTrip<CreateServerResp>,
     R"({"message":"created","server":{"id":77,"name":"n","game_id":4,"path":"p","port":1}})",
     nullptr},
    {"Game full", roundTrip<Game>,
     R"({"id":1,"name":"Rust","slug":"rust","icon":"i","cover":"c","banner":"b","description":"d","game_url":"u",)"
     R"("type":"game","popular":1,"is_new":1,"default_port":28015,"protocol":"udp",)"
     R"("extra_ports":[{"port":28016,"protocol":"tcp","label":"RCON"},{"port":28083}],)"
     R"("platform_windows":1,"platform_linux":1,"platform_macos":1,"status":"active","order":3})",
     nullptr},
    {"Game empty", roundTrip<Game>, "{}", R"({"id":0,"name":"","slug":""})"},
    {"GamesResp", roundTrip<GamesResp>,
     R"({"games":[{"id":"2","name":"Valheim","slug":"valheim"}]})",
     R"({"games":[{"id":2,"name":"Valheim","slug":"valheim"}]})"},
    {"User full", roundTrip<User>,
     R"({"id":8,"username":"u","email":"a@b.c","avatar":"https://x/a.png",)"
     R"("avatar_border":{"key":"k","hex":"#fff","animated":true,"aurora":["#1","#2"]},)"
     R"("created_at":"c","updated_at":"u"})",
     nullptr},
    {"User null avatar is written as null", roundTrip<User>,
     R"({"id":8,"email":"a@b.c","avatar":null})",
     R"({"id":8,"email":"a@b.c","avatar":null,"avatar_border":null})"},
    {"AvatarBorder empty", roundTrip<AvatarBorder>, "{}",
     R"({"key":"","hex":"","animated":false,"aurora":null})"},
    {"UserResp", roundTrip<UserResp>,
     R"({"user":{"id":1,"email":"e","avatar":null,"avatar_border":null}})", nullptr},
    {"LoginResp", roundTrip<LoginResp>,
     R"({"token":"t","refresh_token":"r","user":{"id":1,"email":"e","avatar":null,"avatar_border":null}})",
     nullptr},
    {"Schedule full", roundTrip<Schedule>,
     R"({"id":1,"user_id":2,"server_id":3,"name":"n","action":"restart","command_text":"say hi",)"
     R"("schedule_type":"daily","run_at":"r","time_of_day":"04:00","days_of_week":"1,2","interval_minutes":30,)"
     R"("last_run":"l","next_run":"x","enabled":1,"created_at":"c","backup_scope":"full","backup_database":"db"})",
     nullptr},
    {"Schedule empty", roundTrip<Schedule>, "{}",
     R"({"id":0,"user_id":0,"server_id":0,"name":"","action":"","schedule_type":"","enabled":0})"},
    {"ScheduleCreate full", roundTrip<ScheduleCreate>,
     R"({"server_id":3,"name":"n","action":"command","schedule_type":"interval","command_text":"c","run_at":"r",)"
     R"("time_of_day":"t","days_of_week":"d","interval_minutes":5,"enabled":1,"backup_scope":"s","backup_database":"b"})",
     nullptr},
    {"ScheduleCreate empty", roundTrip<ScheduleCreate>, "{}",
     R"({"server_id":0,"name":"","action":"","schedule_type":"","enabled":0})"},
    {"Webhook bound to a server", roundTrip<Webhook>,
     R"({"id":1,"user_id":2,"name":"n","url":"https://h","events":"start,stop","event_config":"{}","server_id":0,"enabled":1})",
     nullptr},
    {"Webhook bound to none", roundTrip<Webhook>, R"({"id":1,"server_id":null})",
     R"({"id":1,"user_id":0,"name":"","url":"","events":"","enabled":0})"},
    {"WebhookCreate with settings", roundTrip<WebhookCreate>,
     R"({"name":"n","url":"u","events":"e","event_config":{"start":{"mention":true}},"server_id":12,"enabled":1})",
     nullptr},
    {"WebhookCreate without settings", roundTrip<WebhookCreate>,
     R"({"name":"n","url":"u","events":"e","enabled":0})", nullptr},
    {"WebhooksResp", roundTrip<WebhooksResp>,
     R"({"webhooks":[{"id":1,"user_id":2,"name":"n","url":"u","events":"e","enabled":1}]})",
     nullptr},
    {"SharedUser full", roundTrip<SharedUser>,
     R"({"share_id":1,"user_id":2,"shared_user_id":3,"server_id":4,"email":"e","can_power_actions":1,)"
     R"("can_send_commands":0,"can_file_access":1,"can_schedules":0,"can_plugins":1,"can_database":0,)"
     R"("can_backups":1,"created_at":"c"})",
     nullptr},
    {"SharedUsersResp", roundTrip<SharedUsersResp>,
     R"({"shared_users":[{"share_id":1,"server_id":4,"email":"e","can_power_actions":1,"can_send_commands":1,)"
     R"("can_file_access":1,"can_schedules":1,"can_plugins":1,"can_database":1,"can_backups":1}]})",
     nullptr},
    {"InstalledPluginInfo full", roundTrip<InstalledPluginInfo>,
     R"({"id":1,"server_id":2,"user_id":3,"source":"modrinth","external_id":"x","slug":"s","name":"n",)"
     R"("version":"1.0","file_path":"plugins/x.jar","plugin_type":"plugin","icon_url":"i","installed_at":"t"})",
     nullptr},
    {"InstalledPluginCreate minimal", roundTrip<InstalledPluginCreate>,
     R"({"server_id":2,"source":"s","external_id":"x","name":"n","file_path":"f","plugin_type":"mod"})",
     nullptr},
    {"InstalledPluginsResp", roundTrip<InstalledPluginsResp>,
     R"({"plugins":[{"id":1,"server_id":2,"source":"s","external_id":"x","name":"n","file_path":"f","plugin_type":"p"}]})",
     nullptr},
    {"InstalledPluginIDResp reads id into its own field", roundTrip<InstalledPluginIDResp>,
     R"({"id":"42","error":"x"})", R"({"error":"x","id":42})"},
    {"UserSettingsResp", roundTrip<UserSettingsResp>,
     R"({"settings":{"ftp_port":"21","mysql_port":3306}})",
     R"({"settings":{"ftp_port":21,"mysql_port":3306}})"},
    {"FarwireConnectResp", roundTrip<FarwireConnectResp>,
     R"({"connect_url":"https://fw/c","mode":"cli","state":"st","poll_url":"https://fw/p","expires_in":600})",
     nullptr},
    {"FarwireConnectStatusResp full", roundTrip<FarwireConnectStatusResp>,
     R"({"connected":true,"status":"done","farwire_email":"e","farwire_user_id":"u","expires_in":5,"service_token":"s"})",
     nullptr},
    {"FarwireConnectStatusResp empty", roundTrip<FarwireConnectStatusResp>, "{}", "{}"},
    {"FarwireStatusResp", roundTrip<FarwireStatusResp>,
     R"({"connected":true,"farwire_email":"e","farwire_user_id":"u","connected_at":"c","service_token":"s",)"
     R"("quota":{"tunnels_used":1,"tunnels_limit":3,"extra_ports_used":0,"extra_ports_limit":2}})",
     nullptr},
    {"DiscordConnectResp", roundTrip<DiscordConnectResp>, R"({"connect_url":"https://d"})",
     nullptr},
    {"DiscordStatusResp", roundTrip<DiscordStatusResp>,
     R"({"connected":true,"discord_user_id":"1","discord_username":"n","discord_avatar":"a","connected_at":"c","reauth_required":true})",
     nullptr},
    {"DiscordGuildsResp", roundTrip<DiscordGuildsResp>,
     R"({"connected":true,"guilds":[{"id":"1","name":"g","icon":"i","owner":true},{"id":"2","name":"h"}]})",
     nullptr},
    {"TunnelInfo full", roundTrip<TunnelInfo>,
     R"({"id":"r1","tunnel_id":"t1","farwire_id":"f1","type":"server","ip":"1.2.3.4","region":"eu",)"
     R"("connection_address":"a:1","address":"a","connection_host":"h","control_host":"ch","control_token":"ct",)"
     R"("remote_port":30000,"local_port":25565,"local_host":"127.0.0.1","port":25565,"protocol":"tcp","status":"up",)"
     R"("extra_ports":[{"id":"x","tunnel_id":"t1","label":"l","local_port":1,"remote_port":2,"protocol":"udp",)"
     R"("created_at":"c","updated_at":"u"}],"game_preset_id":"g","game_preset":{"id":"g","slug":"minecraft"}})",
     nullptr},
    {"TunnelInfo empty", roundTrip<TunnelInfo>, "{}", "{}"},
    {"ServerTunnelResp", roundTrip<ServerTunnelResp>,
     R"({"tunnel_id":"t","farwire_id":"f","port":1,"protocol":"tcp","type":"server","ip":"i","region":"r",)"
     R"("connection_address":"ca","address":"a","connection_host":"h","control_host":"c","control_token":"k",)"
     R"("remote_port":2,"local_port":3,"local_host":"l","status":"s","extra_ports":[{"remote_port":4}]})",
     nullptr},
    {"CreateTunnelResp", roundTrip<CreateTunnelResp>, R"({"tunnel":{"tunnel_id":"t"}})", nullptr},
    {"CreateServiceTunnelResp", roundTrip<CreateServiceTunnelResp>,
     R"({"tunnel":{"type":"webpanel"}})", nullptr},
    {"ToggleTunnelResp", roundTrip<ToggleTunnelResp>,
     R"({"type":"server","new_status":"inactive"})", nullptr},
    {"ServiceTunnelInfo empty keeps id and port", roundTrip<ServiceTunnelInfo>, "{}",
     R"({"id":0,"port":0})"},
    {"ServiceTunnelsResp", roundTrip<ServiceTunnelsResp>,
     R"({"tunnels":[{"id":1,"device_id":"d","tunnel_id":"t","farwire_id":"f","port":8090,"protocol":"tcp",)"
     R"("type":"webpanel","ip":"i","region":"r","connection_address":"ca","address":"a","connection_host":"h",)"
     R"("control_host":"c","control_token":"k","remote_port":2,"local_port":8090,"local_host":"l","status":"s",)"
     R"("extra_ports":[{"id":"e"}]}]})",
     nullptr},
    {"null body gives the zero record", roundTrip<BaseResp>, "null", "{}"},
};

TEST(RecordsTest, DecodeAndWriteBack) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    auto out = row.fn(row.in);
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(*out, row.want ? row.want : row.in);
  }
}

struct BadRow {
  const char* name;
  RoundTrip fn;
  const char* in;
  const char* want_error;  // a part of the message
};

const BadRow kBadRows[] = {
    {"text field holds a number", roundTrip<Server>, R"({"id":1,"name":5})", "name"},
    {"list field holds an object", roundTrip<ServersResp>, R"({"servers":{}})", "servers"},
    {"nested FlexInt holds letters", roundTrip<GamesResp>,
     R"({"games":[{"extra_ports":[{"port":"abc"}]}]})", R"(FlexInt: cannot parse "abc" as int)"},
    {"nested FlexInt holds a boolean", roundTrip<ServersResp>, R"({"servers":[{"id":true}]})",
     "FlexInt: cannot parse true as int"},
    {"optional text holds a number", roundTrip<User>, R"({"avatar":5})", "avatar"},
    {"boolean holds a string", roundTrip<AvatarBorder>, R"({"animated":"yes"})", "animated"},
    {"plain integer holds a fraction", roundTrip<ScheduleCreate>, R"({"server_id":1.5})",
     "server_id"},
    {"plain integer holds a string", roundTrip<ScheduleCreate>, R"({"server_id":"1"})",
     "server_id"},
    {"head field holds a number", roundTrip<UserResp>, R"({"error":404})", "error"},
    {"token holds a number", roundTrip<LoginResp>, R"({"token":123})", "token"},
    {"connected holds a string", roundTrip<FarwireStatusResp>, R"({"connected":"true"})",
     "connected"},
    {"record holds a list", roundTrip<UserResp>, R"({"user":[]})", "user"},
    {"body is a list", roundTrip<ServersResp>, "[]", "array"},
    {"body is not JSON", roundTrip<ServersResp>, "<html>", "invalid JSON"},
    {"empty body", roundTrip<BaseResp>, "", "invalid JSON"},
};

// The game slug of a server and of a catalogue game is normalised where it is decoded, so the
// rest of the program compares it as the game catalogue spells it.
TEST(RecordsTest, GameSlugsAreNormalisedWhenDecoded) {
  for (const char* given : {"Minecraft", " minecraft ", "MINECRAFT\t", "minecraft"}) {
    Server s;
    ASSERT_TRUE(FromJson(base::Json{{"id", 1}, {"game_slug", given}}, s)) << given;
    EXPECT_EQ(s.game_slug, "minecraft") << given;
    Game g;
    ASSERT_TRUE(FromJson(base::Json{{"id", 1}, {"slug", given}}, g)) << given;
    EXPECT_EQ(g.slug, "minecraft") << given;
  }
}

TEST(RecordsTest, WrongTypeFailsTheWholeDecode) {
  for (const auto& row : kBadRows) {
    SCOPED_TRACE(row.name);
    auto out = row.fn(row.in);
    ASSERT_FALSE(out) << *out;
    EXPECT_NE(out.error().What().find(row.want_error), std::string::npos) << out.error().What();
  }
}

TEST(RecordsTest, FailedDecodeLeavesTheRecordAlone) {
  UserResp r;
  r.message = "before";
  EXPECT_FALSE(DecodeJSON(R"({"message":"after","user":{"id":"x"}})", r));
  EXPECT_EQ(r.message, "before");
}

TEST(FlexIntTest, DecodesByTheLenientRules) {
  struct Case {
    const char* json;
    std::int64_t want;
  };
  const Case ok[] = {{"7", 7},
                     {R"("7")", 7},
                     {"7.9", 7},
                     {"-3.7", -3},
                     {"null", 0},
                     {R"("")", 0},
                     {R"("-12")", -12},
                     {R"("+5")", 5},
                     {"1e3", 1000},
                     {"0", 0},
                     {"-9223372036854775808", INT64_MIN},
                     {R"("9223372036854775807")", INT64_MAX}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.json);
    auto v = FlexInt::FromJson(base::Json::parse(c.json));
    ASSERT_TRUE(v) << v.error().What();
    EXPECT_EQ(v->Int(), c.want);
  }

  struct Bad {
    const char* json;
    const char* message;
  };
  const Bad bad[] = {
      {R"("7.9")", R"(FlexInt: cannot parse "7.9" as int: parsing "7.9": invalid syntax)"},
      {R"("seven")", R"(FlexInt: cannot parse "seven" as int: parsing "seven": invalid syntax)"},
      {R"(" 7")", R"(FlexInt: cannot parse " 7" as int: parsing " 7": invalid syntax)"},
      {R"("+-7")", R"(FlexInt: cannot parse "+-7" as int: parsing "+-7": invalid syntax)"},
      {"true", R"(FlexInt: cannot parse true as int: parsing "true": invalid syntax)"},
      {"false", R"(FlexInt: cannot parse false as int: parsing "false": invalid syntax)"},
      {"[1]", R"(FlexInt: cannot parse [1] as int: parsing "[1]": invalid syntax)"},
      {R"("99999999999999999999")",
       R"(FlexInt: cannot parse "99999999999999999999" as int: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    auto v = FlexInt::FromJson(base::Json::parse(c.json));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().What(), c.message);
  }
  EXPECT_FALSE(FlexInt::FromJson(base::Json::parse("1e30")));
}

TEST(FlexIntTest, MissingKeyIsZeroAndWritingIsAPlainNumber) {
  Server s;
  ASSERT_TRUE(DecodeJSON(R"({"name":"x"})", s));
  EXPECT_EQ(s.port.Int(), 0);
  s.port = 42;
  EXPECT_EQ(s.port.String(), "42");
  auto j = ToJson(s);
  EXPECT_TRUE(j["port"].is_number_integer());
  EXPECT_EQ(base::DumpJson(j["port"]), "42");
}

TEST(BaseRespTest, ErrTextAndOKComeFromTheRecordNotTheBody) {
  BaseResp r;
  ASSERT_TRUE(DecodeJSON(R"({"success":true,"error":"Bad thing","message":"m"})", r));
  EXPECT_FALSE(r.OK());  // only the client's status sets success
  EXPECT_EQ(r.ErrText(), "Bad thing");
  r.error.clear();
  EXPECT_EQ(r.ErrText(), "m");
  r.message.clear();
  EXPECT_EQ(r.ErrText(), "Request failed.");
}

TEST(RecordsTest, InstalledPluginIDRespKeepsTheHeadIdZero) {
  InstalledPluginIDResp r;
  ASSERT_TRUE(DecodeJSON(R"({"id":42})", r));
  EXPECT_EQ(r.id.Int(), 42);
  EXPECT_EQ(static_cast<BaseResp&>(r).id.Int(), 0);
}

TEST(RecordsTest, FarwireStatusKnowsWhetherTheLinkStateWasSent) {
  struct Case {
    const char* json;
    bool known, connected;
  };
  const Case cases[] = {{"{}", false, false},
                        {R"({"connected":null})", false, false},
                        {R"({"connected":false})", true, false},
                        {R"({"connected":true})", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    FarwireStatusResp r;
    ASSERT_TRUE(DecodeJSON(c.json, r));
    EXPECT_EQ(r.connection_known, c.known);
    EXPECT_EQ(r.connected, c.connected);
  }
}

TEST(RecordsTest, ServerCreateWritesOnlyTheFourRequiredKeysWhenTheRestIsEmpty) {
  ServerCreate c{.name = "My server", .game_id = 3, .path = "C:\\s", .port = 27015};
  EXPECT_EQ(base::DumpJson(ToJson(c)),
            R"({"name":"My server","game_id":3,"path":"C:\\s","port":27015})");
}

TEST(RecordsTest, ExtraPortDisplayTexts) {
  struct Case {
    const char* label;
    const char* protocol;
    int remote;
    const char* want_label;
    const char* want_protocol;
  };
  const Case cases[] = {{"Query", "udp", 1, "Query", "UDP"},
                        {"  ", "", 27016, "Port 27016", "TCP"},
                        {"", " tcp ", 5, "Port 5", " TCP "}};
  for (const auto& c : cases) {
    FarwireExtraPort p{.label = c.label, .remote_port = c.remote, .protocol = c.protocol};
    EXPECT_EQ(p.LabelDisplay(), c.want_label);
    EXPECT_EQ(p.ProtocolDisplay(), c.want_protocol);
  }
}

}  // namespace
}  // namespace kv::api
