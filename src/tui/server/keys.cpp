// The server screen's key map: sections, selection, power, and the keys of the Settings
// section. Keys are matched case-sensitively: "x" stops the server, "X" asks to delete it.
#include <algorithm>
#include <string>

#include "base/strings.h"
#include "games/catalogue.h"
#include "install/startscript.h"
#include "local/server_settings.h"
#include "platform/affinity.h"
#include "tui/localization_ui.h"
#include "tui/server/console_scene.h"
#include "tui/server/scene.h"
#include "tui/servers.h"

namespace kv::tui {

int ServerScene::nextVisibleSection(int delta) const {
  int cur = m_.section;
  for (int i = 0; i < kSectionCount; ++i) {
    cur = ((delta + cur) % kSectionCount + kSectionCount) % kSectionCount;
    if (sectionVisible(m_.server, cur)) return cur;
  }
  return m_.section;
}

void ServerScene::setSection(int index) {
  if (index < 0 || index >= kSectionCount) return;
  m_.section = index;
  m_.item_index = 0;
}

Cmd ServerScene::showSection(int index) {
  setSection(index);
  // Settings draws the server's own files: read them now rather than at the next tick.
  if (m_.section == kSectionSettings) return Batch({refreshSection(), readLive()});
  return refreshSection();
}

int ServerScene::itemCount() const {
  auto n = [](const auto& list) { return static_cast<int>(list.size()); };
  switch (m_.section) {
    case kSectionFiles:
      return n(m_.file_entries);
    case kSectionPlugins:
      return m_.plugin_browsing ? n(m_.plugin_results) : n(m_.plugins);
    case kSectionSchedules:
      return n(m_.schedules);
    case kSectionUsers:
      return n(m_.shares);
    case kSectionWebhooks:
      return n(m_.webhooks);
    case kSectionBackups:
      return n(m_.cloud_backups) + n(m_.local_backups);
    default:
      return 0;
  }
}

void ServerScene::moveItem(int delta) {
  m_.item_index = std::clamp(m_.item_index + delta, 0, std::max(itemCount() - 1, 0));
}

Cmd ServerScene::handleKey(const KeyMsg& k) {
  const std::string& key = k.key;
  if (m_.guild_landing) return handleGuildLandingKey(k);
  // A backup deletion waits for a second d and for nothing else: another key forgets the
  // question, and the line that asked it.
  if (key != "d" && !m_.confirm_delete.empty()) setStatus("", false);
  if (key.size() == 1 && key[0] >= '1' && key[0] <= '8') {
    const int index = key[0] - '1';
    if (!sectionVisible(m_.server, index)) return {};
    return showSection(index);
  }
  if (key == "tab" || key == "right") return showSection(nextVisibleSection(1));
  if (key == "shift+tab" || key == "left") return showSection(nextVisibleSection(-1));
  if (key == "down" || key == "j") {
    moveItem(1);
    return {};
  }
  if (key == "up" || key == "k") {
    moveItem(-1);
    return {};
  }
  if (key == "esc" || key == "q") return leave(newServersScene(svc_, styles_));
  if ((key == "s" || key == "ctrl+r") && (m_.busy == "updating" || m_.busy == "restoring")) {
    // Their files are being replaced; the start would only wait for the lifecycle lock.
    if (m_.busy == "updating") {
      setStatus(svc_->Text("Wait for the update to finish."), true);
    } else {
      setStatus(svc_->Text("Wait for the restore to finish."), true);
    }
    return {};
  }
  if (key == "s") return localPower("start");
  if (key == "x") return localPower("stop");
  if (key == "ctrl+r") return localPower("restart");
  if (key == "ctrl+k") return localPower("kill");
  if (key == "w") return openWebPanel();
  if (key == "c")
    return leave(newConsoleScene(svc_, styles_, m_.width, m_.height, m_.server, m_.user));
  if (key == "a") return beginAdd();
  if (key == "r") {
    setStatus(svc_->Format("Refreshing {value1}...",
                           {{"value1", svc_->Text(kSectionLabels[m_.section])}}),
              false);
    return refreshSection();
  }
  if (key == " ") return toggleSelected();
  if (key == "enter") return activateItem();
  if (key == "d") return bot() ? showGuildLanding() : deleteSelected();
  if (key == "o" && m_.section == kSectionFiles) return openSelectedPath();
  if (key == "h" || key == "backspace") {
    if (m_.section == kSectionFiles) return openParentDir();
    if (m_.section == kSectionPlugins && m_.plugin_browsing) {
      m_.plugin_results.clear();
      m_.plugin_browsing = false;
      m_.item_index = 0;
      return refreshSection();
    }
    return {};
  }
  if (key == "m" && m_.section == kSectionConsole) {
    return beginInput("consolecmd", uiKey("Command to send to the server console"), "");
  }
  if (m_.section == kSectionSettings) return settingsKey(key);
  return {};
}

Cmd ServerScene::settingsKey(const std::string& key) {
  const bool is_bot = bot();
  const std::int64_t id = m_.server.id.Int();
  const std::string folder = m_.server.path;
  if (key == "n") return beginInput("rename", uiKey("New server name"), m_.server.name);
  if (key == "P") return beginInput("path", uiKey("Server path"), m_.server.path);
  if (key == "X") {
    return beginInput("deleteserver",
                      uiKey("Stop this server and permanently delete its local files? Type 'yes' "
                            "to confirm"),
                      "");
  }
  if (key == "p") {
    if (is_bot) {
      setStatus(svc_->Text("Discord bots don't use a port."), false);
      return {};
    }
    return beginInput("port", uiKey("Server port"), m_.server.port.String());
  }
  if (key == "b" && is_bot) return beginInput("bottoken", uiKey("New Discord bot token"), "");
  if (is_bot) return {};
  if (key == "t") return toggleServerTunnel();
  if (key == "u") {
    return beginInput("updateserver", uiKey("Update to the latest version? Type 'yes' to confirm"),
                      "");
  }
  if (key == "m") {
    // The start script is a file: read off the loop, then the prompt opens.
    return Cmd([svc = svc_, id, folder] {
      ServerPromptMsg out{.server_id = id};
      std::string command = install::ReadStartCommand(folder);
      if (!install::StartCommandIsJava(command)) {
        out.refusal =
            svc->Text("This server's start script has no Java command, so memory can't be set.");
      } else {
        out.mode = "memory";
        out.initial = install::MemoryFromCommand(command);
      }
      return Msg(std::move(out));
    });
  }
  if (key == "C") {
    return Cmd([id, folder] {
      ServerPromptMsg out{.server_id = id, .mode = "cpucores"};
      out.cpu_count = platform::LogicalProcessorCount();
      const int stored = local::LoadServerConfig(folder).CPUCores;
      if (stored > 0) out.initial = std::to_string(stored);
      return Msg(std::move(out));
    });
  }
  if (key == "N") {
    if (!games::IsBedrock(m_.server.game_slug) || !serverOwned(m_.server)) return {};
    if (m_.running) {
      setStatus(svc_->Text("Stop the server before editing start arguments."), true);
      return {};
    }
    return Cmd([svc = svc_, ext = ext_, id, folder] {
      ServerNoteMsg out{.server_id = id};
      if (auto r = ext->ToggleNetherNet(folder); !r) {
        out.text = r.error().What();
        out.err = true;
      } else {
        out.text = svc->Text("NetherNet mode saved. Restart the server to apply.");
      }
      return Msg(std::move(out));
    });
  }
  if (!m_.tunnel_active) return {};
  if (key == "e") return loadExtraPorts();
  if (key == "+" || key == "=") {
    return beginInput("extraport_add", uiKey("Add extra port:  localPort [tcp|udp|both] [label]"),
                      "");
  }
  if (key == "-" || key == "_") {
    if (m_.extra_ports.empty()) {
      setStatus(svc_->Text("No extra ports to remove. Press e to load them."), false);
      return {};
    }
    return beginInput(
        "extraport_remove",
        svc_->Format("Remove which extra port? (1-{value1})", {{"value1", m_.extra_ports.size()}}),
        "");
  }
  return {};
}

Cmd ServerScene::onPrompt(const ServerPromptMsg& m) {
  // A prompt that opens late finds the screen as the user left it: not over another prompt,
  // not outside Settings.
  if (m.server_id != m_.server.id.Int() || m_.stopped || !m_.input_mode.empty() ||
      m_.section != kSectionSettings) {
    return {};
  }
  if (!m.refusal.empty()) {
    setStatus(m.refusal, true);
    return {};
  }
  if (m.mode == "cpucores") {
    m_.cpu_count = m.cpu_count;
    return beginInput(
        "cpucores", svc_->Format("CPU cores (0 = all, up to {value1})", {{"value1", m.cpu_count}}),
        m.initial);
  }
  return beginInput(m.mode, uiKey("Max memory, e.g. 4G or 2048M"), m.initial);
}

}  // namespace kv::tui
