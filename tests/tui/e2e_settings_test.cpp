// The real program in a real terminal (tmux) against the stand-in cloud and tunnel node: the
// settings move the web panel to another port (its tunnel follows), switch the web panel's
// tunnel off and on again (and the panel answers through it), unlink the Farwire account and
// show the link's QR code.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/spawn.h"
#include "stand_in.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "tmux.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSettingsPassword = "e2e-pass-2";

using testing::Devcloud;
using testing::StandIn;

// Whether the web panel answers at `url` within a few seconds.
bool panelAnswers(const std::string& url) {
  net::HttpClient http;
  for (int i = 0; i < 100; ++i) {
    auto r = http.Do(Context::Background(), {.url = url, .timeout = 2s});
    if (r && r->status > 0 && r->status < 500) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string waitFor(const testing::Tmux& tmux, const std::string& text,
                    std::chrono::milliseconds limit = 20s) {
  std::string screen;
  EXPECT_TRUE(tmux.WaitFor(text, &screen, limit)) << "waiting for " << text << " on:\n" << screen;
  return screen;
}

TEST(TuiSettingsEndToEnd, PanelPortTunnelAndFarwireLink) {
  if (testing::Tmux::Binary().empty()) GTEST_SKIP() << "tmux is not installed";
  kv::testing::TempConfig dir;
  StandIn node(kv::testing::DevnodePath(), {"--tunnel", "demo-webpanel"}, "devnode: ready");
  const std::string tunnel_port = node.Var("TUNNEL_1_PORT");
  ASSERT_FALSE(tunnel_port.empty());
  Devcloud cloud(dir.Root(), kSettingsPassword,
                 {"--node", node.Var("NODE_CONTROL"), "--tunnel-port", tunnel_port});
  ASSERT_FALSE(cloud.Var("APPDATA").empty());
  const std::string script =
      testing::RunScript(dir.Root(), cloud, {.from_cloud = {"FARWIRE_API_BASE_URL"}});
  testing::Tmux tmux(120, 40, script);

  // First run: the default choices lead to the server list.
  waitFor(tmux, "Welcome to Kestrova");
  tmux.Keys({"Down", "Down", "Down", "Enter"});
  waitFor(tmux, "Demo World");
  tmux.Keys({"g"});
  std::string screen;
  ASSERT_TRUE(tmux.WaitFor("General · Settings", &screen, 10s)) << screen;
  waitFor(tmux, "Web Panel tunnel  on  127.0.0.1:" + tunnel_port);

  // The web panel moves to another port and answers there.
  const int port = kv::testing::FreePort();
  tmux.Keys({"Down", "Down", "Down", "Down", "Down", "Down", "Enter"});
  waitFor(tmux, "│ > ");  // the input, holding the current port
  tmux.Keys({"C-u"});
  tmux.Type(std::to_string(port));
  tmux.Keys({"Enter"});
  waitFor(tmux, "Web panel is on port " + std::to_string(port) + ".");
  waitFor(tmux, "port " + std::to_string(port) + "  running");
  EXPECT_TRUE(panelAnswers("http://127.0.0.1:" + std::to_string(port) + "/"));
  // Its tunnel went along with it.
  EXPECT_TRUE(panelAnswers("http://127.0.0.1:" + tunnel_port + "/"));

  // Its tunnel off, then on again: the panel answers through the tunnel node.
  tmux.Keys({"Down", "Enter"});
  // (A change's own text shows only until the reload that follows it.)
  waitFor(tmux, "Web Panel tunnel  off");
  tmux.Keys({"Enter"});
  waitFor(tmux, "Web Panel tunnel  on  127.0.0.1:" + tunnel_port, 60s);
  EXPECT_TRUE(panelAnswers("http://127.0.0.1:" + tunnel_port + "/"));

  // Unlinking Farwire, then the link's QR code.
  tmux.Keys({"Up", "Up", "Up", "Up", "Up", "Enter"});
  waitFor(tmux, "connect with ✱ farwire");
  tmux.Keys({"Enter"});
  screen = waitFor(tmux, "scan qr code with your phone");
  EXPECT_NE(screen.find("▀▀▀▀▀▀▀"), std::string::npos) << screen;
  tmux.Keys({"Escape"});
  waitFor(tmux, "Demo World");
  tmux.Keys({"C-c"});
  waitFor(tmux, "exit=0");
}

}  // namespace
}  // namespace kv::tui
