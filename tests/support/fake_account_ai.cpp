// The assistant's endpoints of the fake account API: the scripted model, the quota and the
// saved chats.
#include <algorithm>
#include <cstdlib>

#include "support/fake_account_api.h"

namespace kv::testing {

namespace {

base::Json aiBody(const net::Request& req) {
  auto j = base::ParseJson(req.body);
  return j && j->is_object() ? *j : base::Json::object();
}

FakeResponse aiUnauthorized() {
  return FakeResponse::Json({{"error", "Unauthorized"}, {"error_code", "unauthorized"}}, 401);
}

}  // namespace

void FakeAccountAPI::SetAiModel(FakeAiModel model) {
  std::lock_guard lk(mu_);
  ai_model_ = std::move(model);
}

void FakeAccountAPI::QueueAiReplies(std::vector<FakeResponse> replies) {
  std::lock_guard lk(mu_);
  for (auto& r : replies) ai_replies_.push_back(std::move(r));
}

std::vector<base::Json> FakeAccountAPI::AiRequests() const {
  std::lock_guard lk(mu_);
  return ai_requests_;
}

void FakeAccountAPI::addAiRoutes() {
  route("POST", "/api/v1/ai/chat", [this](const net::Request& req) {
    if (!authorised(req)) return aiUnauthorized();
    base::Json body = aiBody(req);
    FakeAiModel model;
    {
      std::lock_guard lk(mu_);
      ai_requests_.push_back(body);
      if (!ai_replies_.empty()) {
        FakeResponse r = std::move(ai_replies_.front());
        ai_replies_.erase(ai_replies_.begin());
        return r;
      }
      model = ai_model_;
    }
    if (model) return model(body);
    return FakeResponse::Json({{"message", {{"role", "assistant"}, {"content", "OK"}}}});
  });

  route("GET", "/api/v1/ai/quota", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return aiUnauthorized();
    return FakeResponse::Json(a->ai_quota);
  });

  route("GET", "/api/v1/ai/chats", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return aiUnauthorized();
    const std::int64_t server = std::atoll(req.Query("server_id").c_str());
    base::Json chats = base::Json::array();
    for (const auto& c : a->ai_chats) {
      if (c.value("server_id", std::int64_t{0}) != server) continue;
      chats.push_back({{"id", c["id"]}, {"title", c["title"]}, {"updated_at", c["updated_at"]}});
    }
    std::reverse(chats.begin(), chats.end());
    return FakeResponse::Json({{"chats", chats}});
  });

  route("POST", "/api/v1/ai/chats", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return aiUnauthorized();
    base::Json body = aiBody(req);
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    const std::int64_t id = next_ai_chat_++;
    a->ai_chats.push_back({{"id", id},
                           {"server_id", body.value("server_id", std::int64_t{0})},
                           {"title", body.value("title", "")},
                           {"updated_at", "2026-01-01T00:00:00Z"},
                           {"messages", base::Json::array()}});
    return FakeResponse::Json({{"id", id}});
  });

  route("PUT", "/api/v1/ai/chats", [this](const net::Request& req) {
    auto who = authorised(req);
    if (!who) return aiUnauthorized();
    base::Json body = aiBody(req);
    std::lock_guard lk(mu_);
    FakeAccount* a = findLocked(who->email);
    for (auto& c : a->ai_chats) {
      if (c["id"] != body.value("id", std::int64_t{0})) continue;
      c["messages"] = body.value("messages", base::Json::array());
      if (body.contains("title")) c["title"] = body["title"];
      return FakeResponse::Json({{"ok", true}});
    }
    return FakeResponse::Json({{"error", "Chat not found."}}, 404);
  });

  route("GET", "/api/v1/ai/chat-detail", [this](const net::Request& req) {
    auto a = authorised(req);
    if (!a) return aiUnauthorized();
    const std::int64_t id = std::atoll(req.Query("id").c_str());
    for (const auto& c : a->ai_chats) {
      if (c["id"] == id) return FakeResponse::Json(c);
    }
    return FakeResponse::Json({{"error", "Chat not found."}}, 404);
  });
}

}  // namespace kv::testing
