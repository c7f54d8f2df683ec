// Discord webhook addresses: which ones a server's webhook may be saved with, and where its test
// message may go. Pure text work.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::host {

// The hosts a Discord webhook address may name (https, port 443 only).
std::vector<std::string> DiscordWebhookHosts();

// A Discord webhook endpoint: https on the default port, one of `hosts`, no user information or
// fragment, the path /api[/vN]/webhooks/<id>/<token>. With `allow_loopback_http` (a test
// switch), also plain http to 127.0.0.1 on any port when `hosts` names it.
bool AcceptedWebhookURL(std::string_view url,
                        const std::vector<std::string>& hosts = DiscordWebhookHosts(),
                        bool allow_loopback_http = false);

// The address a test message goes to: an accepted webhook address on discord.com or
// discordapp.com itself (or 127.0.0.1 behind the test switch) whose query is rebuilt from
// with_components=true and the given "wait" and "thread_id" when valid; nothing when refused.
std::optional<std::string> DiscordWebhookTestURL(
    std::string_view text, const std::vector<std::string>& hosts = DiscordWebhookHosts(),
    bool allow_loopback_http = false);

}  // namespace kv::host
