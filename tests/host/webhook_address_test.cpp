/*
 * Checks which webhook addresses are accepted and how the address of a test message is built from
 * one. AcceptedWebhookURL answers yes or no, while DiscordWebhookTestURL gives a rebuilt address
 * or nullopt for a refusal. The second is stricter about hosts: canary.discordapp.com passes the
 * first and is refused by the second. The tests are tables of inputs and share no state.
 */
#include "host/webhook_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace kv::host {
namespace {

TEST(WebhookAddress, TheDefaultHostsAndTheTestAddress) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://discord.com/api/webhooks/123/abc_DEF-9", true},
      {"https://DISCORD.com:443/api/v10/webhooks/123/abc", true},
      {"https://canary.discordapp.com/api/webhooks/1/t", true},
      {"https://xyz.discord.com/api/webhooks/1/t", false},
      {"https://discord.com/api/webhooks/abc/def", false},
      {"https://discord.com/api/webhooks/1/t/", false},
      {"http://127.0.0.1:9/api/webhooks/1/t", false},  // only behind the test switch
  };
  // Host names match in any case, but an unknown subdomain, an id that isn't a number and a
  // trailing slash are each refused.
  for (const auto& c : cases) EXPECT_EQ(AcceptedWebhookURL(c.url), c.ok) << c.url;

  // `wait` is kept as true or false only, so wait=1 is dropped like the unknown foo.
  EXPECT_EQ(DiscordWebhookTestURL("https://discord.com/api/webhooks/1/t?wait=1&foo=bar"),
            "https://discord.com/api/webhooks/1/t?with_components=true");
  // Spaces around the address are trimmed, and the parameters come out sorted by name, not in the
  // order given.
  EXPECT_EQ(
      DiscordWebhookTestURL(" https://discord.com/api/webhooks/1/t?wait=false&thread_id=42 "),
      "https://discord.com/api/webhooks/1/t?thread_id=42&wait=false&with_components=true");
  // A bad thread_id refuses the whole address, where a bad `wait` is merely left out.
  EXPECT_EQ(DiscordWebhookTestURL("https://discord.com/api/webhooks/1/t?thread_id=abc"),
            std::nullopt);
  EXPECT_EQ(DiscordWebhookTestURL(
                "https://discord.com/api/webhooks/1/t?thread_id=99999999999999999999"),
            std::nullopt);
}

// Where a test message may go, with the default hosts: Discord's own two hosts over https
// on port 443, a webhook path, and a query rebuilt from the parameters Discord knows.
TEST(WebhookAddress, TheTestGoesOnlyToDiscordsWebhookHosts) {
  // Of a repeated `wait` the first value counts, and an empty thread_id is dropped, not refused.
  // The host comes out in lower case and an explicit :443 stays. The thread id must fit in 64
  // unsigned bits: 18446744073709551615 passes and one more is refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://discord.com/api/webhooks/1/t",
       "https://discord.com/api/webhooks/1/t?with_components=true"},
      {"https://discord.com:443/api/webhooks/1/t",
       "https://discord.com:443/api/webhooks/1/t?with_components=true"},
      {"https://DISCORD.COM/api/webhooks/1/t",
       "https://discord.com/api/webhooks/1/t?with_components=true"},
      {"https://discordapp.com/api/v10/webhooks/123/abc_DEF-9",
       "https://discordapp.com/api/v10/webhooks/123/abc_DEF-9?with_components=true"},
      {"https://discord.com/api/webhooks/1/t?wait=true&wait=false&thread_id=",
       "https://discord.com/api/webhooks/1/t?wait=true&with_components=true"},
      {"https://discord.com/api/webhooks/1/t?wait=TRUE",
       "https://discord.com/api/webhooks/1/t?with_components=true"},
      {"https://discord.com/api/webhooks/1/t?thread_id=18446744073709551615",
       "https://discord.com/api/webhooks/1/t?thread_id=18446744073709551615&with_components=true"},
      {"http://discord.com/api/webhooks/1/t", std::nullopt},
      {"https://user:pw@discord.com/api/webhooks/1/t", std::nullopt},
      {"https://discord.com/api/webhooks/1/t#frag", std::nullopt},
      {"https://discord.com:8443/api/webhooks/1/t", std::nullopt},
      {"https://ptb.discord.com/api/webhooks/1/t", std::nullopt},
      {"https://canary.discordapp.com/api/webhooks/1/t", std::nullopt},
      {"https://discord.com.evil.example/api/webhooks/1/t", std::nullopt},
      {"https://discord.com/api/webhooks/abc/def", std::nullopt},
      {"https://discord.com/api/webhooks/1/t/", std::nullopt},
      {"https://discord.com/api/webhooks/1/t%2F..", std::nullopt},
      {"https://discord.com/api/webhooks/1/t?thread_id=-1", std::nullopt},
      {"https://discord.com/api/webhooks/1/t?thread_id=18446744073709551616", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(DiscordWebhookTestURL(url), want) << url;
}

}  // namespace
}  // namespace kv::host
