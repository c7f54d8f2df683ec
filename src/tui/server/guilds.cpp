#include "tui/server/guilds.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "bot/discord.h"
#include "tui/localization_ui.h"
#include "tui/login.h"
#include "tui/server/format.h"
#include "tui/server/scene.h"
#include "tui/servers.h"
#include "tui/style/safe.h"
#include "tui/style/text.h"
#include "tui/uipref.h"

namespace kv::tui {

namespace {

constexpr int kGuildNameBytes = 30;
const char* const kGuildSpinner[] = {"|", "/", "-", "\\"};

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string buildBotInviteURL(std::string_view app_id, std::string_view guild_id,
                              std::string_view permissions) {
  using base::QueryEscape;
  return "https://discord.com/oauth2/authorize?client_id=" + QueryEscape(app_id) +
         "&scope=bot%20applications.commands&permissions=" + QueryEscape(permissions) +
         "&integration_type=0&guild_id=" + QueryEscape(guild_id) + "&disable_guild_select=true";
}

std::string botInvitePermissions(const Prefs& prefs) {
  const std::string stored(
      base::TrimSpace(prefs.Get(kBotInvitePermissionsPref, kBotInvitePermissionsDefault)));
  // Only a permission bit field: anything else would add to the link.
  const bool digits =
      !stored.empty() && stored.size() <= 20 &&
      std::all_of(stored.begin(), stored.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? stored : std::string(kBotInvitePermissionsDefault);
}

std::string guildRowName(std::string_view name) { return paneCut(name, kGuildNameBytes); }

BotPanelAddrs botPanelAddrs(const Services& svc, std::int64_t server_id) {
  const std::string path = "/server/" + std::to_string(server_id);
  BotPanelAddrs out{.main = webPanelHostURL(svc) + path};
  if (svc.panel->IsRunning()) {
    out.main = withoutTrailingSlash(svc.panel->BaseURL()) + path;
    out.second = withoutTrailingSlash(svc.panel->LocalURL()) + path;
    if (out.second == out.main) out.second.clear();
  }
  return out;
}

std::string discordManageCard(const Styles& styles, const Locale& loc, int width,
                              const BotPanelAddrs& addrs) {
  std::vector<std::string> lines = {
      styles.err.Bold().Render(uiText(loc, "To manage the bot, use the web panel at:")),
      styles.accent_bold.Render(SafeLine(addrs.main))};
  if (!addrs.second.empty()) lines.push_back(styles.mute_dim.Render(SafeLine(addrs.second)));
  return Style()
      .WithBorder(RoundedBorder(), Hex("#F87171"))
      .Padding(0, 1)
      .Width(std::max(width - 4, 10))
      .Render(base::Join(lines, "\n"));
}

// --- On the server screen ---

Cmd ServerScene::loadGuilds() const {
  // Neither answer's error is looked at: what came back is used, and a failed load keeps what
  // the landing had.
  return Cmd([svc = svc_, ext = ext_, id = m_.server.id.Int(), folder = m_.server.path] {
    DiscordGuildsMsg m{.server_id = id};
    if (auto r = svc->client->DiscordGuilds(svc->ctx)) m.resp = std::move(*r);
    bot::DiscordClient discord(svc->discord_api_url.empty()
                                   ? bot::DiscordOptions{}
                                   : bot::DiscordOptions{.api_url = svc->discord_api_url});
    auto [presence, err] = discord.BotPresence(svc->ctx, ext->BotToken(folder));
    m.app_id = presence.id;
    m.bot_guilds = std::move(presence.guilds);
    return Msg(std::move(m));
  });
}

Cmd ServerScene::loadBotPanel() const {
  return Cmd([svc = svc_, id = m_.server.id.Int()] {
    return Msg(ServerBotPanelMsg{.server_id = id, .addrs = botPanelAddrs(*svc, id)});
  });
}

Cmd ServerScene::showGuildLanding() {
  m_.guild_landing = true;
  if (!m_.guilds.empty() || m_.guild_loading) return {};
  m_.guild_loading = true;
  return loadGuilds();
}

std::string ServerScene::guildLandingView(int width) const {
  const Locale& loc = *svc_->locale;
  std::vector<std::string> lines = {
      styles_.card_title.Render(svc_->Text("Discord servers")),
      styles_.mute_dim.Render(
          svc_->Text("Enter: manage where the bot is  ·  invite where it isn't")),
      ""};
  if (m_.guild_loading) {
    lines.push_back(styles_.mute.Render(
        svc_->Format("{value1} Loading your Discord servers…",
                     {{"value1", kGuildSpinner[((m_.spinner_tick % 4) + 4) % 4]}})));
  } else if (m_.guilds.empty()) {
    lines.push_back(styles_.mute.Render(svc_->Text("No manageable Discord servers found.")));
    lines.push_back(styles_.mute_dim.Render(
        uiText(loc, "Connect Discord in global settings and make sure you have Manage Server.")));
  } else {
    for (size_t i = 0; i < m_.guilds.size(); ++i) {
      const auto& g = m_.guilds[i];
      const std::string marker = m_.bot_guilds.contains(g.id)
                                     ? styles_.ok.Render(svc_->Text("● bot here"))
                                     : styles_.mute.Render(svc_->Text("○ invite"));
      const std::string row = padCells(guildRowName(g.name), kGuildNameBytes) + "  " + marker;
      if (static_cast<int>(i) == m_.guild_idx) {
        lines.push_back(styles_.selected.Render("> " + row));
      } else {
        lines.push_back("  " + row);
      }
    }
  }
  lines.emplace_back("");
  lines.push_back(styles_.mute_dim.Render(
      svc_->Text("↑/↓ move   ·   enter select   ·   r refresh   ·   q back")));
  return styles_.panel.Width(width - 2).Render(base::Join(lines, "\n"));
}

Cmd ServerScene::handleGuildLandingKey(const KeyMsg& k) {
  const std::string& key = k.key;
  const int n = static_cast<int>(m_.guilds.size());
  if (key == "up" || key == "k") {
    if (m_.guild_idx > 0) --m_.guild_idx;
    return {};
  }
  if (key == "down" || key == "j") {
    if (m_.guild_idx < n - 1) ++m_.guild_idx;
    return {};
  }
  if (key == "enter") {
    if (m_.guild_idx < 0 || m_.guild_idx >= n) return {};
    const auto& g = m_.guilds[static_cast<size_t>(m_.guild_idx)];
    if (m_.bot_guilds.contains(g.id)) {
      m_.guild_landing = false;
      setSection(kSectionConsole);
      return refreshSection();
    }
    if (m_.bot_app_id.empty()) {
      setStatus(svc_->Text("Couldn't read the bot token, so the invite link can't be built."),
                true);
      return {};
    }
    setStatus(svc_->Format("Opening the invite for {value1} in your browser…",
                           {{"value1", SafeLine(g.name)}}),
              false);
    // The permission value is a preference: read off the loop.
    return Cmd([svc = svc_, app = m_.bot_app_id, guild = g.id] {
      std::string perms = botInvitePermissions(*svc->prefs);
      return openBrowser(svc, buildBotInviteURL(app, guild, perms), "").Run();
    });
  }
  if (key == "r") {
    m_.guild_loading = true;
    return loadGuilds();
  }
  if (key == "w") return openWebPanel();
  if (key == "q" || key == "esc") return leave(newServersScene(svc_, styles_));
  return {};
}

}  // namespace kv::tui
