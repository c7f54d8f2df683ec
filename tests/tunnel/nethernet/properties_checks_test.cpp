// Reading a Bedrock server's settings and the folder checks before the single-port mode: the
// transport choice, ports, the launcher-script table (run under real bash where it is a shell
// script), this machine's addresses and the bind address.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/ip_address.h"
#include "platform/file_modes.h"
#include "platform/netif.h"
#include "platform/script.h"
#include "support/run_binary.h"
#include "support/temp_config.h"
#include "tunnel/nethernet/properties.h"

namespace kv::tunnel::nethernet {
namespace {

namespace fs = std::filesystem;
using kv::testing::WriteAll;
using platform::ScriptKind;

// Mixes the case of the tags and of the value on purpose, and puts the default marker behind the
// second choice, so the reader has to pick NetherNet and not the first value listed.
constexpr const char* kHowToDefault =
    "<p>transport: <b>raknet</b> or <B>NetherNet</B>  (default)</p>";

// The transport line in server.properties wins over the how-to page, which counts only when that
// line is absent. A missing port gives 19132, while one that is present but unusable (abc, 0, -5)
// gives 0, so callers can tell the two apart.
TEST(BedrockSettingsTest, TransportPortsAndAddress) {
  struct Case {
    const char* what;
    std::string properties;
    std::string how_to;
    bool nether_net;
    int port;
    std::string ip;
  };
  // An older block keeps the original transport line as Base64 in a comment. The file has no plain
  // transport line, so the expected true can only come from decoding the saved one. A later row
  // has the same saved line without the begin and end markers and must be ignored.
  const std::string legacy_saved =
      "# kestrova: farwire NetherNet begin\nserver-udp-ports=1\n"
      "# kestrova: farwire NetherNet end\n"
      "# kestrova: saved NetherNet property | " +
      base::Base64Encode("transport=nethernet\n") + "\n";
  const Case cases[] = {
      {"nethernet selects", "transport=nethernet\n", "", true, 19132, ""},
      {"mixed case does not", "transport=NetherNet\n", kHowToDefault, false, 19132, ""},
      {"other value", "transport=raknet\n", kHowToDefault, false, 19132, ""},
      {"how-to page decides", "server-port=1\n", kHowToDefault, true, 1, ""},
      {"no page, no nethernet", "", "", false, 19132, ""},
      {"page without default", "", "<b>nethernet</b>", false, 19132, ""},
      {"bad port", "server-port=abc\n", "", false, 0, ""},
      {"zero port", "server-port=0\n", "", false, 0, ""},
      {"negative port", "server-port=-5\n", "", false, 0, ""},
      {"last port wins", "server-port=1\nserver-port = 2 \n", "", false, 2, ""},
      {"comment never matches", "#server-port=5\n# transport=nethernet\n", "", false, 19132, ""},
      {"byte-order mark", "\xEF\xBB\xBFserver-port=7\r\nserver-ip= 10.0.0.2 \r\n", "", false, 7,
       "10.0.0.2"},
      {"tabs around key", "\t server-ip\t=\t127.0.0.1\n", "", false, 19132, "127.0.0.1"},
      {"saved line of an older block", legacy_saved, "", true, 19132, ""},
      {"saved lines only count with the block",
       "# kestrova: saved NetherNet property | " + base::Base64Encode("transport=nethernet\n") +
           "\n",
       "", false, 19132, ""},
  };
  for (const auto& c : cases) {
    // A value in server.properties must be exactly "nethernet": "NetherNet" there selects nothing,
    // even with a page whose default is NetherNet. With two server-port lines, 1 and then 2, the
    // result is 2.
    auto s = readBedrockSettings(c.properties, c.how_to);
    EXPECT_EQ(s.nether_net, c.nether_net) << c.what;
    EXPECT_EQ(s.server_port, c.port) << c.what;
    EXPECT_EQ(s.server_ip, c.ip) << c.what;
  }
}

// Gives each test a server folder inside a randomly named root. The extra level leaves room for a
// sibling folder that is still removed with the root, and the random name keeps parallel runs
// apart.
class BedrockFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-bds-" + base::HexLower(base::RandomBytes(6)));
    dir_ = root_ / "server";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, dir_;
};

// The last argument is the protocol to fall back on, and it comes back unchanged unless the game
// is Bedrock on NetherNet, which turns it into "both".
TEST_F(BedrockFolder, TunnelProtocolFollowsTheTransport) {
  EXPECT_EQ(BedrockTunnelProtocol(dir_.string(), "minecraft_bedrock", "udp"), "udp");
  WriteAll((dir_ / "server.properties").string(), "transport=nethernet\n");
  EXPECT_EQ(BedrockTunnelProtocol(dir_.string(), "minecraft_bedrock", "udp"), "both");
  EXPECT_EQ(BedrockTunnelProtocol(dir_.string(), "minecraft", "tcp"), "tcp");
  // The game name is compared with its case: the file still selects nethernet here, but
  // "Minecraft_Bedrock" does not match.
  EXPECT_EQ(BedrockTunnelProtocol(dir_.string(), "Minecraft_Bedrock", "tcp"), "tcp");
  WriteAll((dir_ / "server.properties").string(), "transport=raknet\n");
  // The page names NetherNet as the default, but the file says raknet, so the protocol stays
  // "udp".
  WriteAll((dir_ / "bedrock_server_how_to.html").string(), kHowToDefault);
  EXPECT_EQ(BedrockTunnelProtocol(dir_.string(), "minecraft_bedrock", "udp"), "udp");
}

// One script with two separate expectations: whether the check accepts it as a native launch, and
// how often bash really starts the server from it. They may differ, as a script can start the
// server once and still be refused.
struct LaunchCase {
  const char* what;
  ScriptKind kind;
  std::string script;
  bool native;
  int launches_under_bash = -1;  // how often bash starts the server; -1: not a shell case
  bool in_other_folder = false;
  bool without_executable = false;
};

TEST_F(BedrockFolder, LauncherScriptTable) {
  // A conditional block that only prepares a temporary folder. It must not make the script count
  // as a wrapper.
  const std::string snap =
      "if [ -n \"$SNAP_USER_COMMON\" ]; then\nmkdir -p \"$SNAP_USER_COMMON/tmp\"\n"
      "export TMPDIR=\"$SNAP_USER_COMMON/tmp\"\nfi\n";
  // Accepted scripts start the server exactly once, from the server's folder, with nothing but
  // harmless setup around it. A cd, a second launch, an argument or another program leads to
  // refusal, even where bash starts the server once, as in "shell with cd".
  const LaunchCase cases[] = {
      {"installer's batch file", ScriptKind::Batch,
       "@echo off\r\nrem starts the server\r\nbedrock_server.exe\r\npause\r\n", true},
      {"batch with cd", ScriptKind::Batch, "@echo off\r\ncd /d %~dp0\r\nbedrock_server.exe\r\n",
       false},
      {"batch with two launches", ScriptKind::Batch,
       "echo off\r\nbedrock_server.exe\r\n.\\bedrock_server.exe\r\n", false},
      {"batch in another folder", ScriptKind::Batch, "bedrock_server.exe\r\n", false, -1, true},
      {"batch without the server", ScriptKind::Batch, "bedrock_server.exe\r\n", false, -1, false,
       true},
      {"batch starting a wrapper", ScriptKind::Batch, "java -jar proxy.jar\r\nbedrock_server\r\n",
       false},
      {"installer's shell script", ScriptKind::Shell,
       "#!/bin/bash\nexport LD_LIBRARY_PATH=\".:${LD_LIBRARY_PATH:-}\"\nexec ./bedrock_server\n",
       true, 1},
      {"snap-style shell script", ScriptKind::Shell,
       "#!/bin/bash\nset -e\n" + snap + "  ./bedrock_server  \n", true, 1},
      {"shell with cd", ScriptKind::Shell,
       "#!/bin/bash\ncd \"$(dirname \"$0\")\"\n./bedrock_server\n", false, 1},
      {"shell with two launches", ScriptKind::Shell,
       "#!/bin/bash\n./bedrock_server\nexec ./bedrock_server\n", false, 2},
      {"shell without a launch", ScriptKind::Shell, "#!/bin/bash\nset -e\n", false, 0},
      {"shell launching something else too", ScriptKind::Shell,
       "#!/bin/bash\n./bedrock_server\n./other\n", false, 1},
      {"launch with arguments", ScriptKind::Shell, "#!/bin/bash\n./bedrock_server --x\n", false, 1},
      {"shell in another folder", ScriptKind::Shell, "#!/bin/bash\nexec ./bedrock_server\n", false,
       -1, true},
  };
  for (const auto& c : cases) {
    // Starts each row from empty folders. A runs file left by the row before would otherwise be
    // added to this row's count.
    fs::remove_all(root_);
    fs::create_directories(dir_);
    fs::create_directories(root_ / "other");
    std::string exe(bedrockExecutableName(c.kind));
    if (!c.without_executable) {
      // A stand-in server that records each start beside itself.
      WriteAll((dir_ / exe).string(), "#!/bin/bash\necho started >> \"$(dirname \"$0\")/runs\"\n");
      EXPECT_TRUE(kv::platform::SetMode((dir_ / exe).string(), kv::platform::kExecutableMode));
    }
    std::string file = c.kind == ScriptKind::Batch ? "start.bat" : "start.sh";
    fs::path script = (c.in_other_folder ? root_ / "other" : dir_) / file;
    WriteAll(script.string(), c.script);
    EXPECT_EQ(bedrockNativeLaunchFor(c.kind, dir_.string(), script.string()), c.native) << c.what;
    // The same folder written with a trailing slash must give the same answer, so paths cannot be
    // compared as plain strings.
    EXPECT_EQ(bedrockNativeLaunchFor(c.kind, dir_.string() + "/", script.string()), c.native)
        << c.what << " (folder with a trailing separator)";

    // bash itself runs each shell case (Windows has none to run them).
    if (c.launches_under_bash < 0 || c.kind != platform::NativeScriptKind()) continue;
    kv::testing::RunOptions opts;
    // Setting the variable makes bash enter the conditional block of the snap-style script; unset,
    // its mkdir and export would be skipped.
    opts.env["SNAP_USER_COMMON"] = (root_ / "snap").string();
    // After the -c text, "bash" becomes $0, the folder $1 and the script $2. Passing the paths as
    // arguments spares quoting them inside the command. The cd is needed because the scripts start
    // ./bedrock_server relative to the current folder.
    auto run = kv::testing::RunCommand(
        {"bash", "-c", "cd \"$1\" && bash \"$2\"", "bash", dir_.string(), script.string()}, opts);
    std::string runs;
    if (fs::exists(dir_ / "runs")) runs = kv::testing::ReadAll((dir_ / "runs").string());
    int started = 0;
    // Steps over the 7 letters of "started" after each hit. For two starts the text is
    // "started\nstarted\n": hits at 0 and 8, then npos, which makes 2.
    for (std::size_t at = 0; (at = runs.find("started", at)) != std::string::npos; at += 7) {
      ++started;
    }
    EXPECT_EQ(started, c.launches_under_bash) << c.what << ": " << run.err;
  }
}

TEST(BedrockHostTest, NamesOfThisMachine) {
  for (const char* host :
       {"", "localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(bedrockLocalHost(host)) << host;
  }
  // Near misses: "127.0.0.1.nip.io" begins like a loopback address but is a host name, and
  // "localhost." differs from the accepted name by its final dot.
  for (const char* host :
       {"203.0.113.9", "example.com", "127.0.0.1.nip.io", "2001:db8::1", "localhost."}) {
    EXPECT_FALSE(bedrockLocalHost(host)) << host;
  }
  // The addresses vary from machine to machine, so they are read at run time. Both IPv4 and IPv6
  // ones must be recognised.
  auto ifaces = platform::ListInterfaces();
  ASSERT_TRUE(ifaces);
  for (const auto& i : *ifaces) {
    for (const auto& a : i.addrs) EXPECT_TRUE(bedrockLocalHost(a.ip)) << a.ip;
  }
}

TEST(BedrockHostTest, BindAddressMustBeAnIPv4AddressOfThisMachine) {
  using Addr = std::array<std::uint8_t, 4>;
  struct Case {
    std::string ip;
    std::optional<Addr> bind;
  };
  std::vector<Case> cases = {
      {"", Addr{0, 0, 0, 0}},
      {"0.0.0.0", Addr{0, 0, 0, 0}},
      {"127.0.0.1", Addr{127, 0, 0, 1}},
      {"::ffff:127.0.0.1", Addr{127, 0, 0, 1}},
      {"localhost", std::nullopt},
      {"::1", std::nullopt},
      {"203.0.113.9", std::nullopt},
      {"not an address", std::nullopt},
  };
  auto ifaces = platform::ListInterfaces();
  ASSERT_TRUE(ifaces);
  for (const auto& i : *ifaces) {
    for (const auto& a : i.addrs) {
      // An IPv6 address of this machine would have to be refused, so it cannot go into the rows
      // that expect a bind address.
      if (!a.v4) continue;
      auto ip = base::IPAddress::Parse(a.ip);
      ASSERT_TRUE(ip);
      const auto& b = ip->Bytes();
      cases.push_back({a.ip, Addr{b[12], b[13], b[14], b[15]}});
    }
  }
  for (const auto& c : cases) {
    BedrockSettings s;
    s.server_ip = c.ip;
    auto got = bedrockTCPBindAddress(s);
    // A row without an address expects a refusal, and the error text is checked too, so a failure
    // for some other reason does not pass.
    if (c.bind) {
      ASSERT_TRUE(got) << c.ip;
      EXPECT_EQ(*got, *c.bind) << c.ip;
    } else {
      ASSERT_FALSE(got) << c.ip;
      EXPECT_EQ(got.error().What(), kErrBindAddress) << c.ip;
    }
  }
}

}  // namespace
}  // namespace kv::tunnel::nethernet
