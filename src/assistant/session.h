// One conversation of one panel session about one server: the history, the cloud chat it is
// saved to, the approval gate and the tools that act on the server. The session knows nothing
// of the panel; what it needs of the host (the account's servers, their runtime records, the
// plugin catalogue) comes in as SessionServices.
//
// RunTurn, Reset and Load are called with TurnLock() held, one at a time; Approve and
// PendingEditorPath may be called from any thread while a turn waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/cloud.h"
#include "api/records.h"
#include "assistant/editor_context.h"
#include "assistant/file_tools.h"
#include "assistant/patch_store.h"
#include "assistant/tool_result.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "catalogue/catalogue.h"
#include "local/process.h"

namespace kv::assistant {

inline constexpr auto kTurnLength = std::chrono::minutes(15);
inline constexpr auto kApprovalWait = std::chrono::minutes(5);
inline constexpr int kTurnRounds = 8;

inline constexpr std::string_view kAccountChanged =
    "The account changed. Open a new diagnosis conversation before continuing.";
inline constexpr std::string_view kOwnerGone =
    "The authenticated server owner is no longer available.";
inline constexpr std::string_view kEditorChanged =
    "The editor session changed. Open AI again for the selected server.";
inline constexpr std::string_view kTurnOver =
    "This diagnosis reached its 15-minute limit. Ask a new question to continue.";
inline constexpr std::string_view kServerGone = "This server is no longer available.";

// What a session needs of the host it runs in. Every member may be called from the turn's
// thread; null members count as "nothing there".
struct SessionServices {
  std::shared_ptr<api::Client> client;
  // The account's server from the panel's cached catalogue.
  std::function<std::optional<api::Server>(std::int64_t id)> server_by_id;
  // The runtime record of a server that is on this PC with its folder present, made when
  // needed; null otherwise.
  std::function<std::shared_ptr<local::Process>(std::int64_t id)> ensure_session;
  // The runtime record the runtime already holds; never makes one.
  std::function<std::shared_ptr<local::Process>(std::int64_t id)> process;
  // The host account's user id (0 while unknown) as of the client's current generation. Both
  // calls may ask the account service and give up when `ctx` ends.
  std::function<std::int64_t(const Context& ctx)> host_user_id;
  std::function<int(const Context& ctx)> server_count;
  std::function<std::string()> lan_ipv4;
  std::function<bool(std::int64_t id)> tunnel_active;
  // The program's configuration folder; "" when there is none.
  std::function<std::string()> config_dir;
  // The power path shared with the panel's buttons: "start", "stop", "restart" or "kill".
  std::function<Status(local::Process& p, std::string_view action)> power;
  // The plugin catalogue.
  std::function<bool(const api::Server&)> plugins_supported;
  std::function<Result<std::vector<catalogue::CatalogueItem>>(const Context&, std::string_view name,
                                                              int limit, const api::Server&)>
      plugin_search;
  std::function<Result<catalogue::InstallResult>(const Context&, const api::Server&,
                                                 const catalogue::CatalogueItem&)>
      plugin_install;
  AiPatchStoreLocks* patch_locks = nullptr;
  // Longest wait for one approval (tests shorten it).
  std::chrono::steady_clock::duration approval_wait = kApprovalWait;
  // How long the server's tunnel address is kept.
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
};

// One line of the event stream.
using EmitFunc = std::function<void(const base::OrderedJson& event)>;

// The browser's items for stored messages.
base::OrderedJson aiHistoryToItems(const std::vector<api::AiMessage>& history);
// The nine tool descriptions, in order.
const std::vector<base::Json>& aiAllTools();
// "auto", "safe" or "ask" for the mode a chat request sent.
std::string aiMode(std::string_view requested);
// The chat title of a first message: at most 60 code points, else 57 and "…".
std::string aiChatTitle(std::string_view message);
// The model's error means the request was too large.
bool aiPayloadTooBig(std::string_view error, int status);
// Bounds the history's contents before a request (in place).
void trimHistoryForSend(std::vector<api::AiMessage>& history);
// Tool messages over 114 bytes become the dropped-result placeholder (all of them).
void compactToolResults(std::vector<api::AiMessage>& history);

class AssistantSession {
 public:
  AssistantSession(SessionServices services, std::int64_t server_id, std::int64_t owner_id,
                   std::uint64_t generation);
  AssistantSession(const AssistantSession&) = delete;
  AssistantSession& operator=(const AssistantSession&) = delete;

  std::mutex& TurnLock() { return mu_; }
  std::int64_t ServerID() const { return server_id_; }

  // With TurnLock held.
  void SetMode(std::string mode) { mode_ = std::move(mode); }
  void SetEmit(EmitFunc emit) { emit_ = std::move(emit); }
  // `parent` ends the turn when the host shuts down; the browser going away does not.
  void RunTurn(const Context& parent, const std::string& message,
               const std::vector<api::AiImageAttachment>& images,
               const std::optional<EditorAIContext>& editor);
  void Reset();
  void Load(std::int64_t chat_id, std::vector<api::AiMessage> messages);
  const std::vector<api::AiMessage>& History() const { return history_; }
  std::int64_t ChatID() const { return chat_id_; }

  // Any thread.
  void Approve(const std::string& id, bool answer);
  // Rejects every approval waiting now: the stream that showed them is gone, so nobody can
  // answer them, and the turn must not hold the session until they time out.
  void RejectPending();
  std::optional<std::string> PendingEditorPath(const std::string& id);

  // Used by the turn and the tools; with TurnLock held.
  Status AccountActive();
  Status Active();
  bool Gate(const GateRequest& request);
  ToolResult Rejection(std::string_view reason);
  ToolResult ExecTool(std::string_view name, std::string_view raw_args);
  std::string BuildSystemPrompt();

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;  // the channel of capacity one
  };

  void emit(const base::OrderedJson& event);
  void endTurn();
  void persist();
  bool modelReplyRound(int round, const std::string& prompt, const std::string& turn_id,
                       const std::vector<api::AiImageAttachment>& images);
  Result<AiFilePatchStore> patchStore(std::string_view server_folder);
  Status patchActive(const AiFilePatchStore& store);
  Status editorFileClean(std::string_view path);
  std::pair<std::string, bool> publicAddress(const api::Server& server);

  ToolResult readConsole(const ToolArgs& args);
  ToolResult controlServer(const ToolArgs& args);
  ToolResult sendCommand(const ToolArgs& args);
  ToolResult installPlugin(const api::Server& server, const ToolArgs& args);

  const SessionServices svc_;
  const std::int64_t server_id_;
  const std::int64_t owner_id_;
  const std::uint64_t generation_;

  std::mutex mu_;  // the turn lock
  std::vector<api::AiMessage> history_;
  std::int64_t chat_id_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // The turn's context while a turn runs, else the background: what the account calls give
  // up with.
  Context callCtx() const { return turn_ctx_ ? *turn_ctx_ : Context::Background(); }
  std::optional<Context> turn_ctx_;
  std::optional<Context> parent_ctx_;  // the turn's parent, for work that outlasts the turn
  CancelFunc turn_cancel_;
  std::optional<EditorAIContext> editor_;
  std::optional<api::AiQuotaInfo> quota_;
  std::string mode_ = "ask";
  EmitFunc emit_;

  std::mutex net_mu_;
  std::string net_addr_;
  base::Clock::Steady::time_point net_at_{};

  std::mutex pmu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::string> pending_editor_paths_;
};

}  // namespace kv::assistant
