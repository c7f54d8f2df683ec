// The JSON bodies the panel's routes decode, as a signed-in browser (or a script with its
// cookie) posts them: a panel on the loopback over a Host signed in to the tests' account
// stand-in, the input posted as the owner to one of a handful of real routes (schedules,
// webhooks, file operations, start arguments, shares, the store's preferences, general settings,
// sign-in). Checked: every body gets an answer in JSON that parses, never an internal error
// (outside the file routes, which report the file system's refusals so); the panel keeps serving.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/client.h"
#include "base/json.h"
#include "exchange.h"
#include "fuzz.h"
#include "host/host.h"
#include "local/manager.h"
#include "net/http_client.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/temp_config.h"
#include "tunnel/registry.h"
#include "webpanel/service.h"

KV_FUZZ_TOKENS("{\"name\":\"Nightly\",\"action\":\"restart\",\"schedule_type\":\"daily\","
               "\"time_of_day\":\"04:00\"}",
               "\"action\"", "\"schedule_type\"", "\"interval_minutes\"", "\"days_of_week\"",
               "\"run_at\"", "\"command_text\"", "\"url\"", "\"events\"", "\"path\"", "\"name\"",
               "\"content\"", "\"from\"", "\"to\"", "\"args\"", "\"email\"", "\"password\"",
               "\"permissions\"", "\"can_file_access\"", "\"show_revenue\"", "null", "true", "[]",
               "{}", "1e400", "-1", "9223372036854775808", "\"\\u0000\"", "\"../\"", "\"/\"",
               "https://discord.com/api/webhooks/1/x", "once", "weekly", "interval", "backup")

namespace {

constexpr std::int64_t kOwnerID = 1;
const std::string kOwner = "owner@example.com";
const std::string kDevice = "dev-this";

struct Panel {
  kv::testing::TempConfig config;
  kv::testing::FakeAccountAPI api;
  std::shared_ptr<kv::session::Store> store = std::make_shared<kv::session::Store>();
  std::shared_ptr<kv::api::Client> client;
  std::shared_ptr<kv::local::Manager> manager;
  std::shared_ptr<kv::tunnel::Registry> registry;
  std::unique_ptr<kv::host::Host> host;
  std::unique_ptr<kv::webpanel::Service> service;
  std::string cookie;

  Panel() {
    api.KeepEarlierTokens();
    api.AddAccount({.id = kOwnerID, .email = kOwner, .password = "owner-pw", .username = "host"});
    std::string folder = config.Root() + "/servers/s11";
    std::filesystem::create_directories(folder + "/world");
    kv::fuzz::WriteFile(folder + "/server.properties", "server-port=19132\n");
    api.SetServers(kOwner, kv::base::Json::array({{{"id", 11},
                                                   {"name", "Alpha"},
                                                   {"game_id", 5},
                                                   {"game_name", "Minecraft Bedrock"},
                                                   {"game_slug", "minecraft_bedrock"},
                                                   {"path", folder},
                                                   {"port", 19132},
                                                   {"status", "offline"},
                                                   {"created_at", "2025-03-01 14:05:09"},
                                                   {"device_id", kDevice},
                                                   {"device_name", "PC"},
                                                   {"public_ip", "203.0.113.7"}}}));
    kv::session::State signed_in{
        .email = kOwner, .token = api.IssueToken(kOwner), .device_id = kDevice};
    if (!store->Save(signed_in)) kv::fuzz::Fail("cannot save the session");
    client = std::make_shared<kv::api::Client>(
        kv::api::NewAccountHTTPClient(), signed_in, "",
        kv::api::ClientOptions{.base_url = api.URL(), .store = store});
    manager = std::make_shared<kv::local::Manager>(
        kv::local::Manager::Options{.stop_grace = std::chrono::milliseconds(400),
                                    .store = std::make_shared<kv::session::Store>()});
    registry = std::make_shared<kv::tunnel::Registry>(manager, kv::tunnel::Registry::Options{});
    kv::host::HostOptions ho;
    ho.lan_ipv4 = [] { return std::string("192.0.2.50"); };
    for (auto& url : ho.reachability.ip_echo_urls) url = "http://127.0.0.1:9/";
    ho.tunnels = registry;
    host = std::make_unique<kv::host::Host>(client, manager, ho);
    service = std::make_unique<kv::webpanel::Service>(*host, 0);
    auto l = kv::net::Listener::Listen("127.0.0.1", 0);
    if (!l || !service->StartWithListener(std::move(*l))) kv::fuzz::Fail("cannot start the panel");
    auto r = call("POST", "/api/auth/login",
                  "{\"email\":\"owner@example.com\",\"password\":\"owner-pw\"}");
    auto set = r.headers.find("Set-Cookie");
    if (r.status != 200 || set == r.headers.end()) kv::fuzz::Fail("cannot sign in: " + r.body);
    std::string c = set->second;
    cookie = c.substr(0, c.find(';'));
  }

  ~Panel() {
    service.reset();
    host.reset();
    registry.reset();
    manager.reset();
  }

  kv::net::HttpClient::Response call(const std::string& method, const std::string& path,
                                     const std::string& body) {
    kv::net::HttpClient http(kv::net::HttpClient::Options{.timeout = std::chrono::seconds(20)});
    kv::net::HttpClient::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(service->Port()) + path;
    r.body = body;
    r.headers.emplace("Content-Type", "application/json");
    r.headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(service->Port()));
    if (!cookie.empty()) r.headers.emplace("Cookie", cookie);
    auto resp = http.Do(kv::Context::Background(), r);
    if (!resp) kv::fuzz::Fail("no answer from the panel for " + path + ": " + resp.error().What());
    return std::move(*resp);
  }
};

std::unique_ptr<Panel> g_panel;

struct Route {
  const char* method;
  const char* path;
};
constexpr Route kRoutes[] = {
    {"POST", "/api/server/11/schedules"},       {"PUT", "/api/server/11/schedules/1"},
    {"POST", "/api/server/11/webhooks"},        {"POST", "/api/server/11/files/mkdir"},
    {"POST", "/api/server/11/files/rename"},    {"POST", "/api/server/11/files/write"},
    {"POST", "/api/server/11/settings/args"},   {"POST", "/api/server/11/users/add"},
    {"POST", "/api/server/11/tebex/preferences"}, {"PATCH", "/api/general-settings"},
    {"POST", "/api/auth/login"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!g_panel) {
    g_panel = std::make_unique<Panel>();
    std::atexit([] { g_panel.reset(); });
  }
  kv::fuzz::Input in(data, size);
  const Route& route = kRoutes[in.Byte() % std::size(kRoutes)];
  std::string body(in.Rest());
  auto r = g_panel->call(route.method, route.path, body);
  // The file routes answer 500 for what the file system refuses (a write onto a folder), as the
  // browser expects; for the others a body is the caller's fault or the account's answer.
  const bool files = std::string_view(route.path).find("/files/") != std::string_view::npos;
  if (r.status >= 500 && r.status != 502 && r.status != 503 && !files) {
    kv::fuzz::Fail("an internal error for a body of " + std::string(route.path) + ": " + r.body);
  }
  auto type = r.headers.find("Content-Type");
  if (type != r.headers.end() && type->second.starts_with("application/json") &&
      !kv::base::ParseJson(r.body)) {
    kv::fuzz::Fail("a reply of " + std::string(route.path) + " that is not JSON: " + r.body);
  }
  auto again = g_panel->call("GET", "/api/servers", "");
  if (again.status != 200) kv::fuzz::Fail("the panel stopped serving: " + again.body);
  return 0;
}
