// Where the panel's integrations reach outside services, and which addresses of those services
// it accepts. The run modes use the defaults; tests point them at stand-ins on 127.0.0.1.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/webhook_address.h"

namespace kv::webpanel {

struct IntegrationSettings {
  // Hosts a Discord webhook address may name (https, port 443 only).
  std::vector<std::string> webhook_hosts = host::DiscordWebhookHosts();
  // Hosts of the Discord account-link page.
  std::vector<std::string> discord_web_hosts = {"discord.com", "discordapp.com"};
  // Hosts of the tunnelling service's account-link page.
  std::vector<std::string> farwire_web_hosts = {"farwire.net", "www.farwire.net"};
  // The support-ticket service: scheme and host (no path); the proxy appends its own path.
  std::string support_url = "https://support.kestrova.com";
  // Where uploads to the support service are spooled; "" for the system's temporary folder.
  std::string support_spool_dir;
  // The Tebex plugin API (scheme and host, no trailing slash).
  std::string tebex_url = "https://plugin.tebex.io";
  // The product's web address, shown in test messages.
  std::string site_url = "https://kestrova.com";
  // Test switch: also accept plain http to 127.0.0.1 (any port) where a host list above names
  // "127.0.0.1", and a support_url of that form. Never set by a run mode.
  bool allow_loopback_http = false;
  // The tunnelling-account link poller: its tick and how long a link may stay pending.
  std::chrono::milliseconds link_poll{3000};
  std::chrono::milliseconds link_timeout{10 * 60 * 1000};
  // A new cloud backup's completion that finds the upload not yet in storage is asked again
  // after this times the attempts made so far.
  std::chrono::milliseconds backup_complete_retry_step{1500};
};

}  // namespace kv::webpanel
