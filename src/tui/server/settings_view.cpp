// The Settings section: one row per setting with the key that changes it, the tunnel with its
// extra ports, a Bedrock server's update state, and the update, token and delete actions. The
// server's own files are read in the background (ServerFolderRead); this draws the last read.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/bedrock.h"
#include "install/startscript.h"
#include "tui/localization_ui.h"
#include "tui/server/format.h"
#include "tui/server/scene.h"
#include "tui/servers.h"
#include "tui/style/safe.h"

namespace kv::tui {

std::string ServerScene::bedrockState(const std::string& installed) const {
  const std::string& latest = m_.bedrock_latest;
  if (m_.bedrock_check_error) {
    return svc_->Text("Could not check the latest Bedrock version. Try again later.");
  }
  if (latest.empty()) return svc_->Text("Checking the latest Bedrock version...");
  if (installed.empty()) {
    return svc_->Format("Latest stable: {version}. Installed version is unknown.",
                        {{"version", latest}});
  }
  if (install::BedrockNewer(latest, installed)) {
    return svc_->Format("Update available: {installed} → {latest}",
                        {{"installed", installed}, {"latest", latest}});
  }
  if (install::BedrockNewer(installed, latest)) {
    return svc_->Format("Installed version is newer than stable {version}. Downgrades are blocked.",
                        {{"version", latest}});
  }
  return svc_->Format("Bedrock {version} is up to date.", {{"version", installed}});
}

std::string ServerScene::settingsView(int a, int room) const {
  const api::Server& s = m_.server;
  const bool is_bot = bot();
  const bool bedrock = games::IsBedrock(s.game_slug);
  const bool fx = games::IsCfx(s.game_slug);
  const ServerFolderRead folder = m_.folder.value_or(ServerFolderRead{});
  // The marker file when it holds a version, else the account's version when it is one.
  const std::string installed =
      !folder.bedrock_installed.empty()
          ? folder.bedrock_installed
          : (install::IsBedrockVersion(s.game_version) ? s.game_version : std::string());

  // Laid out in full, then tighter when that is taller than the room: no blank lines, the
  // game's facts in one row, the actions in one line, and last the rows past the room cut.
  auto build = [&](bool tight) {
    std::vector<std::string> lines = {styles_.card_title.Render(svc_->Text("Server settings"))};
    if (!tight) lines.emplace_back("");
    auto row = [&](std::string_view label, const std::string& value) {
      lines.push_back("  " + styles_.mute.Render(padCells(svc_->Text(label), 10)) + " " +
                      SafeLine(value));
    };
    row(uiKey("n  Name"), s.name);
    if (!is_bot) {
      row(uiKey("p  Port"), s.port.String());
      row(uiKey("P  Path"), s.path);
    }
    const std::string game = coalesce({s.game_name, s.game_slug, "n/a"});
    const std::string version = bedrock ? installed : s.game_version;
    const bool has_version = !is_bot && !fx;
    if (tight && !is_bot) {
      std::string facts = game;
      if (has_version) facts += " · " + (version.empty() ? svc_->Text("Unknown") : version);
      if (!s.server_type.empty()) facts += " · " + s.server_type;
      row("Game", facts);
    } else {
      row("Game", game);
      if (has_version) row(uiKey("Version"), version.empty() ? svc_->Text("Unknown") : version);
      if (!is_bot) row(uiKey("Type"), s.server_type.empty() ? std::string("n/a") : s.server_type);
    }
    if (bedrock) {
      row(uiKey("Update"), bedrockState(installed));
      row(uiKey("N  Single public UDP port"), svc_->Text(folder.single_port ? "On" : "Off"));
    }
    if (m_.folder && install::StartCommandIsJava(folder.start_command)) {
      std::string mem = install::MemoryFromCommand(folder.start_command);
      row(uiKey("m  Memory"), mem.empty() ? svc_->Text("default") : mem);
    }
    if (!is_bot) {
      std::string cores = folder.cpu_cores == 1 ? svc_->Text("1 core")
                          : folder.cpu_cores <= 0
                              ? svc_->Text("All")
                              : svc_->Format("{count} cores", {{"count", folder.cpu_cores}});
      row(uiKey("C  CPU cores"), cores);
    }
    if (!is_bot) tunnelRows(lines);
    if (is_bot) {
      row(uiKey("Token"),
          folder.bot_token_masked.empty() ? svc_->Text("None") : folder.bot_token_masked);
    }

    const std::string first = is_bot ? styles_.accent_bold.Render(svc_->Text("b  Change bot token"))
                                     : styles_.ok.Bold().Render(svc_->Text("u  Update Server"));
    const std::string first_desc =
        is_bot ? uiKey("   paste a new token from the Discord Developer Portal")
               : uiKey("   download the latest build (keeps your config & worlds)");
    const std::string del = styles_.err.Bold().Render(svc_->Text("X  Delete Server"));
    std::vector<std::string> actions;
    if (tight && 2 + Width(first) + 3 + Width(del) <= a - 4) {
      actions.push_back("  " + first + "   " + del);
    } else {
      actions.push_back("  " + first + styles_.mute_dim.Render(svc_->Text(first_desc)));
      actions.push_back(
          "  " + del +
          styles_.mute_dim.Render(svc_->Text(uiKey("   permanently remove this server"))));
    }
    if (!tight) lines.emplace_back("");
    if (tight && room > 0) {
      // The box's borders, the rows and the actions; the rows that do not fit end in "…".
      const size_t keep =
          static_cast<size_t>(std::max(room - 2 - static_cast<int>(actions.size()), 2));
      if (lines.size() > keep) {
        lines.resize(keep - 1);
        lines.push_back("  " + styles_.mute_dim.Render("…"));
      }
    }
    for (auto& l : actions) lines.push_back(std::move(l));
    return paneBox(a, lines);
  };
  std::string full = build(false);
  if (room <= 0 || Height(full) <= room) return full;
  return build(true);
}

void ServerScene::tunnelRows(std::vector<std::string>& lines) const {
  auto label = [&](std::string_view text) { return styles_.mute.Render(padCells(text, 10)); };
  std::string state;
  if (m_.busy == "farwire") {
    state = styles_.warn.Render(
        spinner() + " " +
        (m_.busy_label.empty() ? svc_->Text("working") : SafeLine(m_.busy_label)) + "…");
  } else if (m_.tunnel_active) {
    state = styles_.ok.Render(svc_->Text("on"));
    const std::string addr(base::TrimSpace(m_.tunnel_addr));
    if (!addr.empty()) state += "  " + SafeLine(addr);
    state += styles_.mute_dim.Render(svc_->Text("   (t to disable)"));
  } else {
    state = styles_.mute.Render(svc_->Text("off")) +
            styles_.mute_dim.Render(svc_->Text("   (t to enable a public tunnel)"));
  }
  lines.push_back("  " + label("t  farwire") + " " + state);
  if (!m_.tunnel_active) return;

  std::vector<std::string> ports;
  if (m_.extra_ports_busy) {
    state = styles_.warn.Render(svc_->Format("{value1} loading…", {{"value1", spinner()}}));
  } else if (m_.extra_ports_loaded && !m_.extra_ports_err.empty()) {
    state = styles_.err.Render(SafeLine(m_.extra_ports_err));
  } else if (m_.extra_ports_loaded && !m_.extra_ports.empty()) {
    state = std::to_string(m_.extra_ports.size());
    if (m_.extra_ports_limit >= 1) state += "/" + std::to_string(m_.extra_ports_limit);
    state += styles_.mute_dim.Render(svc_->Text("  extra port(s)"));
    int n = 1;
    for (const auto& p : m_.extra_ports) {
      ports.push_back(
          "     " + styles_.mute_dim.Render(fmt::format("{}.", n++)) + " " +
          SafeLine(p.LabelDisplay()) + "  " + styles_.mute.Render(SafeLine(p.ProtocolDisplay())) +
          "  " +
          styles_.mute_dim.Render(fmt::format("localhost:{}  ->  public :{}", p.local_port.Int(),
                                              p.remote_port.Int())));
    }
  } else if (m_.extra_ports_loaded) {
    std::string text = svc_->Format("{value1}  ·  + to add", {{"value1", svc_->Text("none yet")}});
    if (m_.extra_ports_limit >= 1) text += fmt::format("  (0/{})", m_.extra_ports_limit);
    state = styles_.mute_dim.Render(text);
  } else {
    state = styles_.mute_dim.Render(svc_->Text("press e to manage extra ports"));
  }
  lines.push_back("  " + label(svc_->Text("e  ports")) + " " + state);
  for (auto& p : ports) lines.push_back(std::move(p));
  if (m_.extra_ports_loaded && m_.extra_ports_err.empty()) {
    lines.push_back("     " +
                    styles_.mute_dim.Render(svc_->Text("+ add  ·  - remove  ·  e refresh")));
  }
}

}  // namespace kv::tui
