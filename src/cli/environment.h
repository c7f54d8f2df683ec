// What the program takes from its environment: read once when the program starts and handed to
// the services a mode creates, so that no component deep down reads a variable of its own.
// Addresses point at the real services unless a variable moves them (tests and the offline
// stand-ins aim them at 127.0.0.1).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/clock.h"
#include "catalogue/catalogue.h"
#include "errorreport/errorreport.h"
#include "install/settings.h"
#include "platform/spawn.h"
#include "service/background.h"
#include "update/settings.h"
#include "webpanel/integration_settings.h"

namespace kv::cli {

struct Environment {
  // Error reporting: GLITCHTIP_DSN, GLITCHTIP_ENABLED (default "true": "1", "yes", "true" in any
  // case), GLITCHTIP_ENVIRONMENT, GLITCHTIP_RELEASE, GLITCHTIP_APP_KIND, GLITCHTIP_SERVER_NAME,
  // GLITCHTIP_SAMPLE_RATE, GLITCHTIP_TRACES_SAMPLE_RATE, each trimmed; blank is unset.
  errorreport::Config reports;
  // The account service (KESTROVA_API_URL, trimmed, without trailing slashes).
  std::string account_api_url = std::string(api::kDefaultBaseURL);
  // The account client's debug log of its Discord and profile calls (KV_DEBUG not empty).
  bool account_debug_log = false;
  // The one Farwire agent host every call goes to, in place of the two with failover
  // (FARWIRE_API_BASE_URL); "" for those two.
  std::string farwire_api_url;
  // The installers: KESTROVA_MOJANG_META_URL, KESTROVA_PAPER_API_URL, KESTROVA_PURPUR_API_URL,
  // KESTROVA_FABRIC_META_URL, KESTROVA_BEDROCK_API_URL, KESTROVA_BEDROCK_ARCHIVE_URL,
  // KESTROVA_MODRINTH_API_URL; CURSEFORGE_API_KEY.
  install::Settings install;
  // The plugin catalogue: KESTROVA_MODRINTH_API_URL, KESTROVA_MODRINTH_SITE_URL,
  // KESTROVA_UMOD_URL, KESTROVA_CFX_FORUM_URL, KESTROVA_CATALOGUE_GITHUB_URL;
  // CURSEFORGE_API_KEY, STEAM_WEB_API_KEY.
  catalogue::Settings catalogue;
  // The panel's integrations (the program sends a store's secret key to Tebex alone).
  webpanel::IntegrationSettings integrations;
  // The update check and installer: KESTROVA_VERSIONS_URL, KESTROVA_DOWNLOAD_URL,
  // KESTROVA_DOWNLOAD_PAGE_URL, KESTROVA_RELEASES_API_URL, KESTROVA_RELEASES_URL (trimmed,
  // without trailing slashes).
  update::Settings update;
  // Discord's REST API (KESTROVA_DISCORD_API_URL).
  std::string discord_api_url;
  // The IP-echo services of the connectivity watch and of the public-address lookup
  // (KESTROVA_IP_ECHO_URLS: comma-separated, each trimmed, blanks dropped); empty: their own.
  std::vector<std::string> ip_echo_urls;
  // The product's web site (KESTROVA_SITE_URL, trimmed, without trailing slashes).
  std::string site_url = "https://kestrova.com";
  // The background service: the terminal UI runs without it (KV_NO_SERVICE=1).
  service::BackgroundService::Options background;
  // The clock of the run: its stamps and schedules (tests move it).
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
  // How often the panel's schedule runner looks for a schedule that is due.
  std::chrono::milliseconds schedule_tick{30'000};
  // Leaves servers untied from their supervisor (local::Manager::Options::untie_servers): only
  // the tests' own program sets it.
  std::function<Result<platform::Command>(const platform::Command&)> untie_servers;
};

// The environment of this process.
Environment ReadEnvironment();

}  // namespace kv::cli
