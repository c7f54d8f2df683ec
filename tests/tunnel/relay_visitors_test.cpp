// A tunnel relay's connection to a server of this machine is known to that server as a
// visitor's, though it comes from this machine's own address.
#include <gtest/gtest.h>

#include "base/task_group.h"
#include "net/http_server.h"
#include "support/fake_tunnel_node.h"
#include "tunnel/client.h"
#include "tunnel/factory.h"
#include "tunnel/local_servers.h"

namespace kv::tunnel {
namespace {

using kv::testing::FakeTunnelNode;
using namespace testing;  // local servers
using namespace std::chrono_literals;

TEST(RelayVisitors, TheHttpServerKnowsAVisitorFromARelay) {
  net::Router router;
  ASSERT_TRUE(router
                  .Handle("GET /who",
                          [](net::Request& req, net::ResponseWriter& w) {
                            w.SetHeader("Connection", "close");
                            w.Reply(200, req.via_tunnel ? "tunnel" : "local");
                          })
                  .has_value());
  net::HttpServer server(std::move(router));
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(server.Start(std::move(*l)).has_value());

  FakeTunnelNode node;
  auto pub = node.Expose("tun-1");
  auto io = std::make_shared<IoCore>();
  IoRunner runner(io, 1);
  base::TaskGroup blocking;
  ClientEnv env;
  env.io = io;
  env.run_blocking = [&](std::function<void()> fn) {
    return blocking.Spawn([fn = std::move(fn)](const Context&) { fn(); });
  };
  auto client = Client::Make({.key = "service:panel:tcp",
                              .tunnel_id = "tun-1",
                              .control_host = node.ControlAddr(),
                              .local_port = server.Port(),
                              .local_host = "127.0.0.1",
                              .protocol = "tcp"},
                             std::move(env));
  ASSERT_TRUE(client->Start());
  ASSERT_TRUE(node.WaitForHandshakes(1, 5s));
  ASSERT_TRUE(node.WaitForLinks(1, 5s));

  const std::string ask = "GET /who HTTP/1.1\r\nHost: x\r\n\r\n";
  Player visitor(pub.tcp_port);
  visitor.Send(ask);
  std::string through = visitor.Read(4096, 5s);
  EXPECT_NE(through.find("\r\n\r\ntunnel"), std::string::npos) << through;

  Player here(server.Port());
  here.Send(ask);
  std::string direct = here.Read(4096, 5s);
  EXPECT_NE(direct.find("\r\n\r\nlocal"), std::string::npos) << direct;

  client->Stop();
  blocking.Close();
  runner.Finish();
  server.Shutdown(0ms);
}

}  // namespace
}  // namespace kv::tunnel
