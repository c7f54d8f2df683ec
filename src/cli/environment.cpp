#include "cli/environment.h"

#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "base/version.h"
#include "bot/discord.h"

namespace kv::cli {

namespace {

// The variable when it is set and not empty.
void setFrom(std::string& field, const char* name) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') field = v;
}

// An address: trimmed and without trailing slashes; a variable that leaves nothing changes
// nothing.
void addressFrom(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  std::string url(base::TrimSpace(v));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.empty()) field = url;
}

// A key: trimmed; a variable that leaves nothing changes nothing.
void keyFrom(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  if (std::string key(base::TrimSpace(v)); !key.empty()) field = key;
}

// The trimmed variable, or `def` when it is unset or blank.
std::string textOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (!v) return def;
  auto t = base::TrimSpace(v);
  return t.empty() ? def : std::string(t);
}

double numberOr(const char* name, double def) {
  const char* v = std::getenv(name);
  if (!v) return def;
  auto n = base::ParseDouble(base::TrimSpace(v));
  return n ? *n : def;
}

errorreport::Config reportsFromEnvironment() {
  errorreport::Config c;
  // The collector address is a deployment setting; a build without one reports nothing.
  c.dsn = textOr("GLITCHTIP_DSN", "");
  c.environment = textOr("GLITCHTIP_ENVIRONMENT", "production");
  c.release = textOr("GLITCHTIP_RELEASE", "kestrova-cli@" + std::string(kVersion));
  c.app_kind = textOr("GLITCHTIP_APP_KIND", "cli");
  c.server_name = textOr("GLITCHTIP_SERVER_NAME", "");
  c.sample_rate = numberOr("GLITCHTIP_SAMPLE_RATE", 1.0);
  c.traces_sample_rate = numberOr("GLITCHTIP_TRACES_SAMPLE_RATE", 0.05);
  auto on = base::ToLower(textOr("GLITCHTIP_ENABLED", "true"));
  c.enabled = !c.dsn.empty() && (on == "1" || on == "yes" || on == "true");
  return c;
}

bool switchOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

Environment ReadEnvironment() {
  Environment e;
  e.reports = reportsFromEnvironment();

  addressFrom(e.account_api_url, "KESTROVA_API_URL");
  setFrom(e.farwire_api_url, "FARWIRE_API_BASE_URL");
  if (const char* v = std::getenv("KV_DEBUG"); v != nullptr && *v != '\0') {
    e.account_debug_log = true;
  }

  setFrom(e.install.mojang_meta_url, "KESTROVA_MOJANG_META_URL");
  setFrom(e.install.paper_api_url, "KESTROVA_PAPER_API_URL");
  setFrom(e.install.purpur_api_url, "KESTROVA_PURPUR_API_URL");
  setFrom(e.install.fabric_meta_url, "KESTROVA_FABRIC_META_URL");
  setFrom(e.install.bedrock_api_url, "KESTROVA_BEDROCK_API_URL");
  setFrom(e.install.bedrock_archive_url, "KESTROVA_BEDROCK_ARCHIVE_URL");
  setFrom(e.install.modrinth_api_url, "KESTROVA_MODRINTH_API_URL");
  keyFrom(e.install.curseforge_api_key, "CURSEFORGE_API_KEY");

  setFrom(e.catalogue.modrinth_api_url, "KESTROVA_MODRINTH_API_URL");
  setFrom(e.catalogue.modrinth_site_url, "KESTROVA_MODRINTH_SITE_URL");
  setFrom(e.catalogue.umod_url, "KESTROVA_UMOD_URL");
  setFrom(e.catalogue.cfx_forum_url, "KESTROVA_CFX_FORUM_URL");
  setFrom(e.catalogue.github_url, "KESTROVA_CATALOGUE_GITHUB_URL");
  keyFrom(e.catalogue.curseforge_api_key, "CURSEFORGE_API_KEY");
  keyFrom(e.catalogue.steam_web_api_key, "STEAM_WEB_API_KEY");

  addressFrom(e.update.versions_url, "KESTROVA_VERSIONS_URL");
  addressFrom(e.update.download_url, "KESTROVA_DOWNLOAD_URL");
  addressFrom(e.update.download_page_url, "KESTROVA_DOWNLOAD_PAGE_URL");
  addressFrom(e.update.releases_api_url, "KESTROVA_RELEASES_API_URL");
  addressFrom(e.update.releases_url, "KESTROVA_RELEASES_URL");

  e.discord_api_url = bot::DiscordOptions{}.api_url;
  setFrom(e.discord_api_url, "KESTROVA_DISCORD_API_URL");
  addressFrom(e.site_url, "KESTROVA_SITE_URL");
  if (const char* v = std::getenv("KESTROVA_IP_ECHO_URLS"); v != nullptr) {
    for (const auto& part : base::Split(v, ',')) {
      if (auto url = base::TrimSpace(part); !url.empty()) e.ip_echo_urls.emplace_back(url);
    }
  }
  e.background.no_service = switchOn("KV_NO_SERVICE");

  return e;
}

}  // namespace kv::cli
