// The server edit (name, port, processor cores) with the port written into the game's own files,
// and deletion.
#include <algorithm>
#include <filesystem>
#include <regex>

#include "api/client.h"
#include "base/strings.h"
#include "gameconfig/detail/text.h"
#include "games/catalogue.h"
#include "local/delete.h"
#include "local/manager.h"
#include "local/server_settings.h"
#include "platform/paths.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"
#include "webpanel/detail/server_settings.h"

namespace kv::webpanel::detail {

namespace {

namespace fs = std::filesystem;

// One rewrite: every match of `re` becomes `keep` (the text of group 1, when true) followed by
// `lead` and the port.
struct PortPattern {
  const char* expr;
  bool ignore_case = false;
  const char* lead = "";
  bool keep = false;
};

constexpr PortPattern kPropertiesPort{R"(server-port=\d+)", false, "server-port="};
constexpr PortPattern kQueryPort{R"(query\.port=\d+)", false, "query.port="};
constexpr PortPattern kAnyAddress{R"(0\.0\.0\.0:\d+)", false, "0.0.0.0:"};
constexpr PortPattern kLocalhost{R"(localhost:\d+)", false, "localhost:"};
constexpr PortPattern kBind{R"(--bind\s+\d+)", false, "--bind "};
constexpr PortPattern kPortOption{R"(--port\s+['"]?\d+['"]?)", true, "--port "};
constexpr PortPattern kPortVariable{R"((\bPORT=)\d+)", true, "", true};
constexpr PortPattern kPortDeclaration{R"((\b(?:const|let|var)\s+port\s*=\s*)\d+)", true, "", true};

std::string applyPattern(const std::string& text, const PortPattern& p, const std::string& port) {
  auto flags = std::regex::ECMAScript;
  if (p.ignore_case) flags |= std::regex::icase;
  const std::regex re(p.expr, flags);
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    if (p.keep) out += m[1].str();
    out += p.lead;
    out += port;
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// Rewrites one file; a file that is not there is not an error.
void rewriteFile(const std::string& folder, const fs::path& file,
                 std::initializer_list<PortPattern> patterns, int port, PortRewrite& report) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  const std::string path = file.string();
  auto text = gameconfig::detail::ReadConfigFile(folder, path);
  if (!text) {
    report.failures.push_back(text.error().What());
    return;
  }
  std::string out = *text;
  const std::string p = std::to_string(port);
  for (const auto& pattern : patterns) out = applyPattern(out, pattern, p);
  if (out == *text) return;
  if (auto st = gameconfig::detail::WriteConfigFile(folder, path, out); !st) {
    report.failures.push_back(path + ": " + st.error().What());
  }
}

}  // namespace

PortRewrite rewritePortInConfigFiles(const std::string& folder, std::string_view slug, int port) {
  PortRewrite report;
  if (base::TrimSpace(folder).empty()) return report;
  const fs::path dir = platform::PathFromUTF8(folder);
  switch (games::PortFileOf(slug)) {
    case games::PortFile::kServerProperties:
      // Java's query answers on the game port too.
      if (games::IsMinecraftJava(slug)) {
        rewriteFile(folder, dir / "server.properties", {kPropertiesPort, kQueryPort}, port, report);
      } else {
        rewriteFile(folder, dir / "server.properties", {kPropertiesPort}, port, report);
      }
      break;
    case games::PortFile::kCfxServerCfg: {
      std::error_code ec;
      fs::path cfg = dir / "server-data" / "server.cfg";
      if (!fs::exists(cfg, ec)) cfg = dir / "server.cfg";
      rewriteFile(folder, cfg, {kAnyAddress}, port, report);
      break;
    }
    case games::PortFile::kScriptBind:
      rewriteFile(folder, dir / "start.bat", {kBind}, port, report);
      rewriteFile(folder, dir / "start.sh", {kBind}, port, report);
      break;
    case games::PortFile::kWebServerScripts:
      for (const char* script : {"start.bat", "start.sh"}) {
        rewriteFile(folder, dir / script, {kAnyAddress, kLocalhost, kPortOption, kPortVariable},
                    port, report);
      }
      rewriteFile(folder, dir / "server.js", {kPortDeclaration}, port, report);
      break;
    default:
      // The other games keep their port where this rewrite does not reach.
      break;
  }
  return report;
}

void ServerSettingsRoutes::handleServerEdit(net::Request& req, net::ResponseWriter& w,
                                            const Caller& caller) {
  const std::int64_t id = caller.id;
  if (host_.IsRunning(id)) return writeError(w, 409, "Stop the server before editing it.");
  auto found = host_.ServerByID(id);
  if (!found) return writeError(w, 400, "Server is not available on this machine.");
  const api::Server& record = *found;

  auto body = lenientBody(req);
  std::string name(base::TrimSpace(bodyText(body, "name")));
  if (name.empty()) return writeError(w, 400, "Server name cannot be empty.");
  std::int64_t port = bodyInt(body, "port").value_or(0);
  if (port < 1 || port > 65535) return writeError(w, 400, "Enter a valid port (1-65535).");

  if (auto cores = bodyInt(body, "cpuCores")) {
    int want = static_cast<int>(std::clamp<std::int64_t>(*cores, 0, usableProcessorCount()));
    local::ServerConfig cfg = local::LoadServerConfig(record.path);
    if (cfg.CPUCores != want) {
      cfg.CPUCores = want;
      if (auto st = local::SaveServerConfig(record.path, cfg); !st) {
        return writeError(w, 500,
                          "Could not save the processor core setting: " + st.error().What());
      }
    }
  }

  const bool name_changed = name != record.name;
  const bool port_changed = port != record.port.Int();
  if (!name_changed && !port_changed) {
    return writeJSON(w, 200, {{"ok", true}, {"name", record.name}, {"port", record.port.Int()}});
  }
  const auto& client = host_.Client();
  if (!client) return writeError(w, 502, "Request failed.");
  base::Json fields = base::Json::object();
  if (name_changed) fields["name"] = name;
  if (port_changed) fields["port"] = port;
  auto r = client->UpdateServer(w.Ctx(), id, std::move(fields));
  if (!r) return writeError(w, 502, r.error().What());
  if (!r->OK()) return writeError(w, 502, r->ErrText());

  std::string warning;
  if (port_changed) {
    auto rewrite = rewritePortInConfigFiles(record.path, record.game_slug, static_cast<int>(port));
    if (!rewrite.failures.empty()) {
      warning = "The port was saved, but the game's files could not all be changed: " +
                base::Join(rewrite.failures, "; ");
    }
  }
  if (auto current = host_.ServerByID(id)) {
    if (name_changed) current->name = name;
    if (port_changed) current->port = port;
    host_.StoreServer(*current);
  }
  base::OrderedJson out = {{"ok", true}, {"name", name}, {"port", port}};
  if (!warning.empty()) out["warning"] = warning;
  writeJSON(w, 200, out);
}

void ServerSettingsRoutes::handleDeleteServer(net::Request&, net::ResponseWriter& w,
                                              const Caller& caller) {
  auto found = host_.ServerByID(caller.id);
  const auto& client = host_.Client();
  const auto& mgr = host_.Manager();
  if (!found || !client || !mgr) {
    return writeError(w, 400, "Server is not available on this machine.");
  }
  auto r = host_.Control()->Delete(w.Ctx(), *found);
  if (!r) return writeError(w, 409, r.error().What());
  std::string warning;
  if (r->folder_error) {
    warning = "Server removed from your account, but its files could not be deleted. " +
              r->folder_error->What();
  }
  host_.ForgetServer(caller.id);
  writeJSON(w, 200, {{"ok", true}, {"filesRemoved", r->removed}, {"warning", warning}});
}

}  // namespace kv::webpanel::detail
