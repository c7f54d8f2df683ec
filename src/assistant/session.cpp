// The assistant session's state, checks, approval gate, patch-store access and system prompt.
#include "assistant/session.h"

#include <filesystem>

#include "assistant/detail/paths.h"
#include "assistant/prompt.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "platform/paths.h"

namespace kv::assistant {

namespace {

constexpr std::size_t kSessionToolPlaceholderLimit = 114;
constexpr std::string_view kSessionDroppedResult =
    "(older tool result dropped to keep this conversation within size limits. Run the tool "
    "again if you still need it.)";
constexpr std::size_t kSessionMessageLimit = 8'000;
constexpr std::size_t kSessionTotalLimit = 60'000;
constexpr std::size_t kSessionKeptNewest = 6;
constexpr std::size_t kSessionShrunkSize = 1'000;

// Two cleaned absolute paths name the same folder (letter case and separators aside).
bool sessionSamePath(std::string_view a, std::string_view b) {
  auto ca = detail::absoluteClean(detail::forwardSlashes(a));
  auto cb = detail::absoluteClean(detail::forwardSlashes(b));
  return ca && cb && base::EqualFold(*ca, *cb);
}

// The folder with every link resolved, made absolute.
Result<std::string> sessionResolved(std::string_view folder) {
  std::error_code ec;
  auto p = std::filesystem::canonical(platform::PathFromUTF8(std::string(folder)), ec);
  if (ec) return Fail(std::string("could not resolve the server folder: " + ec.message()));
  return p.string();
}

}  // namespace

base::OrderedJson aiHistoryToItems(const std::vector<api::AiMessage>& history) {
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& m : history) {
    if (m.role == "user") {
      items.push_back({{"type", "user"}, {"text", m.content}});
    } else if (m.role == "assistant") {
      if (!m.content.empty()) items.push_back({{"type", "text"}, {"text", m.content}});
    } else if (m.role == "tool") {
      std::string first = m.content.substr(0, m.content.find('\n'));
      std::string status = first.starts_with("ERROR:")           ? "error"
                           : first.starts_with("USER_REJECTED:") ? "rejected"
                                                                 : "done";
      items.push_back({{"type", "tool"},
                       {"name", m.tool_name.empty() ? "tool" : m.tool_name},
                       {"summary", first},
                       {"status", status}});
    }
  }
  return items;
}

std::string aiMode(std::string_view requested) {
  std::string mode = base::ToLower(base::TrimSpace(requested));
  if (mode == "bypass") mode = "auto";
  if (mode != "auto" && mode != "safe") mode = "ask";
  return mode;
}

std::string aiChatTitle(std::string_view message) {
  std::size_t chars = 0, cut57 = message.size();
  for (std::size_t i = 0; i < message.size(); ++i) {
    if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) continue;
    if (chars == 57) cut57 = i;
    ++chars;
  }
  if (chars <= 60) return std::string(message);
  return std::string(message.substr(0, cut57)) + "…";
}

bool aiPayloadTooBig(std::string_view error, int status) {
  if (status == 413) return true;
  std::string lower = base::ToLower(error);
  for (std::string_view needle : {"size limit", "too large", "too long", "exceeds"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

void trimHistoryForSend(std::vector<api::AiMessage>& history) {
  std::size_t total = 0;
  for (auto& m : history) {
    if (m.content.size() > kSessionMessageLimit) {
      m.content = clampMiddle(m.content, static_cast<long>(kSessionMessageLimit));
    }
    total += m.content.size();
  }
  if (total <= kSessionTotalLimit) return;
  const std::size_t older =
      history.size() > kSessionKeptNewest ? history.size() - kSessionKeptNewest : 0;
  for (std::size_t i = 0; i < older && total > kSessionTotalLimit; ++i) {
    auto& m = history[i];
    if (m.role == "tool" && m.content.size() > kSessionToolPlaceholderLimit) {
      total -= m.content.size() - kSessionDroppedResult.size();
      m.content = std::string(kSessionDroppedResult);
    }
  }
  for (std::size_t i = 0; i < older && total > kSessionTotalLimit; ++i) {
    auto& m = history[i];
    if (m.content.size() > kSessionShrunkSize) {
      std::size_t before = m.content.size();
      m.content = clampMiddle(m.content, static_cast<long>(kSessionShrunkSize));
      total -= before - m.content.size();
    }
  }
}

void compactToolResults(std::vector<api::AiMessage>& history) {
  for (auto& m : history) {
    if (m.role == "tool" && m.content.size() > kSessionToolPlaceholderLimit) {
      m.content = std::string(kSessionDroppedResult);
    }
  }
}

AssistantSession::AssistantSession(SessionServices services, std::int64_t server_id,
                                   std::int64_t owner_id, std::uint64_t generation)
    : svc_(std::move(services)),
      server_id_(server_id),
      owner_id_(owner_id),
      generation_(generation) {}

void AssistantSession::emit(const base::OrderedJson& event) {
  if (emit_) emit_(event);
}

void AssistantSession::Reset() {
  history_.clear();
  chat_id_ = 0;
}

void AssistantSession::Load(std::int64_t chat_id, std::vector<api::AiMessage> messages) {
  history_ = std::move(messages);
  chat_id_ = chat_id;
}

void AssistantSession::Approve(const std::string& id, bool answer) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(pmu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = it->second;
  }
  {
    std::lock_guard lk(p->mu);
    if (p->answer) return;  // the channel is full: a second answer is dropped
    p->answer = answer;
  }
  p->cv.notify_all();
}

void AssistantSession::RejectPending() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(pmu_);
    for (const auto& [id, p] : pending_) ids.push_back(id);
  }
  for (const auto& id : ids) Approve(id, false);
}

std::optional<std::string> AssistantSession::PendingEditorPath(const std::string& id) {
  std::lock_guard lk(pmu_);
  auto it = pending_editor_paths_.find(id);
  if (it == pending_editor_paths_.end()) return std::nullopt;
  return it->second;
}

Status AssistantSession::AccountActive() {
  if (!svc_.client || svc_.client->Generation() != generation_)
    return Fail(std::string(kAccountChanged));
  std::int64_t host = svc_.host_user_id ? svc_.host_user_id(callCtx()) : 0;
  // host_user_id answers for the client's current generation only.
  if (host > 0 && svc_.client->Generation() == generation_ &&
      (owner_id_ <= 0 || owner_id_ == host)) {
    return Ok();
  }
  return Fail(std::string(kOwnerGone));
}

Status AssistantSession::Active() {
  if (auto st = AccountActive(); !st) return st;
  if (editor_) {
    auto server = svc_.server_by_id ? svc_.server_by_id(server_id_) : std::nullopt;
    if (!server || !sessionSamePath(server->path, editor_->root))
      return Fail(std::string(kEditorChanged));
  }
  if ((deadline_ && std::chrono::steady_clock::now() >= *deadline_) ||
      (turn_ctx_ && turn_ctx_->Done())) {
    return Fail(std::string(kTurnOver));
  }
  return Ok();
}

bool AssistantSession::Gate(const GateRequest& r) {
  if (!Active()) return false;
  if (mode_ == "auto" && !r.always_ask) return static_cast<bool>(Active());
  const std::string id = base::NewUUID();
  auto p = std::make_shared<Pending>();
  {
    std::lock_guard lk(pmu_);
    pending_[id] = p;
    if (editor_ && r.path) {
      std::string joined = editor_->root + "/" + *r.path;
      for (char& c : joined) {
        if (c == '/') c = '\\';
      }
      pending_editor_paths_[id] = joined;
    }
  }
  base::OrderedJson ev = {{"type", "approval"}, {"id", id},           {"tool", r.tool},
                          {"title", r.title},   {"before", r.before}, {"after", r.after}};
  if (r.path) ev["path"] = *r.path;
  emit(ev);

  auto limit = std::chrono::steady_clock::now() + svc_.approval_wait;
  if (deadline_ && *deadline_ < limit) limit = *deadline_;
  std::optional<bool> answer;
  {
    std::uint64_t hook = 0;
    if (turn_ctx_) {
      hook = turn_ctx_->OnCancel([p] {
        std::lock_guard lk(p->mu);
        p->cv.notify_all();
      });
    }
    std::unique_lock lk(p->mu);
    p->cv.wait_until(lk, limit,
                     [&] { return p->answer.has_value() || (turn_ctx_ && turn_ctx_->Done()); });
    answer = p->answer;
    lk.unlock();
    if (turn_ctx_) turn_ctx_->RemoveOnCancel(hook);
  }
  {
    std::lock_guard lk(pmu_);
    pending_.erase(id);
    pending_editor_paths_.erase(id);
  }
  return answer.value_or(false) && static_cast<bool>(Active());
}

ToolResult AssistantSession::Rejection(std::string_view reason) {
  if (auto st = Active(); !st) return ToolError(st.error().What());
  return {"rejected", "USER_REJECTED: " + std::string(reason), "Rejected by user"};
}

Result<AiFilePatchStore> AssistantSession::patchStore(std::string_view server_folder) {
  if (auto st = Active(); !st) return Fail(st.error());
  std::int64_t host = svc_.host_user_id ? svc_.host_user_id(callCtx()) : 0;
  if (host <= 0 || server_id_ <= 0) {
    return Fail(std::string("An authenticated server owner is required for file patches."));
  }
  std::string config = svc_.config_dir ? svc_.config_dir() : "";
  if (base::TrimSpace(config).empty() || !svc_.patch_locks) {
    return Fail(std::string("Private patch recovery storage is unavailable."));
  }
  auto resolved = sessionResolved(server_folder);
  if (!resolved) return Fail(resolved.error());
  auto dir = aiPatchRecoveryDir(config, host, server_id_, *resolved);
  if (!dir) return Fail(dir.error());
  return newAIFilePatchStore(*resolved, *dir, *svc_.patch_locks);
}

Status AssistantSession::patchActive(const AiFilePatchStore& store) {
  if (auto st = Active(); !st) return st;
  auto server = svc_.server_by_id ? svc_.server_by_id(server_id_) : std::nullopt;
  if (!server) return Fail(std::string(kServerGone));
  auto resolved = sessionResolved(server->path);
  if (!resolved || !sessionSamePath(*resolved, store.Root())) {
    return Fail(std::string("The server path changed. Read the file and propose a new patch."));
  }
  return Ok();
}

Status AssistantSession::editorFileClean(std::string_view path) {
  if (!editor_) return Ok();
  if (auto st = Active(); !st) return st;
  auto resolved = detail::resolveUnder(editor_->root, path);
  if (!resolved) return Fail(std::string("path escapes the server sandbox"));
  if (editor_->dirty(resolved->abs)) {
    return Fail(std::string("Save or discard your unsaved changes before AI edits this file."));
  }
  return Ok();
}

std::pair<std::string, bool> AssistantSession::publicAddress(const api::Server& server) {
  bool active = svc_.tunnel_active && svc_.tunnel_active(server_id_);
  if (!active) {
    if (server.public_ip.empty()) return {"", false};
    return {server.public_ip + ":" + std::to_string(server.port.Int()), false};
  }
  {
    std::lock_guard lk(net_mu_);
    if (!net_addr_.empty() &&
        svc_.clock->Now() - net_at_ < std::chrono::seconds(60)) {
      return {net_addr_, true};
    }
  }
  if (svc_.client) {
    auto [ctx, cancel] = WithTimeout(callCtx(), std::chrono::seconds(3));
    auto t = svc_.client->GetServerTunnel(ctx, server_id_, "server");
    if (t && t->success) {
      std::string addr = tunnelRespAddress(*t);
      if (!addr.empty()) {
        std::lock_guard lk(net_mu_);
        net_addr_ = addr;
        net_at_ = svc_.clock->Now();
        return {addr, true};
      }
    }
  }
  return {"", true};
}

std::string AssistantSession::BuildSystemPrompt() {
  PromptFacts f;
  f.language = hostLanguage();
  if (svc_.client) {
    auto [ctx, cancel] = WithTimeout(callCtx(), std::chrono::seconds(3));
    auto games = svc_.client->GetGames(ctx);
    if (games && games->success) {
      for (const auto& g : games->games) {
        if (!base::TrimSpace(g.name).empty()) f.games.push_back(g.name);
      }
    }
  }
  f.server_count = svc_.server_count ? svc_.server_count(callCtx()) : 0;
  f.quota = quota_;
  if (auto s = svc_.server_by_id ? svc_.server_by_id(server_id_) : std::nullopt) f.server = *s;
  auto proc = svc_.process ? svc_.process(server_id_) : nullptr;
  if (proc) {
    f.online = proc->IsRunning();
    f.status = f.online ? "online" : "offline";
    f.console = proc->Tail(kPromptConsoleLines);
  } else {
    f.status = f.server.status.empty() ? "?" : f.server.status;
  }
  auto [addr, active] = publicAddress(f.server);
  f.network_line =
      networkLine(svc_.lan_ipv4 ? svc_.lan_ipv4() : "", f.server.port.Int(), addr, active);
  if (editor_) f.editor = &*editor_;
  return buildSystemPrompt(f);
}

void AssistantSession::persist() {
  if (chat_id_ == 0 || !AccountActive() || !svc_.client) return;
  (void)svc_.client->AiSaveChat(Context::Background(), chat_id_, history_, "");
}

}  // namespace kv::assistant
