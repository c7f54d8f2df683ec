// The assistant's tool catalogue and the tools that act on the running server and its plugins;
// the file tools are in file_tools.cpp and patch_tools.cpp.
#include <fmt/format.h>

#include "assistant/prompt.h"
#include "assistant/session.h"
#include "base/strings.h"
#include "catalogue/record.h"
#include "games/catalogue.h"

namespace kv::assistant {

namespace {

base::Json toolSchema(const char* name, const char* description, base::Json properties,
                      base::Json required) {
  return {{"name", name},
          {"description", description},
          {"parameters",
           {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}};
}

base::Json toolParam(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

std::vector<base::Json> makeToolCatalogue() {
  std::vector<base::Json> t;
  t.push_back(toolSchema(
      "list_files",
      "List files and folders inside the server's install folder, relative to the server root.",
      {{"path", toolParam("string", "Relative path inside the server; \".\" for the root.")}},
      {"path"}));
  t.push_back(toolSchema(
      "read_file",
      "Read a server file. The read is capped and the result cut to fit one request; the header "
      "says which lines came back, so continue with line_start after the last line shown. The "
      "result carries the SHA-256 revision and the encoding of patchable text. Never patch "
      "omitted or truncated text.",
      {{"path", toolParam("string", "Relative path inside the server.")},
       {"line_start", toolParam("integer", "Optional 1-based start line.")},
       {"line_end", toolParam("integer", "Optional 1-based end line.")}},
      {"path"}));
  t.push_back(toolSchema(
      "propose_file_patch",
      "Prepare a revision-bound text patch without changing the server. Read the file first, "
      "review the diff, then apply the returned proposal id. Encoding and line endings are kept "
      "and recovery data is made. Files up to 512 KiB, replacements up to 16000 characters.",
      {{"path", toolParam("string", "Server-relative path.")},
       {"expected_revision",
        toolParam("string", "SHA-256 from read_file; missing only for a new file.")},
       {"old_text",
        toolParam("string", "Exact unique target text; empty only for a missing/empty file.")},
       {"new_text", toolParam("string", "Replacement text.")}},
      {"path", "expected_revision", "old_text", "new_text"}));
  t.push_back(toolSchema(
      "apply_file_patch",
      "Apply a prepared patch after the user approved its concrete before and after texts. Stale "
      "files are refused, the saved bytes are validated and read back, and a recovery id is "
      "returned. Repeating a proposal does not write again.",
      {{"proposal_id", toolParam("string", "The id returned by propose_file_patch.")}},
      {"proposal_id"}));
  t.push_back(toolSchema(
      "rollback_file_patch",
      "After approval, restore the exact bytes from before an applied patch, only while the file "
      "still has the patched revision. Later changes by the user are never overwritten.",
      {{"proposal_id", toolParam("string", "The recovery id returned by apply_file_patch.")}},
      {"proposal_id"}));
  t.push_back(toolSchema("read_console", "Read the most recent console output of the server.",
                         {{"lines", toolParam("integer", "How many recent lines (max 200).")}},
                         nullptr));
  base::Json action = toolParam("string", "One of: start, stop, restart, kill.");
  action["enum"] = {"start", "stop", "restart", "kill"};
  t.push_back(toolSchema(
      "control_server",
      "Start, stop, restart or force-kill the server process. Needs the user's approval.",
      {{"action", action}}, {"action"}));
  t.push_back(toolSchema(
      "send_command",
      "Send one command to the running server's console. The server must be online. Needs the "
      "user's approval.",
      {{"command", toolParam("string", "Single console command, without leading slash.")}},
      {"command"}));
  t.push_back(toolSchema(
      "install_plugin",
      "Search the official catalogues and install a plugin, mod or resource onto this server: "
      "Modrinth for Minecraft, uMod for Rust, curated resources for FiveM and RedM, CurseForge "
      "for Palworld and ARK: Survival Ascended, Thunderstore for Valheim, Steam Workshop for "
      "Terraria, the ficsit mod repository for Satisfactory. When several candidates match, the "
      "result lists them; call again with the exact name. Files land in the right folder and the "
      "frameworks UE4SS, BepInEx and SML are installed on demand. Needs the user's approval.",
      {{"name", toolParam("string",
                          "Plugin/mod/resource name to search and install (e.g. 'EssentialsX', "
                          "'vMenu').")}},
      {"name"}));
  return t;
}

// "Started", "Stopped", "Restarted", "Killed".
std::string toolPastTense(std::string_view action) {
  std::string s(action);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  if (action == "stop") s += "p";
  return s + "ed";
}

}  // namespace

const std::vector<base::Json>& aiAllTools() {
  static const std::vector<base::Json> tools = makeToolCatalogue();
  return tools;
}

ToolResult AssistantSession::ExecTool(std::string_view name, std::string_view raw_args) {
  if (auto st = Active(); !st) return ToolError(st.error().What());
  ToolArgs args = ToolArgs::Parse(raw_args);
  auto server = svc_.server_by_id ? svc_.server_by_id(server_id_) : std::nullopt;
  if (!server) return ToolError(kServerGone);

  FileToolSession files{
      .server_folder = server->path,
      .patch_store = [this](std::string_view folder) { return patchStore(folder); },
      .editor_file_clean = [this](std::string_view path) { return editorFileClean(path); },
      .patch_active = [this](const AiFilePatchStore& s) { return patchActive(s); },
      .gate = [this](const GateRequest& r) { return Gate(r); },
      .rejection = [this](std::string_view reason) { return Rejection(reason); },
  };
  if (auto r = execFileTool(files, name, args)) return *r;
  if (name == "read_console") return readConsole(args);
  if (name == "control_server") return controlServer(args);
  if (name == "send_command") return sendCommand(args);
  if (name == "install_plugin") return installPlugin(*server, args);
  return ToolError("Unknown tool: " + std::string(name));
}

ToolResult AssistantSession::readConsole(const ToolArgs& args) {
  const ToolResult empty = ToolDone("(console buffer is empty)", "Console empty");
  auto p = svc_.process ? svc_.process(server_id_) : nullptr;
  if (!p) return empty;
  std::int64_t n = args.Number("lines").value_or(100);
  if (n > 200) n = 200;
  auto lines = p->Tail(static_cast<int>(std::max<std::int64_t>(n, 0)));
  if (lines.empty()) return empty;
  for (auto& l : lines) l = cleanConsoleLine(l, 300);
  return ToolDone(base::Join(lines, "\n"), fmt::format("Read {} console lines", lines.size()));
}

ToolResult AssistantSession::controlServer(const ToolArgs& args) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"start", "Start the server"},
      {"stop", "Stop the server"},
      {"restart", "Restart the server"},
      {"kill", "Force kill the server"}};
  const std::string action = base::ToLower(base::TrimSpace(args.Text("action")));
  auto label = kLabels.find(action);
  if (label == kLabels.end()) return ToolError("action must be start, stop, restart or kill.");
  auto p = svc_.ensure_session ? svc_.ensure_session(server_id_) : nullptr;
  if (!p) return ToolError("No session for this server.");
  const bool running = p->IsRunning();
  if (action == "start" && running) return ToolError("The server is already running.");
  if ((action == "stop" || action == "kill") && !running) {
    return ToolError("The server is not running.");
  }
  if (!Gate({.tool = "control_server", .title = label->second + "?"})) {
    return Rejection("User rejected: " + label->second);
  }
  Status st = svc_.power ? svc_.power(*p, action) : Status(Fail("Power actions are unavailable."));
  if (!st) return ToolError(st.error().What());
  return ToolDone("Triggered " + action + " on the server.", toolPastTense(action) + " server");
}

ToolResult AssistantSession::sendCommand(const ToolArgs& args) {
  const std::string command(base::TrimSpace(args.Text("command")));
  if (command.empty()) return ToolError("command is required");
  // A line break would hand the server several commands behind one approval.
  if (command.find_first_of("\r\n") != std::string::npos) {
    return ToolError("command must be a single line.");
  }
  if (!Gate({.tool = "send_command",
             .title = "Send to console: " + command,
             .after = command,
             .always_ask = true})) {
    return Rejection("User rejected command: " + command);
  }
  auto p = svc_.ensure_session ? svc_.ensure_session(server_id_) : nullptr;
  if (!p) return ToolError("No session for this server.");
  if (auto st = p->SendCommand(command); !st) return ToolError(st.error().What());
  return ToolDone("Command sent: " + command, "Sent: " + command);
}

ToolResult AssistantSession::installPlugin(const api::Server& server, const ToolArgs& args) {
  const std::string name(base::TrimSpace(args.Text("name")));
  if (name.empty()) return ToolError("name is required");
  if (!svc_.plugins_supported || !svc_.plugins_supported(server) || !svc_.plugin_search ||
      !svc_.plugin_install) {
    if (games::IsMinecraftJava(server.game_slug)) {
      return ToolError(
          "Plugins/mods require Paper, Forge, NeoForge or Fabric. Vanilla Minecraft does not "
          "support this catalogue.");
    }
    return ToolError("Plugins are not available for this game type in the CLI yet.");
  }
  // Catalogue work is not cut off by the end of the turn; its own time-outs apply.
  const Context work = parent_ctx_ ? *parent_ctx_ : Context::Background();
  auto found = svc_.plugin_search(work, name, 20, server);
  if (!found) return ToolError(found.error().What());
  std::vector<catalogue::CatalogueItem> candidates;
  for (const auto& item : *found) {
    if (!item.Installable()) continue;
    if (base::EqualFold(item.source, "modrinth") || base::EqualFold(item.source, "cfxforum") ||
        !item.download_url.empty()) {
      candidates.push_back(item);
    }
  }
  if (candidates.empty()) {
    return ToolError("No installable catalog results for '" + name +
                     "'. It may need a manual install (user provides the files) or a different "
                     "name.");
  }
  const catalogue::CatalogueItem* chosen = nullptr;
  for (const auto& c : candidates) {
    if (base::EqualFold(c.name, name)) {
      chosen = &c;
      break;
    }
  }
  if (!chosen && candidates.size() == 1) chosen = &candidates.front();
  if (!chosen) {
    std::string out = fmt::format(
        "Multiple catalog matches for {} — call install_plugin again with the exact name:\n",
        base::DumpJson(base::Json(name)));
    for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) {
      const auto& c = candidates[i];
      out += fmt::format("- {} ({}, {}, {} downloads) — {}\n", c.name, c.content_type, c.source,
                         c.downloads, truncateText(c.description, 100));
    }
    return ToolDone(std::move(out), fmt::format("Found {} matches", candidates.size()));
  }
  const auto& c = *chosen;
  GateRequest ask{.tool = "install_plugin",
                  .title = "Install " + c.name + "?",
                  .after = fmt::format("{} ({}) from {}\n{}", c.name, c.content_type, c.source,
                                       truncateText(c.description, 200)),
                  .always_ask = true};
  if (!Gate(ask)) return Rejection("User rejected installing " + c.name);
  // One install per server at a time; an item installed already keeps its one record.
  auto done = catalogue::InstallAndRecord(
      work, svc_.client.get(), server,
      {.source = c.source,
       .external_id = c.external_id,
       .slug = c.slug,
       .name = c.name,
       .icon_url = c.icon_url},
      [&](const Context& ctx) { return svc_.plugin_install(ctx, server, c); });
  if (!done) return ToolError(done.error().What());
  const catalogue::InstallResult* installed = &done->installed;
  const bool registered = done->record_id != 0;
  return ToolDone(
      fmt::format("Installed {} ({}, {}) from {} to {}{}. Restart the server to load it.", c.name,
                  c.content_type, installed->version.empty() ? "latest" : installed->version,
                  c.source, installed->file_path,
                  registered ? "" : " (registered locally; the Plugins area will sync later)"),
      "Installed " + c.name);
}

}  // namespace kv::assistant
