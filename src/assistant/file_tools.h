// The assistant's file tools: list_files and read_file look at a server's folder (confined to
// it, never through a link); propose_file_patch, apply_file_patch, rollback_file_patch and the
// older edit_file and write_file change files only through the patch store, after the user
// approved the concrete before and after texts. .env files hold secrets such as bot tokens and
// are refused by every tool that reads or changes a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/patch_store.h"
#include "assistant/tool_result.h"
#include "base/error.h"

namespace kv::assistant {

inline constexpr std::size_t kReadWindowLines = 2000;
inline constexpr std::size_t kReadWindowBytes = 7300;
inline constexpr std::size_t kReadWholeFileLimit = 200'000;
inline constexpr std::size_t kListEntriesLimit = 400;
inline constexpr std::size_t kProposalDiffBudget = 4000;
inline constexpr std::size_t kProposalResultLimit = 8000;

inline constexpr std::string_view kEnvFileRefusal =
    "This is a .env file: it holds secrets such as the bot token, so the assistant may not read "
    "or change it.";

// One question to the user before a change.
struct GateRequest {
  std::string tool;
  std::string title;
  std::string before;
  std::string after;
  std::optional<std::string> path;  // for an action on a file
  // Asked even in the mode that approves by itself: actions whose text may come from what
  // players wrote into the console.
  bool always_ask = false;
};

// A file the server runs or loads as code (a start script, a JVM argument file, FiveM's
// server.cfg, a bot's script): patched only after the user approved, in every mode.
bool RunsAsCode(std::string_view path);

// What the tools that change files need of the assistant session running them.
struct FileToolSession {
  std::string server_folder;
  // Opens the patch store of the server's folder, or fails with a sentence for the model.
  std::function<Result<AiFilePatchStore>(std::string_view server_folder)> patch_store;
  // Fails while the browser's editor holds unsaved changes of the server-relative path.
  std::function<Status(std::string_view path)> editor_file_clean;
  // Fails when the server's folder is no longer the store's.
  std::function<Status(const AiFilePatchStore& store)> patch_active;
  // Asks the user; true when approved.
  std::function<bool(const GateRequest& request)> gate;
  // The result of a tool whose approval was not given.
  std::function<ToolResult(std::string_view reason)> rejection;
};

// The refusal sentence when the path names a .env file (".env" or ".env.<anything>", in any
// letter case), else nothing.
std::optional<std::string> envFileRefusal(std::string_view path);

ToolResult listFiles(std::string_view server_folder, std::string_view path);
// read_file with its window; 0 stands for an absent line number.
ToolResult assistantReadFile(std::string_view server_folder, std::string_view path,
                             std::int64_t line_start, std::int64_t line_end);

// Approval (unless already applied), the session's checks, then Apply of the store.
ToolResult applyPatch(const FileToolSession& session, AiFilePatchStore& store,
                      std::string_view tool, const AiPatchProposal& proposal);

// Runs the file tool `name`; nothing when `name` is not one of the file tools.
std::optional<ToolResult> execFileTool(const FileToolSession& session, std::string_view name,
                                       const ToolArgs& args);

}  // namespace kv::assistant
