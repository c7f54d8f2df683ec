// The server screen's one-line prompt: opening a mode, editing, Esc and Enter, and what each
// mode checks and starts. A prompt closes when its result arrives or on Esc; after a failed
// check it stays open with the user's text.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/strings.h"
#include "games/catalogue.h"
#include "host/server_control.h"
#include "install/startscript.h"
#include "local/manager.h"
#include "local/process.h"
#include "local/server_settings.h"
#include "tui/localization_ui.h"
#include "tui/server/scene.h"
#include "tui/servers.h"

namespace kv::tui {

namespace {

std::vector<std::string> inputWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The whole text as an integer within [lo, hi].
std::optional<long long> inputIntIn(std::string_view text, long long lo, long long hi) {
  auto v = base::ParseInt(text);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::string inputUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view inputTitle(std::string_view mode) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTitles = {{
      {"path", uiKey("Change local path")},
      {"port", uiKey("Change port")},
      {"rename", uiKey("Rename server")},
      {"consolecmd", uiKey("Send console command")},
      {"pluginsearch", uiKey("Search plugins")},
  }};
  for (const auto& [m, title] : kTitles) {
    if (m == mode) return title;
  }
  return uiKey("Input");
}

Result<ExtraPortSpec> parseExtraPort(std::string_view text) {
  auto words = inputWords(text);
  if (words.empty()) return Fail(uiKey("syntax: localPort [tcp|udp|both] [label]"));
  auto port = inputIntIn(words[0], 1, 65535);
  if (!port) return Fail(uiKey("local port must be between 1 and 65535"));
  ExtraPortSpec out{.local_port = static_cast<int>(*port), .protocol = "tcp"};
  size_t label_from = 1;
  if (words.size() > 1) {
    std::string proto = base::ToLower(words[1]);
    if (proto == "tcp" || proto == "udp" || proto == "both") {
      out.protocol = proto;
      label_from = 2;
    }
  }
  std::vector<std::string> label(
      words.begin() + static_cast<std::ptrdiff_t>(std::min(label_from, words.size())), words.end());
  out.label = base::Join(label, " ");
  return out;
}

int parseBinary(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  return t == "1" || t == "true" || t == "yes" || t == "y" ? 1 : 0;
}

Cmd ServerScene::beginInput(const std::string& mode, const std::string& prompt,
                            const std::string& initial) {
  m_.input_mode = mode;
  m_.input.placeholder = svc_->Text(prompt);
  // A token is a secret: it is never shown as typed.
  m_.input.echo = mode == "bottoken" ? EchoMode::Password : EchoMode::Normal;
  m_.input.SetValue(initial);
  setStatus("", false);
  return m_.input.Focus();
}

Cmd ServerScene::updateInput(const KeyMsg& k, const Msg& msg) {
  if (k.key == "esc") {
    closeInput();
    setStatus(svc_->Text("Canceled."), false);
    return {};
  }
  if (k.key == "enter") return submitInput();
  return m_.input.Update(msg);
}

Cmd ServerScene::submitInput() {
  const std::string text(base::TrimSpace(m_.input.Value()));
  if (text.empty()) {
    setStatus(svc_->Text("Value is required."), true);
    return {};
  }
  const std::string& mode = m_.input_mode;
  const std::int64_t id = m_.server.id.Int();
  const std::string folder = m_.server.path;

  if (mode == "consolecmd") {
    // In front of a daemon the command travels to it.
    return Cmd::Wait(
        [svc = svc_, procs = svc_->procs, control = svc_->control, server = m_.server, text] {
          ServerCommandResultMsg out{.server_id = server.id.Int()};
          (void)procs->GetOrCreate(server.id.Int(), server.path, server.game_slug,
                                   static_cast<int>(server.port.Int()));
          if (auto st = control->SendCommand(server.id.Int(), text); !st) out.err = st.error();
          return Msg(std::move(out));
        });
  }
  if (mode == "rename") return mutate("rename", "Name", text, base::Json{{"name", text}});
  if (mode == "port") {
    auto port = inputIntIn(text, 1, 65535);
    if (!port) {
      setStatus(svc_->Text("Port must be between 1 and 65535."), true);
      return {};
    }
    return mutate("port", uiKey("Port"), text, base::Json{{"port", *port}});
  }
  if (mode == "path") {
    return Cmd([svc = svc_, id, text] {
      if (!pathExists(text)) {
        return Msg(ServerNoteMsg{.server_id = id,
                                 .text = svc->Text("Path does not exist on this machine."),
                                 .err = true});
      }
      ServerMutationMsg m{.server_id = id, .kind = "path", .label = "Path", .value = text};
      putResult(svc->client->UpdateServer(svc->ctx, id, base::Json{{"path", text}}), m.resp, m.err);
      return Msg(std::move(m));
    });
  }
  if (mode == "memory") {
    return Cmd([svc = svc_, id, folder, text] {
      ServerNoteMsg out{.server_id = id};
      if (auto st = install::ApplyMemory(folder, text); !st) {
        out.text = st.error().What();
        out.err = true;
      } else {
        out.text = svc->Format("Memory set to {value1}. Applies on the next server start.",
                               {{"value1", inputUpper(text)}});
      }
      return Msg(std::move(out));
    });
  }
  if (mode == "cpucores") {
    auto cores = inputIntIn(text, 0, m_.cpu_count);
    if (!cores) {
      setStatus(svc_->Format("Enter a number between 0 (all cores) and {value1}.",
                             {{"value1", m_.cpu_count}}),
                true);
      return {};
    }
    return Cmd([svc = svc_, id, folder, n = static_cast<int>(*cores)] {
      ServerNoteMsg out{.server_id = id};
      local::ServerConfig cfg = local::LoadServerConfig(folder);
      cfg.CPUCores = n;
      if (auto st = local::SaveServerConfig(folder, cfg); !st) {
        out.text = svc->Format("Couldn't save the CPU setting: {value1}", {{"value1", st.error()}});
        out.err = true;
      } else if (n > 0) {
        out.text =
            svc->Format("CPU cores: {value1}. Applies on the next server start.", {{"value1", n}});
      } else {
        out.text = svc->Text("CPU cores: all. Applies on the next server start.");
      }
      return Msg(std::move(out));
    });
  }
  if (mode == "bottoken") {
    m_.busy = "token";
    m_.busy_label = svc_->Text("validating token");
    // Discord is asked first, which may take a while.
    return Cmd::Wait([svc = svc_, ext = ext_, id, folder, text] {
      ServerMutationMsg m{.server_id = id, .kind = "bottoken", .label = uiKey("Change bot token")};
      if (auto st = ext->ChangeBotToken(svc->ctx, folder, text); !st) {
        m.err = Error(svc->Text(st.error().What()));
      }
      return Msg(std::move(m));
    });
  }
  if (mode == "pluginsearch") {
    m_.busy = uiKey("searching plugins");
    m_.plugin_query = text;
    return Cmd([svc = svc_, ext = ext_, server = m_.server, text] {
      ServerPluginSearchMsg m{.server_id = server.id.Int()};
      if (auto r = ext->SearchCatalogue(svc->ctx, text, 30, server)) {
        m.items = std::move(*r);
      } else {
        m.err = r.error();
      }
      return Msg(std::move(m));
    });
  }
  if (mode == "updateserver") {
    if (!base::EqualFold(text, "yes")) {
      setStatus(svc_->Text("Update cancelled."), false);
      return {};
    }
    closeInput();
    return doUpdateServer();
  }
  if (mode == "deleteserver") {
    if (!base::EqualFold(text, "yes")) {
      setStatus(svc_->Text("Delete cancelled."), false);
      return {};
    }
    return doDeleteServer();
  }
  if (mode == "extraport_add") return submitExtraPortAdd(text);
  if (mode == "extraport_remove") return submitExtraPortRemove(text);
  return {};
}

Cmd ServerScene::submitExtraPortAdd(const std::string& text) {
  auto port = parseExtraPort(text);
  if (!port) {
    setStatus(svc_->Text(port.error().What()), true);
    return {};
  }
  setStatus(svc_->Text("Adding extra port…"), false);
  return Cmd([svc = svc_, id = m_.server.id.Int(), port = *port] {
    ServerExtraPortMutationMsg out{.server_id = id};
    const auto via = host::TunnelActionsOf(svc->control);
    auto r = svc->tunnels->AddExtraPortForServer(svc->ctx, svc->client, id, port.local_port,
                                                 port.protocol, port.label, &via);
    out.ok = r.ok;
    out.err_msg = r.message;
    out.needs_reconnect = r.needs_reconnect;
    if (r.ok && r.port) {
      out.text = svc->Format(
          "Extra port added: {route}",
          {{"route", "localhost:" + std::to_string(r.port->local_port.Int()) +
                         "  ->  public :" + std::to_string(r.port->remote_port.Int())}});
    } else if (r.ok) {
      out.text = svc->Text("Extra port added.");
    }
    return Msg(std::move(out));
  });
}

Cmd ServerScene::submitExtraPortRemove(const std::string& text) {
  const auto n = static_cast<long long>(m_.extra_ports.size());
  auto which = inputIntIn(text, 1, n);
  if (!which) {
    setStatus(svc_->Format("Enter a number between 1 and {value1}.", {{"value1", n}}), true);
    return {};
  }
  setStatus(svc_->Text("Removing extra port…"), false);
  return Cmd([svc = svc_, id = m_.server.id.Int(),
              port = m_.extra_ports[static_cast<size_t>(*which - 1)]] {
    ServerExtraPortMutationMsg out{.server_id = id};
    const auto via = host::TunnelActionsOf(svc->control);
    auto r = svc->tunnels->RemoveExtraPortForServer(svc->ctx, svc->client, id, port, &via);
    out.ok = r.ok;
    out.err_msg = r.message;
    out.needs_reconnect = r.needs_reconnect;
    if (r.ok) out.text = svc->Text("Extra port removed.");
    return Msg(std::move(out));
  });
}

Cmd ServerScene::loadExtraPorts() {
  m_.extra_ports_busy = true;
  setStatus(svc_->Text("Loading extra ports…"), false);
  return Cmd([svc = svc_, id = m_.server.id.Int()] {
    ServerExtraPortsMsg out{.server_id = id};
    const auto via = host::TunnelActionsOf(svc->control);
    out.state = svc->tunnels->ListExtraPortsForServer(svc->ctx, svc->client, id, &via);
    return Msg(std::move(out));
  });
}

Cmd ServerScene::beginAdd() {
  switch (m_.section) {
    case kSectionPlugins:
      if (!ext_->CatalogueSupported(m_.server)) {
        setStatus(svc_->Text(games::IsMinecraftJava(m_.server.game_slug)
                                 ? "Plugins/mods require Paper, Forge, NeoForge or Fabric. "
                                   "Vanilla Minecraft does not support this catalogue."
                                 : "Plugins are not available for this game type in the CLI yet."),
                  true);
        return {};
      }
      return beginInput("pluginsearch", uiKey("Search plugins/mods/resources"), m_.plugin_query);
    case kSectionSchedules:
      // The database step fills in when the list arrives; MySQL may take its time.
      (void)startForm(newScheduleForm({}));
      return loadScheduleDatabases();
    case kSectionUsers:
      return startForm(newInviteForm());
    case kSectionWebhooks:
      return startForm(newWebhookForm());
    case kSectionBackups:
      return startForm(newBackupForm());
    default:
      return {};
  }
}

}  // namespace kv::tui
