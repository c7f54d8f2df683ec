// Server heartbeats (one batch request, or one server update per server where the account API
// does not know the batch) and the outside check of a server's game port.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <mutex>

#include "api/client.h"
#include "api/detail/codec.h"

namespace kv::api {

namespace {

constexpr const char* kHeartbeatPath = "/api/v1/servers/heartbeat";

using detail::kEmpty;
using detail::Omit;

bool heartbeatIs2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

template <class V>
void fields(V& v, GamePortCheck& r) {
  v.Field("address", r.address, kEmpty);
  v.Field("id", r.id, kEmpty);
  v.Field("error", r.error, kEmpty);
  v.Field("message", r.message, kEmpty);
  v.Field("error_code", r.error_code, kEmpty);
  v.Field("status", r.status);
  v.Field("reason", r.reason);
  v.Field("firewall", r.firewall);
  v.Field("protocol", r.protocol);
  v.Field("port", r.port);
}

KV_API_DEFINE_RECORD(GamePortCheck)

bool Client::HeartbeatBatchUnsupported() const {
  std::lock_guard lk(heartbeat_mu_);
  return batch_unsupported_;
}

Status Client::HeartbeatServers(const Context& ctx, const std::vector<std::int64_t>& server_ids) {
  if (server_ids.empty()) return Ok();
  const std::string stamp = fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr)));

  auto perServer = [&]() -> Status {
    Status first = Ok();
    for (auto id : server_ids) {
      if (id <= 0) continue;
      auto r = UpdateServer(ctx, id, {{"last_heartbeat", stamp}});
      if (!r && first) first = Fail(r.error());
    }
    return first;
  };

  if (HeartbeatBatchUnsupported()) return perServer();

  base::OrderedJson body = {{"server_ids", server_ids}, {"last_heartbeat", stamp}};
  auto resp = send(ctx, "PUT", kHeartbeatPath, &body, IsLoggedIn());
  if (!resp) {
    report("PUT", kHeartbeatPath, 0, "");
    return Fail(resp.error());
  }
  const int status = resp->status;
  if (!heartbeatIs2xx(status)) report("PUT", kHeartbeatPath, status, resp->body);

  if (heartbeatIs2xx(status)) {
    std::lock_guard lk(heartbeat_mu_);
    batch_succeeded_ = true;
    return Ok();
  }
  if (status == 404 || status == 405 || status == 501) {
    bool switched = false;
    {
      std::lock_guard lk(heartbeat_mu_);
      // Once a batch went through, the API knows it: a later 404 is a failure of that call.
      if (!batch_succeeded_ && !batch_unsupported_) {
        batch_unsupported_ = true;
        switched = !batch_notice_printed_;
        batch_notice_printed_ = true;
      }
    }
    if (switched) {
      std::cerr << fmt::format(
          "kestrova: PUT {} returned {} — this account API doesn't have the batched heartbeat "
          "yet; using per-server heartbeats for the rest of this session.\n",
          kHeartbeatPath, status);
      return perServer();
    }
    // Another call switched meanwhile: this one is served the same way.
    if (HeartbeatBatchUnsupported()) return perServer();
  }
  return Fail(fmt::format("api: heartbeat batch: HTTP {}", status));
}

std::pair<GamePortCheck, Status> Client::CheckGamePort(const Context& ctx, std::int64_t server_id) {
  GamePortCheck out;
  base::OrderedJson body = {{"server_id", server_id}};
  auto st = doWithRetry(ctx, "POST", "/api/v1/servers/reachability", &body, targetFor(out), true,
                        nullptr);
  return {std::move(out), std::move(st)};
}

}  // namespace kv::api
