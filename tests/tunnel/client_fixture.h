// The fixture of the tunnel client tests: one or more clients against the fake tunnel node over
// real loopback sockets, with their activity lines at hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/task_group.h"
#include "session/store.h"
#include "support/fake_account_api.h"
#include "support/fake_tunnel_node.h"
#include "support/temp_config.h"
#include "support/wait.h"
#include "tunnel/client.h"
#include "tunnel/factory.h"
#include "tunnel/local_servers.h"
#include "tunnel/registry.h"

namespace kv::tunnel::testing {

using kv::testing::FakeTunnelNode;
using namespace std::chrono_literals;

using kv::testing::WaitUntil;

inline ClientOptions fast() {
  ClientOptions o;
  o.ping_first = 100ms;
  o.ping_every = 200ms;
  o.backoff_base = 50ms;
  o.backoff_max = 200ms;
  o.local_dial_timeout = 2s;
  o.probe_timeout = 200ms;
  o.udp_idle = 400ms;
  return o;
}

class TunnelClientTest : public kv::testing::ConfigTest {
 protected:
  void SetUp() override {
    api_.AddAccount({.id = 7, .email = "alice@example.com", .password = "pw"});
    const session::Store store;
    auto st = store.Load();
    ASSERT_TRUE(st);
    st->email = "alice@example.com";
    st->token = api_.IssueToken("alice@example.com");
    auto client = std::make_shared<api::Client>(
        api::NewAccountHTTPClient(), *st, "pw",
        api::ClientOptions{.base_url = api_.URL(), .store = std::make_shared<session::Store>()});
    ASSERT_TRUE(client->GetMe(Context::Background()));
    m_.SetAccountClient(client);
    owner_ = CaptureActivityOwner(m_);
    ASSERT_FALSE(owner_.id.empty());
  }
  void TearDown() override {
    for (auto& c : clients_) c->Stop();
    clients_.clear();
    blocking_.Close();
    runner_.Finish();
  }

  std::shared_ptr<Client> make(LinkTarget target, ClientOptions opts = fast()) {
    if (target.key.empty()) target.key = "server:12:" + target.protocol;
    if (target.tunnel_id.empty()) target.tunnel_id = "tun-1";
    if (target.control_host.empty()) target.control_host = node_.ControlAddr();
    ClientEnv env;
    env.io = io_;
    env.activity = {.log = log_,
                    .debug = debug_,
                    .owner = owner_,
                    .server_id = 12,
                    .tunnel_id = target.tunnel_id};
    env.host_state = hosts_.Get(farwireParentKey(target.key));
    env.candidates = [] { return std::vector<std::string>{"127.0.0.1"}; };
    env.run_blocking = [this](std::function<void()> fn) {
      return blocking_.Spawn([fn = std::move(fn)](const Context&) { fn(); });
    };
    env.budget = budget_;
    auto c = Client::Make(std::move(target), std::move(env), opts);
    clients_.push_back(c);
    return c;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : log_->ForOwner(m_, 12, owner_)) out.push_back(e.text);
    return out;
  }
  bool hasLine(const std::string& text) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  bool hasLineMatching(const std::string& pattern) const {
    std::regex re(pattern);
    for (const auto& l : lines()) {
      if (std::regex_match(l, re)) return true;
    }
    return false;
  }
  int countLines(const std::string& text) const {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }
  bool nodeGot(std::uint8_t type, std::uint32_t id, const std::string& payload = "",
               FakeTunnelNode* node = nullptr) {
    return (node ? node : &node_)
        ->WaitForFrame(
            [&](const FakeTunnelNode::Received& f) {
              return f.type == type && f.id == id && f.payload == payload;
            },
            5s);
  }

  kv::testing::FakeAccountAPI api_;
  Registry m_{nullptr};
  ActivityOwner owner_;
  FakeTunnelNode node_;
  std::shared_ptr<ActivityLog> log_ = std::make_shared<ActivityLog>();
  std::shared_ptr<DebugFile> debug_ = std::make_shared<DebugFile>();
  HostStates hosts_;
  std::shared_ptr<IoCore> io_ = std::make_shared<IoCore>();
  // Shared by the clients made after it is set; none: each its own.
  std::shared_ptr<RelayBudget> budget_;
  base::TaskGroup blocking_;
  IoRunner runner_{io_, 2};
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace kv::tunnel::testing
