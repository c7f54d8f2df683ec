// The assistant drawer's routes: quota, chat (a stream of one JSON object per line), approve,
// reset, saved chats and loading one (assistant.cpp). Sessions live in memory, one per panel
// session and server, and only the server's owner reaches them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "assistant/patch_store.h"
#include "assistant/session.h"
#include "catalogue/catalogue.h"
#include "host/host.h"
#include "net/http_server.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"

namespace kv::webpanel::detail {

class RouteTable;

// Chat requests of one account that may be under way (streaming or waiting for a turn) at once.
inline constexpr int kAiChatsPerAccount = 3;

class AssistantRoutes {
 public:
  AssistantRoutes(host::Host& host, SessionStore& sessions,
                  std::shared_ptr<const catalogue::Catalogue> catalogue);
  void Register(RouteTable& t);

 private:
  // The caller's session for the server; `ctx` is the request's, for the account's answer.
  std::shared_ptr<assistant::AssistantSession> getAiSession(const Context& ctx,
                                                            const std::string& session_id,
                                                            std::int64_t server_id);
  assistant::SessionServices services();

  void handleAiQuota(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleAiChat(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleAiApprove(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleAiReset(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleAiChats(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleAiLoad(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  host::Host& host_;
  SessionStore& sessions_;
  const std::shared_ptr<const catalogue::Catalogue> catalogue_;
  assistant::AiPatchStoreLocks patch_locks_;

  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::shared_ptr<assistant::AssistantSession>> ai_sessions_;
  std::map<std::int64_t, int> chats_running_;  // chat requests under way per account user id
};

}  // namespace kv::webpanel::detail
