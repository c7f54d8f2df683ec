// The file tools that change files: every change is a proposal of the patch store, written
// only after the user approved its before and after texts.
#include <fmt/format.h>

#include "assistant/file_tools.h"
#include "base/json.h"
#include "base/strings.h"

namespace kv::assistant {

namespace {

constexpr std::string_view kLegacyWriteRefusal =
    "Read the file revision, then use propose_file_patch and apply_file_patch. Legacy writes "
    "without expected_revision are disabled.";

// The proposal as the model sees it: without its before and after texts, the diff cut to fit.
ToolResult patchToolProposalResult(const AiPatchProposal& p) {
  auto encode = [&p](std::size_t budget, bool truncated) {
    base::OrderedJson j;
    j["id"] = p.id;
    j["path"] = p.path;
    j["expected_revision"] = p.expected_revision;
    j["new_revision"] = p.new_revision;
    j["state"] = p.state;
    j["diff"] = clampMiddle(p.diff, static_cast<long>(budget));
    j["diff_truncated"] = truncated;
    j["validation"] = p.validation;
    return base::DumpJson(j) + "\n";
  };
  std::size_t budget = kProposalDiffBudget;
  std::string text = encode(budget, p.diff.size() > budget);
  while (text.size() > kProposalResultLimit) {
    if (budget == 0) {
      return ToolError(
          "Patch metadata exceeds the response size limit; use a shorter server-relative path.");
    }
    budget /= 2;
    text = encode(budget, true);
  }
  return ToolDone(std::move(text), "Proposed patch: " + p.path);
}

ToolResult patchToolPropose(const FileToolSession& s, const ToolArgs& args) {
  const std::string path = args.Text("path");
  if (auto refused = envFileRefusal(path)) return ToolError(*refused);
  if (auto st = s.editor_file_clean(path); !st) return ToolError(st.error().What());
  auto store = s.patch_store(s.server_folder);
  if (!store) return ToolError(store.error().What());
  auto proposal = store->Propose(path, args.Text("expected_revision"), args.Text("old_text"),
                                 args.Text("new_text"));
  if (!proposal) return ToolError(proposal.error().What());
  return patchToolProposalResult(*proposal);
}

ToolResult patchToolApply(const FileToolSession& s, const ToolArgs& args) {
  auto store = s.patch_store(s.server_folder);
  if (!store) return ToolError(store.error().What());
  auto proposal = store->Get(args.Text("proposal_id"));
  if (!proposal) return ToolError(proposal.error().What());
  if (auto refused = envFileRefusal(proposal->path)) return ToolError(*refused);
  return applyPatch(s, *store, "apply_file_patch", *proposal);
}

ToolResult patchToolRollback(const FileToolSession& s, const ToolArgs& args) {
  auto store = s.patch_store(s.server_folder);
  if (!store) return ToolError(store.error().What());
  auto proposal = store->Get(args.Text("proposal_id"));
  if (!proposal) return ToolError(proposal.error().What());
  const std::string& path = proposal->path;
  if (auto refused = envFileRefusal(path)) return ToolError(*refused);
  if (proposal->state != kPatchStateRolledBack) {
    GateRequest ask{.tool = "rollback_file_patch",
                    .title = "Roll back patch to " + path + "?",
                    .before = proposal->after,
                    .after = proposal->before,
                    .path = path,
                    .always_ask = RunsAsCode(path)};
    if (!s.gate(ask)) return s.rejection("User rejected rollback of " + path);
  }
  if (auto st = s.patch_active(*store); !st) return ToolError(st.error().What());
  if (auto st = s.editor_file_clean(path); !st) return ToolError(st.error().What());
  auto result = store->Rollback(proposal->id);
  if (!result) return ToolError(result.error().What());
  return ToolDone(base::DumpJson(result->ToJson()), "Rolled back patch: " + path);
}

// edit_file and write_file: propose and apply in one call, still bound to a read revision.
ToolResult patchToolLegacy(const FileToolSession& s, std::string_view tool, const ToolArgs& args) {
  const std::string path = args.Text("path");
  if (auto refused = envFileRefusal(path)) return ToolError(*refused);
  if (auto st = s.editor_file_clean(path); !st) return ToolError(st.error().What());
  const std::string expected = args.Text("expected_revision");
  if (expected.empty()) return ToolError(kLegacyWriteRefusal);
  auto store = s.patch_store(s.server_folder);
  if (!store) return ToolError(store.error().What());
  std::string old_text, new_text;
  if (tool == "edit_file") {
    old_text = args.Text("old_string");
    new_text = args.Text("new_string");
  } else {
    auto current = store->Read(path);
    if (!current) return ToolError(current.error().What());
    old_text = std::move(current->text);
    new_text = args.Text("content");
  }
  auto proposal = store->Propose(path, expected, old_text, new_text);
  if (!proposal) return ToolError(proposal.error().What());
  return applyPatch(s, *store, tool, *proposal);
}

}  // namespace

bool RunsAsCode(std::string_view path) {
  std::string name = base::ToLower(base::TrimSpace(path));
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  // Scripts the server is started with or runs, and the files whose lines become its command
  // line or its console commands.
  static constexpr std::string_view kCodeExtensions[] = {".sh",  ".bash", ".bat", ".cmd",
                                                         ".ps1", ".js",   ".mjs", ".cjs",
                                                         ".lua", ".py",   ".command"};
  for (auto ext : kCodeExtensions) {
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  }
  static constexpr std::string_view kCodeNames[] = {
      "user_jvm_args.txt", "jvm_args.txt", "unix_args.txt", "win_args.txt", "server.cfg"};
  for (auto n : kCodeNames) {
    if (name == n) return true;
  }
  return false;
}

ToolResult applyPatch(const FileToolSession& s, AiFilePatchStore& store, std::string_view tool,
                      const AiPatchProposal& proposal) {
  const std::string& path = proposal.path;
  if (proposal.state != kPatchStateApplied) {
    GateRequest ask{.tool = std::string(tool),
                    .title = "Apply patch to " + path + "?",
                    .before = proposal.before,
                    .after = proposal.after,
                    .path = path,
                    .always_ask = RunsAsCode(path)};
    if (!s.gate(ask)) return s.rejection("User rejected patch to " + path);
  }
  if (auto st = s.patch_active(store); !st) return ToolError(st.error().What());
  if (auto st = s.editor_file_clean(path); !st) return ToolError(st.error().What());
  auto outcome = store.Apply(proposal.id);
  if (outcome.error) return ToolError(outcome.error->What());
  return ToolDone(base::DumpJson(outcome.result->ToJson()),
                  "Verified patch: " + outcome.result->path);
}

std::optional<ToolResult> execFileTool(const FileToolSession& s, std::string_view name,
                                       const ToolArgs& args) {
  if (name == "list_files") return listFiles(s.server_folder, args.Text("path"));
  if (name == "read_file") {
    const std::string path = args.Text("path");
    if (path.empty()) return ToolError("path is required");
    return assistantReadFile(s.server_folder, path, args.Number("line_start").value_or(0),
                             args.Number("line_end").value_or(0));
  }
  if (name == "propose_file_patch") return patchToolPropose(s, args);
  if (name == "apply_file_patch") return patchToolApply(s, args);
  if (name == "rollback_file_patch") return patchToolRollback(s, args);
  if (name == "edit_file" || name == "write_file") return patchToolLegacy(s, name, args);
  return std::nullopt;
}

}  // namespace kv::assistant
