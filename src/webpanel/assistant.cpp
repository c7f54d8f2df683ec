// The assistant drawer: one conversation per panel session and server, streamed to the browser
// one event per line. Only the server's owner may use it: the tools change files, power the
// server and install code.
#include "webpanel/detail/assistant.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "host/power.h"
#include "host/server_control.h"
#include "host/servers.h"
#include "local/manager.h"
#include "platform/folders.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

constexpr std::string_view kAiOwnerOnlyText =
    "The AI Assistant is available to the server owner only.";
constexpr std::size_t kAiEditorContextLimit = 65'536;
constexpr std::size_t kAiImageLimit = 5 * 1024 * 1024;
constexpr std::size_t kAiImagesMax = 3;
// Three images in base64, the editor context and the message.
constexpr std::size_t kAiChatBodyCap = 24 * 1024 * 1024;
constexpr std::size_t kAiSmallBodyCap = 256 * 1024;

struct AiChatBody {
  std::string message;
  std::string mode;
  std::vector<api::AiImageAttachment> images;
  std::string editor_context;  // the JSON text, "" for none
};

// The JSON text of an editor context member; "" when absent or null.
std::string aiEditorContextText(const base::Json& body) {
  auto it = body.find("editorContext");
  if (it == body.end() || it->is_null()) return "";
  return base::DumpJson(*it);
}

std::optional<AiChatBody> aiParseChatBody(std::string_view raw) {
  auto parsed = base::ParseJsonBounded(raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& body = *parsed;
  AiChatBody out;
  for (auto [key, target] : {std::pair{"message", &out.message}, std::pair{"mode", &out.mode}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  if (auto it = body.find("images"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& img : *it) {
      if (!img.is_object()) return std::nullopt;
      api::AiImageAttachment a;
      auto mime = img.find("mime_type");
      auto data = img.find("data_base64");
      if (mime != img.end() && !mime->is_null()) {
        if (!mime->is_string()) return std::nullopt;
        a.mime_type = mime->get<std::string>();
      }
      if (data != img.end() && !data->is_null()) {
        if (!data->is_string()) return std::nullopt;
        a.data_base64 = data->get<std::string>();
      }
      out.images.push_back(std::move(a));
    }
  }
  out.editor_context = aiEditorContextText(body);
  return out;
}

// Standard base64 with padding decoding to 1 byte .. 5 MiB.
bool aiImageDataValid(const std::string& data) {
  if (data.empty() || data.size() % 4 != 0 || data.size() > (kAiImageLimit / 3 + 1) * 4) {
    return false;
  }
  auto bytes = base::Base64Decode(data);
  return bytes && !bytes->empty() && bytes->size() <= kAiImageLimit;
}

net::RouteOptions aiBodyCap(std::size_t cap) {
  net::RouteOptions o;
  o.max_body_bytes = cap;
  o.too_large = net::RouteOptions::Reply{
      .status = 413,
      .content_type = "application/json",
      .body = encodeJSON({{"error", "Request body too large."}}),
  };
  return o;
}

}  // namespace

AssistantRoutes::AssistantRoutes(host::Host& host, SessionStore& sessions,
                                 std::shared_ptr<const catalogue::Catalogue> catalogue)
    : host_(host),
      sessions_(sessions),
      catalogue_(catalogue ? std::move(catalogue) : std::make_shared<catalogue::Catalogue>()) {}

void AssistantRoutes::Register(RouteTable& t) {
  t.Add("GET /api/server/{id}/ai/quota", RouteGate::Server(),
        [this](auto& req, auto& w, auto& caller) { handleAiQuota(req, w, caller); });
  t.Add(
      "POST /api/server/{id}/ai/chat",
      RouteGate::Server(&host::PanelPerms::owner, kAiOwnerOnlyText),
      [this](auto& req, auto& w, auto& caller) { handleAiChat(req, w, caller); },
      aiBodyCap(kAiChatBodyCap));
  t.Add(
      "POST /api/server/{id}/ai/approve",
      RouteGate::Server(&host::PanelPerms::owner, kAiOwnerOnlyText),
      [this](auto& req, auto& w, auto& caller) { handleAiApprove(req, w, caller); },
      aiBodyCap(kAiSmallBodyCap));
  t.Add(
      "POST /api/server/{id}/ai/reset",
      RouteGate::Server(&host::PanelPerms::owner, kAiOwnerOnlyText),
      [this](auto& req, auto& w, auto& caller) { handleAiReset(req, w, caller); },
      aiBodyCap(kAiSmallBodyCap));
  t.Add("GET /api/server/{id}/ai/chats",
        RouteGate::Server(&host::PanelPerms::owner, kAiOwnerOnlyText),
        [this](auto& req, auto& w, auto& caller) { handleAiChats(req, w, caller); });
  t.Add(
      "POST /api/server/{id}/ai/load",
      RouteGate::Server(&host::PanelPerms::owner, kAiOwnerOnlyText),
      [this](auto& req, auto& w, auto& caller) { handleAiLoad(req, w, caller); },
      aiBodyCap(kAiSmallBodyCap));
}

assistant::SessionServices AssistantRoutes::services() {
  host::Host& h = host_;
  assistant::SessionServices s;
  s.clock = h.Clock();
  s.client = h.Client();
  s.server_by_id = [&h](std::int64_t id) { return h.ServerByID(id); };
  s.ensure_session = [&h](std::int64_t id) { return h.EnsureSession(id); };
  s.process = [&h](std::int64_t id) -> std::shared_ptr<local::Process> {
    return h.Manager() ? h.Manager()->Get(id) : nullptr;
  };
  s.host_user_id = [&h](const Context& parent) {
    auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
    return h.HostAccountID(ctx);
  };
  s.server_count = [&h](const Context& parent) {
    auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(3));
    auto all = h.Catalogue(ctx);
    return all ? static_cast<int>(all->size()) : 0;
  };
  s.lan_ipv4 = [&h] { return h.LanIPv4(); };
  s.tunnel_active = [&h](std::int64_t id) {
    return h.Control() && h.Control()->HasFarwireTunnel(fmt::format("server:{}", id));
  };
  s.config_dir = [] {
    auto dir = platform::ConfigDir();
    return dir ? *dir : std::string();
  };
  // The power buttons' switch.
  s.power = [](local::Process& p, std::string_view action) -> Status {
    return host::RunPowerAction(p, action);
  };
  s.plugins_supported = [](const api::Server& server) { return catalogue::Supported(server); };
  auto cat = catalogue_;
  s.plugin_search = [cat](const Context& ctx, std::string_view name, int limit,
                          const api::Server& server) {
    return cat->Search(ctx, name, limit, server);
  };
  s.plugin_install = [cat](const Context& ctx, const api::Server& server,
                           const catalogue::CatalogueItem& item) {
    return cat->Install(ctx, server, item);
  };
  s.patch_locks = &patch_locks_;
  return s;
}

std::shared_ptr<assistant::AssistantSession> AssistantRoutes::getAiSession(
    const Context& ctx, const std::string& session_id, std::int64_t server_id) {
  auto owner = services().host_user_id(ctx);
  const std::uint64_t generation = host_.Client() ? host_.Client()->Generation() : 0;
  std::vector<std::int64_t> servers;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, s] : ai_sessions_) servers.push_back(s->ServerID());
  }
  // Conversations about servers that left the account go.
  std::set<std::int64_t> gone;
  for (auto id : servers) {
    if (!host_.ServerByID(id)) gone.insert(id);
  }
  std::lock_guard lk(mu_);
  std::erase_if(ai_sessions_, [&](const auto& kv) { return gone.contains(kv.second->ServerID()); });
  const std::string key = fmt::format("{}:{}", session_id, server_id);
  auto& slot = ai_sessions_[key];
  if (!slot) {
    slot = std::make_shared<assistant::AssistantSession>(services(), server_id, owner, generation);
  }
  return slot;
}

void AssistantRoutes::handleAiQuota(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  if (!caller.perms.owner) return writeJSON(w, 200, {{"owner", false}});
  auto q = host_.Client() ? host_.Client()->AiQuota(w.Ctx()) : Fail("no account client");
  if (!q) return writeJSON(w, 200, {{"owner", true}, {"ok", false}});
  writeJSON(w, 200,
            {{"owner", true},
             {"ok", q->success},
             {"aiEnabled", q->ai_enabled},
             {"used", q->used_tokens},
             {"limit", q->limit_tokens.value_or(0)}});
}

void AssistantRoutes::handleAiChat(net::Request& req, net::ResponseWriter& w,
                                   const Caller& caller) {
  constexpr std::string_view kInvalid = assistant::kInvalidEditorContext;
  auto body = aiParseChatBody(req.body);
  if (!body) return writeError(w, 400, kInvalid);
  auto server = host_.ServerByID(caller.id);
  if (!server) return writeError(w, 400, kInvalid);
  if (body->editor_context.size() > kAiEditorContextLimit) return writeError(w, 400, kInvalid);
  auto editor = assistant::parseEditorAIContext(body->editor_context, server->path);
  if (!editor) return writeError(w, 400, editor.error().What());
  if (base::TrimSpace(body->message).empty() && body->images.empty()) {
    return writeError(w, 400, "message or image is required.");
  }
  if (body->images.size() > kAiImagesMax) {
    return writeError(w, 400, "A maximum of 3 images is allowed.");
  }
  for (const auto& img : body->images) {
    if (img.mime_type != "image/jpeg" && img.mime_type != "image/png" &&
        img.mime_type != "image/webp") {
      return writeError(w, 400, "Only JPEG, PNG, and WebP images are supported.");
    }
    if (!aiImageDataValid(img.data_base64)) {
      return writeError(w, 400, "Each image must be valid and no larger than 5 MB.");
    }
  }
  // A turn holds its worker for up to 15 minutes; one account gets a few at once.
  const std::int64_t user = caller.session.user_id;
  {
    std::lock_guard lk(mu_);
    if (chats_running_[user] >= kAiChatsPerAccount) {
      return writeError(w, 429, "Too many assistant requests at once. Wait for one to finish.");
    }
    ++chats_running_[user];
  }
  struct Release {
    AssistantRoutes* self;
    std::int64_t user;
    ~Release() {
      std::lock_guard lk(self->mu_);
      if (--self->chats_running_[user] <= 0) self->chats_running_.erase(user);
    }
  } release{this, user};

  auto session = getAiSession(w.Ctx(), caller.session.id, caller.id);
  std::lock_guard turn(session->TurnLock());
  session->SetMode(assistant::aiMode(body->mode));
  w.SetHeader("Content-Type", "application/x-ndjson");
  w.SetHeader("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  (void)w.Flush();
  // The turn goes on without its browser, but an approval card nobody sees is rejected at
  // once: a reload would otherwise wait for the turn until the approval times out.
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto lose = [lost, session] {
    *lost = true;
    session->RejectPending();
  };
  const std::uint64_t gone_hook = w.Ctx().OnCancel(lose);
  session->SetEmit([&w, lost, lose](const base::OrderedJson& event) {
    std::string line;
    try {
      line = event.dump(-1, ' ', false, base::OrderedJson::error_handler_t::strict);
    } catch (const std::exception&) {
      return;  // an event that does not encode is dropped
    }
    line += '\n';
    if (lost->load() || !w.Write(line) || !w.Flush()) lose();
  });
  session->RunTurn(w.ServerCtx(), body->message, body->images, *editor);
  w.Ctx().RemoveOnCancel(gone_hook);
  session->SetEmit({});
  (void)w.Write("{\"type\":\"done\"}\n");
  (void)w.Flush();
}

void AssistantRoutes::handleAiApprove(net::Request& req, net::ResponseWriter& w,
                                      const Caller& caller) {
  constexpr std::string_view kInvalid = assistant::kInvalidEditorContext;
  auto parsed = base::ParseJsonBounded(req.body);
  if (!parsed || !parsed->is_object()) return writeError(w, 400, kInvalid);
  const base::Json& body = *parsed;
  std::string id;
  bool approved = false;
  if (auto it = body.find("id"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return writeError(w, 400, kInvalid);
    id = it->get<std::string>();
  }
  if (auto it = body.find("approved"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return writeError(w, 400, kInvalid);
    approved = it->get<bool>();
  }
  auto session = getAiSession(w.Ctx(), caller.session.id, caller.id);
  auto path = session->PendingEditorPath(id);
  if (approved && path) {
    auto refuse = [&](int status, std::string_view text) {
      session->Approve(id, false);
      writeError(w, status, text);
    };
    auto server = host_.ServerByID(caller.id);
    const std::string raw = aiEditorContextText(body);
    if (!server || raw.size() > kAiEditorContextLimit) return refuse(400, kInvalid);
    auto editor = assistant::parseEditorAIContext(raw, server->path);
    if (!editor || !*editor) return refuse(400, kInvalid);
    if ((*editor)->dirty(*path)) {
      return refuse(409, "Save or discard your unsaved changes before AI edits this file.");
    }
  }
  session->Approve(id, approved);
  writeOK(w);
}

void AssistantRoutes::handleAiReset(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto session = getAiSession(w.Ctx(), caller.session.id, caller.id);
  std::lock_guard turn(session->TurnLock());
  session->Reset();
  writeOK(w);
}

void AssistantRoutes::handleAiChats(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  base::OrderedJson chats = base::OrderedJson::array();
  if (host_.Client()) {
    auto list = host_.Client()->AiListChats(w.Ctx(), caller.id);
    if (list && list->success) {
      for (const auto& c : list->chats) {
        chats.push_back({{"id", c.id.Int()}, {"title", c.title}, {"updatedAt", c.updated_at}});
      }
    }
  }
  writeJSON(w, 200, {{"ok", true}, {"chats", std::move(chats)}});
}

void AssistantRoutes::handleAiLoad(net::Request& req, net::ResponseWriter& w,
                                   const Caller& caller) {
  std::int64_t chat_id = bodyInt(lenientBody(req), "chatId").value_or(0);
  if (chat_id <= 0) return writeError(w, 400, "chatId is required.");
  auto client = host_.Client();
  if (!client) return writeJSON(w, 404, {{"ok", false}});
  // Only a chat saved for this server: the account's chat ids are not bound to a server, so
  // another server's conversation (and its file paths) would land here otherwise.
  auto list = client->AiListChats(w.Ctx(), caller.id);
  bool ours = false;
  if (list && list->success) {
    for (const auto& c : list->chats) ours = ours || c.id.Int() == chat_id;
  }
  if (!ours) return writeJSON(w, 404, {{"ok", false}});
  auto chat = client->AiGetChat(w.Ctx(), chat_id);
  if (!chat || !chat->success) return writeJSON(w, 404, {{"ok", false}});
  auto session = getAiSession(w.Ctx(), caller.session.id, caller.id);
  std::lock_guard turn(session->TurnLock());
  session->Load(chat_id, chat->messages);
  writeJSON(w, 200, {{"ok", true}, {"items", assistant::aiHistoryToItems(chat->messages)}});
}

}  // namespace kv::webpanel::detail
