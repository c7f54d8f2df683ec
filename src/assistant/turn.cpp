// One turn of the assistant: model rounds, tool calls and the events the browser sees.
#include <fmt/format.h>

#include "api/client.h"
#include "assistant/detail/paths.h"
#include "assistant/session.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "net/http_client.h"

namespace kv::assistant {

namespace {

constexpr std::string_view kTurnToolLimit = "Tool limit reached. This call was not executed.";
constexpr std::string_view kTurnRoundCap =
    "Stopped after the safety cap of round-trips. Ask me again if you need more.";
constexpr std::string_view kTurnFallbackError = "AI request failed.";

// A model request that got no usable reply, in the user's words: the decoder's message and the
// reply's excerpt are for the log, not for the chat.
std::string aiFailureText(const Error& e) {
  if (Is(e, api::ErrUnreadableReply)) {
    return "The AI service sent a reply that could not be read. Please try again.";
  }
  if (Is(e, ErrCanceled)) return e.What();
  if (Is(e, net::ErrTimeout) || Is(e, ErrDeadlineExceeded)) {
    return "The AI service did not answer in time. Please try again.";
  }
  return "The AI service could not be reached. Check the internet connection and try again.";
}
constexpr std::string_view kTurnTooBig =
    "That request was too big to send. I trimmed the older tool results from this "
    "conversation, so try again. If it keeps failing, start a new chat.";
constexpr std::string_view kTurnNoChat =
    "Could not start an authenticated diagnosis conversation. Please try again.";

base::OrderedJson turnQuotaEvent(const api::AiQuotaInfo& q) {
  return {{"type", "quota"}, {"used", q.used_tokens}, {"limit", q.limit_tokens.value_or(0)}};
}

}  // namespace

void AssistantSession::endTurn() {
  turn_cancel_();
  deadline_.reset();
  turn_ctx_.reset();
  parent_ctx_.reset();
  editor_.reset();
}

void AssistantSession::RunTurn(const Context& parent, const std::string& message,
                               const std::vector<api::AiImageAttachment>& images,
                               const std::optional<EditorAIContext>& editor) {
  auto fail = [this](std::string_view text) {
    emit({{"type", "error"}, {"error", text}});
    endTurn();
  };
  deadline_ = std::chrono::steady_clock::now() + kTurnLength;
  auto [ctx, cancel] = WithDeadline(parent, *deadline_);
  parent_ctx_ = parent;
  turn_ctx_ = ctx;
  turn_cancel_ = std::move(cancel);
  editor_.reset();

  if (editor) {
    auto server = svc_.server_by_id ? svc_.server_by_id(server_id_) : std::nullopt;
    // The context's root has "/" separators; a Windows folder is named with "\".
    auto root = server ? detail::absoluteClean(detail::forwardSlashes(server->path)) : std::nullopt;
    auto ctx_root = detail::absoluteClean(detail::forwardSlashes(editor->root));
    if (!root || !ctx_root || !base::EqualFold(*root, *ctx_root))
      return fail(kInvalidEditorContext);
    // Validated again against the folder as it is now.
    base::OrderedJson j;
    j["activeFilePath"] = editor->active_file_path;
    j["openFilePaths"] = editor->open_file_paths;
    j["dirtyFilePaths"] = editor->dirty_file_paths;
    if (editor->active_file_content) j["activeFileContent"] = *editor->active_file_content;
    auto again = parseEditorAIContext(base::DumpJson(j), server->path);
    if (!again || !*again) return fail(kInvalidEditorContext);
    editor_ = **again;
  }
  if (auto st = Active(); !st) return fail(st.error().What());
  for (auto& m : history_) m.provider_state.clear();

  if (chat_id_ == 0) {
    auto created = svc_.client->AiCreateChat(*turn_ctx_, server_id_, aiChatTitle(message));
    if (!created || !created->success || created->id.Int() < 1) return fail(kTurnNoChat);
    chat_id_ = created->id.Int();
  }
  if (auto st = Active(); !st) return fail(st.error().What());
  history_.push_back({.role = "user", .content = message});
  const std::string turn_id = base::NewUUID();

  quota_.reset();
  if (auto q = svc_.client->AiQuota(*turn_ctx_); q && q->success) {
    quota_ = static_cast<const api::AiQuotaInfo&>(*q);
  }
  const std::string prompt = BuildSystemPrompt();

  for (int round = 1; round <= kTurnRounds; ++round) {
    if (auto st = Active(); !st) {
      emit({{"type", "error"}, {"error", st.error().What()}});
      persist();
      return endTurn();
    }
    if (!modelReplyRound(round, prompt, turn_id, images)) return endTurn();
  }
  endTurn();
}

// One model request and what follows it; false when the turn ends.
bool AssistantSession::modelReplyRound(int round, const std::string& prompt,
                                       const std::string& turn_id,
                                       const std::vector<api::AiImageAttachment>& images) {
  trimHistoryForSend(history_);
  api::AiDiagnosticContext diag{.editor_context = editor_.has_value(),
                                .chat_id = chat_id_,
                                .server_id = server_id_,
                                .turn_id = turn_id,
                                .request_id = base::NewUUID(),
                                .protocol = 2};
  auto reply = svc_.client->AiChat(*turn_ctx_, prompt, history_, diag, aiAllTools(), images);
  if (!reply || !reply->success || !reply->message) {
    int status = reply ? reply->status_code : 0;
    std::string text = reply && !reply->error.empty() ? reply->error
                       : !reply                       ? aiFailureText(reply.error())
                                                      : std::string();
    if (text.empty()) text = std::string(kTurnFallbackError);
    if (aiPayloadTooBig(text, status)) {
      compactToolResults(history_);
      persist();
      text = std::string(kTurnTooBig);
    }
    emit({{"type", "error"}, {"error", text}});
    return false;
  }
  if (auto st = Active(); !st) {
    emit({{"type", "error"}, {"error", st.error().What()}});
    return false;
  }
  api::AiMessage msg = *reply->message;
  history_.push_back(msg);
  if (reply->quota) {
    quota_ = *reply->quota;
    emit(turnQuotaEvent(*reply->quota));
  }
  if (!msg.content.empty()) emit({{"type", "text"}, {"text", msg.content}});
  if (msg.tool_calls.empty()) {
    persist();
    return false;
  }
  if (round == kTurnRounds) {
    for (const auto& call : msg.tool_calls) {
      history_.push_back({.role = "tool",
                          .content = std::string(kTurnToolLimit),
                          .tool_call_id = call.id,
                          .tool_name = call.name});
    }
    history_.push_back({.role = "assistant", .content = std::string(kTurnRoundCap)});
    emit({{"type", "text"}, {"text", kTurnRoundCap}});
    persist();
    return false;
  }
  for (const auto& call : msg.tool_calls) {
    std::string args = call.args.is_null() ? "" : base::DumpJson(call.args);
    ToolResult r = ExecTool(call.name, args);
    emit({{"type", "tool"}, {"name", call.name}, {"summary", r.summary}, {"status", r.status}});
    history_.push_back({.role = "tool",
                        .content = std::move(r.content),
                        .tool_call_id = call.id,
                        .tool_name = call.name});
  }
  return true;
}

}  // namespace kv::assistant
