#include "local/fx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "local/helpers.h"
#include "local/manager.h"
#include "local/server_settings.h"
#include "platform/file_modes.h"
#include "session/store.h"
#include "support/build_paths.h"
#include "support/wine.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

constexpr char kStart[] = "# kestrova: farwire tunnel (auto generated, do not edit)";

class FXTest : public testing::RuntimeTest {
 protected:
  void SetUp() override { dir_ = ServerDir(); }
  std::string Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    WriteAll(p.string(), text);
    return p.string();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string dir_;
  FileLocks locks_;
};

TEST_F(FXTest, ParseTunnelAddress) {
  struct Case {
    std::string in, host;
    int port;
  } cases[] = {
      {"tcp://play.example.com:30120/", "play.example.com", 30120},
      {" 203.0.113.5:30120 ", "203.0.113.5", 30120},
      {"[2001:db8::1]:30120", "2001:db8::1", 30120},
      {"example.com.:1", "example.com.", 1},
      {"example.com", "", 0},
      {"example.com:0", "", 0},
      {"example.com:70000", "", 0},
      {"-bad.example.com:30120", "", 0},
      {":30120", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto ep = FXParseTunnelAddress(c.in);
    EXPECT_EQ(ep.ok, c.port != 0) << c.in;
    EXPECT_EQ(ep.host, c.host) << c.in;
    EXPECT_EQ(ep.port, c.port) << c.in;
  }
}

TEST_F(FXTest, BlockShapes) {
  EXPECT_EQ(fxProxyBlock("https://play.example.com:30120/x"),
            std::string(kStart) +
                "\n# Advertise the game endpoint through the tunnel.\nset sv_forceIndirectListing "
                "true\nset sv_listingHostOverride \"play.example.com\"\nset sv_endpoints "
                "\"play.example.com:30120\"\nset sv_proxyIPRanges \"127.0.0.1/32\"\n# kestrova: "
                "end farwire tunnel");
  std::string v4 = fxProxyBlock("203.0.113.5:30120");
  EXPECT_EQ(v4.find("sv_listingHostOverride"), std::string::npos);
  EXPECT_NE(fxProxyBlock("[2001:db8::1]:30120").find("set sv_endpoints \"[2001:db8::1]:30120\""),
            std::string::npos);
  EXPECT_EQ(fxProxyBlock("nope"), "");
}

TEST_F(FXTest, WriteReplaceAndRemoveBlock) {
  std::string cfg = Write("server.cfg", "endpoint_add_tcp \"0.0.0.0:30120\"\nsv_hostname x\n\n\n");
  ASSERT_TRUE(fxWriteManagedBlock(locks_, dir_, cfg, fxProxyBlock("a.example.com:1000")));
  std::string first = ReadAll(cfg);
  EXPECT_TRUE(first.starts_with("endpoint_add_tcp \"0.0.0.0:30120\"\nsv_hostname x\n\n" +
                                std::string(kStart) + "\n"));
  EXPECT_TRUE(first.ends_with("# kestrova: end farwire tunnel\n"));
  EXPECT_FALSE(fxWriteManagedBlock(locks_, dir_, cfg, fxProxyBlock("a.example.com:1000")));

  ASSERT_TRUE(fxWriteManagedBlock(locks_, dir_, cfg, fxProxyBlock("b.example.com:2000")));
  std::string second = ReadAll(cfg);
  EXPECT_EQ(Count(second, kStart), 1);
  EXPECT_EQ(second.find("a.example.com"), std::string::npos);
  EXPECT_NE(second.find("\"b.example.com:2000\""), std::string::npos);

  ASSERT_TRUE(fxWriteManagedBlock(locks_, dir_, cfg, ""));
  EXPECT_EQ(ReadAll(cfg), "endpoint_add_tcp \"0.0.0.0:30120\"\nsv_hostname x\n");
  EXPECT_FALSE(fxWriteManagedBlock(locks_, dir_, dir_ + "/missing.cfg", ""));
  EXPECT_FALSE(fs::exists(dir_ + "/missing.cfg"));
}

TEST_F(FXTest, CrlfAndReenabledLines) {
  std::string cfg =
      Write("server.cfg",
            "a\r\n  # kestrova: disabled for farwire tunnel |   set sv_endpoints x\r\nb\r\n");
  ASSERT_TRUE(fxWriteManagedBlock(locks_, dir_, cfg, fxProxyBlock("203.0.113.5:30120")));
  std::string text = ReadAll(cfg);
  EXPECT_TRUE(
      text.starts_with("a\r\nset sv_endpoints x\r\nb\r\n\r\n" + std::string(kStart) + "\r\n"));
  EXPECT_EQ(Count(text, "\n"), Count(text, "\r\n"));
}

TEST_F(FXTest, DanglingStartMarkerKeepsUserLines) {
  std::string cfg = Write("server.cfg", std::string("a\n") + kStart +
                                            "\nset sv_endpoints old\nensure chat\nensure map\n");
  ASSERT_TRUE(fxWriteManagedBlock(locks_, dir_, cfg, fxProxyBlock("203.0.113.5:30120")));
  std::string text = ReadAll(cfg);
  EXPECT_TRUE(text.starts_with("a\nset sv_endpoints old\nensure chat\nensure map\n\n" +
                               std::string(kStart) + "\n"))
      << text;
  EXPECT_EQ(Count(text, kStart), 1);
}

TEST_F(FXTest, ConcurrentRewritesLeaveOneBlock) {
  std::string cfg = Write("server.cfg", "ensure chat\n");
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        fxWriteManagedBlock(locks_, dir_, cfg,
                            fxProxyBlock("h" + std::to_string(i) + ".example.com:30120"));
      }
    });
  }
  ts.clear();
  std::string text = ReadAll(cfg);
  EXPECT_TRUE(text.starts_with("ensure chat\n\n"));
  EXPECT_EQ(Count(text, kStart), 1);
  EXPECT_EQ(Count(text, "# kestrova: end farwire tunnel"), 1);
}

// Every spelling of one file shares its lock; the lock goes when nobody holds it.
TEST_F(FXTest, FileLocksAreOnePerFileWhileHeld) {
  std::string cfg = Write("server.cfg", "x\n");
  auto a = locks_.For(cfg);
  EXPECT_EQ(locks_.For(dir_ + "/./sub/../server.cfg"), a);
  if (!kv::testing::UnderWine()) {  // Wine makes no symbolic links
    fs::create_symlink(cfg, dir_ + "/linked.cfg");
    EXPECT_EQ(locks_.For(dir_ + "/linked.cfg"), a);
  }
  auto other = locks_.For(Write("other.cfg", "y\n"));
  EXPECT_NE(other, a);
  EXPECT_EQ(locks_.Size(), 2u);
  a.reset();
  other.reset();
  EXPECT_EQ(locks_.Size(), 0u);
}

TEST_F(FXTest, LiveServerCfgAndProfiles) {
  EXPECT_EQ(FXResolveLiveServerCfg(store_, 1, dir_), "");
  std::string plain = Write("server-data/server.cfg", "x\n");
  EXPECT_EQ(testing::Native(FXResolveLiveServerCfg(store_, 1, dir_)), testing::Native(plain));
  std::string old_prof = Write("txData/old/server.cfg", "x\n");
  fs::create_directories(dir_ + "/txData/new.base");
  testing::SetModTime(dir_ + "/txData/old", std::chrono::system_clock::now() - 1h);
  EXPECT_EQ(testing::Native(fxFindTxAdminProfile(dir_)), testing::Native(dir_ + "/txData/old"));
  EXPECT_EQ(testing::Native(FXResolveLiveServerCfg(store_, 1, dir_)), testing::Native(plain));
  ASSERT_TRUE(SetTxAdminEnabled(store_, 1, true));
  EXPECT_TRUE(TxAdminEnabled(store_, 1));
  EXPECT_EQ(testing::Native(FXResolveLiveServerCfg(store_, 1, dir_)), testing::Native(old_prof));
  for (std::string v : {"True", "1"}) {
    ASSERT_TRUE(store_.SetPrefs({{"txadmin_enabled_1", v}}));
    EXPECT_FALSE(TxAdminEnabled(store_, 1)) << v;
  }
  EXPECT_FALSE(TxAdminEnabled(store_, 0));
}

TEST_F(FXTest, SyncNeedsFXGameAndUsableAddress) {
  std::string cfg = Write("server-data/server.cfg", "x\n");
  EXPECT_FALSE(SyncFXProxyConfig(locks_, store_, 1, dir_, "minecraft", "a.example.com:1"));
  EXPECT_FALSE(SyncFXProxyConfig(locks_, store_, 1, dir_, "fivem", "not an address"));
  EXPECT_EQ(ReadAll(cfg), "x\n");
  EXPECT_TRUE(SyncFXProxyConfig(locks_, store_, 1, dir_, " FiveM ", "a.example.com:1"));
  EXPECT_FALSE(SyncFXProxyConfig(locks_, store_, 1, dir_, "fivem",
                                 "bad"));  // a rejected address keeps the block
  EXPECT_NE(ReadAll(cfg).find(kStart), std::string::npos);
  EXPECT_TRUE(SyncFXProxyConfig(locks_, store_, 1, dir_, "redm", " "));
  EXPECT_EQ(ReadAll(cfg), "x\n");
}

TEST_F(FXTest, StartWritesBlockOnceAndReplacesIt) {
  testing::WriteStartScript(dir_);
  std::string cfg = Write("server-data/server.cfg", "endpoint_add_udp 30120\n");
  Manager m({.store = std::make_shared<session::Store>()});
  // The tunnel's address as the registry would answer it.
  std::string address = "play.example.com:40000";
  m.SetTunnelHooks({.address = [&](std::int64_t id) { return id == 31 ? address : ""; }});
  auto p = m.GetOrCreate(31, dir_, "fivem", 30120);
  ASSERT_TRUE(p->Start());
  EXPECT_TRUE(testing::ConsoleHas(*p, "[farwire] Updated server.cfg for the tunnel before start."));
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(testing::WaitUntil([&] { return !p->IsRunning(); }));
  std::string first = ReadAll(cfg);
  EXPECT_EQ(Count(first, kStart), 1);
  EXPECT_NE(first.find("\"play.example.com:40000\""), std::string::npos);

  address = "other.example.com:40001";
  ASSERT_TRUE(p->Start());
  std::string second = ReadAll(cfg);
  EXPECT_EQ(Count(second, kStart), 1);
  EXPECT_EQ(second.find("play.example.com"), std::string::npos);
  EXPECT_NE(second.find("\"other.example.com:40001\""), std::string::npos);
  EXPECT_TRUE(second.starts_with("endpoint_add_udp 30120\n\n"));
  EXPECT_EQ(ConfiguredServerPort(store_, 31, dir_, "fivem", 1), 30120);
}

TEST_F(FXTest, AStartWithoutATunnelAddressLeavesServerCfgAsItIs) {
  testing::WriteStartScript(dir_);
  const std::string text =
      "endpoint_add_udp 30120\n# kestrova: disabled for farwire tunnel | sv_x 1\n\n\n";
  std::string cfg = Write("server-data/server.cfg", text);
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(33, dir_, "fivem", 30120);
  ASSERT_TRUE(p->Start());
  EXPECT_EQ(ReadAll(cfg), text);
  EXPECT_FALSE(
      testing::ConsoleHas(*p, "[farwire] Updated server.cfg for the tunnel before start."));
}

// The tunnel block goes into the server's own server.cfg only: a linked file or a linked folder
// on the way may lead to a file of another program, which stays as it is.
TEST_F(FXTest, ALinkedServerCfgIsLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "the planted file is a symbolic link";
#else
  std::string target = Write("../shared/server.cfg", "endpoint_add_udp 30120\n");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(dir_ + "/server-data");
  std::string link = dir_ + "/server-data/server.cfg";
  fs::create_symlink("../../shared/server.cfg", link);
  EXPECT_FALSE(SyncFXProxyConfig(locks_, store_, 34, dir_, "fivem", "play.example.com:40000"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(target), "endpoint_add_udp 30120\n");
  fs::remove_all(dir_ + "/server-data");
  fs::create_directory_symlink(fs::path(target).parent_path(), dir_ + "/server-data");
  EXPECT_FALSE(SyncFXProxyConfig(locks_, store_, 34, dir_, "fivem", "play.example.com:40000"));
  EXPECT_EQ(ReadAll(target), "endpoint_add_udp 30120\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

TEST_F(FXTest, TheBlockKeepsTheFilesMode) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits are POSIX's";
#else
  std::string cfg = Write("server-data/server.cfg", "sv_licenseKey abc\n");
  fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(SyncFXProxyConfig(locks_, store_, 34, dir_, "fivem", "play.example.com:40000"));
  EXPECT_EQ(Count(ReadAll(cfg), kStart), 1);
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(FXTest, FatalLicenseOutputEndsTree) {
  EXPECT_TRUE(isFatalLicenseOutputFor(
      "fivem",
      "\x1b[31mError: Could not authenticate server license key. Invalid key format "
      "specified.\x1b[0m"));
  EXPECT_FALSE(isFatalLicenseOutputFor(
      "minecraft",
      "Error: Could not authenticate server license key. Invalid key format specified."));
  testing::WriteStartScript(dir_);
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(32, dir_, "fivem", 30120);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->SendCommand(
      "Error: Could not authenticate server license key. Invalid key format specified."));
  EXPECT_TRUE(testing::WaitUntil([&] { return !p->IsRunning(); }));
}

TEST_F(FXTest, TxAdminCommand) {
  EXPECT_FALSE(txAdminCommandFor(dir_).ok);
  Write("server/FXServer.exe", "");
  Write("server/cfx-server.exe", "");
  auto cmd = txAdminCommandFor(dir_);
  ASSERT_TRUE(cmd.ok);
  EXPECT_EQ(cmd.process_name, "cfx-server.exe");
  EXPECT_EQ(testing::Native(cmd.command.dir), testing::Native(dir_));
  EXPECT_TRUE(cmd.command.args.empty());
  ASSERT_TRUE(cmd.command.env);
  EXPECT_EQ(cmd.command.env->back(), "TXHOST_DATA_PATH=" + testing::Native(dir_ + "/txData"));
  EXPECT_EQ(txAdminHint(dir_),
            "[txAdmin] Starting in txAdmin mode. Finish setup in the browser (default "
            "http://localhost:40120).");
  Write("txData/default/server.cfg", "x");
  EXPECT_EQ(testing::Native(txAdminHint(dir_)),
            "[txAdmin] Starting in txAdmin mode (data: " + testing::Native(dir_ + "/txData/default") +
                ").");
}

// --- Import ---

TEST_F(FXTest, ImportPlainLayout) {
  Write("server-data/server.cfg", "endpoint_add_udp \"0.0.0.0:30125\"\nendpoint_add_tcp 70000\n");
  Write("server/FXServer.exe", "");
  auto r = InspectFXImport("fivem", dir_, "");
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(testing::Native(r.DataPath), testing::Native(dir_ + "/server-data"));
  EXPECT_EQ(testing::Native(r.CfgPath), testing::Native(dir_ + "/server-data/server.cfg"));
  EXPECT_EQ(testing::Native(r.ArtifactPath), testing::Native(dir_ + "/server"));
  EXPECT_FALSE(r.Enhanced);
  EXPECT_EQ(r.Port, 30125);
  EXPECT_EQ(r.Summary, "Existing server.cfg and resources will be preserved.");

  Write("server/cfx-server.exe", "");
  EXPECT_TRUE(InspectFXImport("fivem", dir_, "").Enhanced);
  auto redm = InspectFXImport("redm", dir_, "");
  EXPECT_EQ(redm.Error, "RedM requires 'set gamename rdr3' in the existing configuration.");
  Write("server-data/server.cfg", "set gamename rdr3\n");
  auto fivem = InspectFXImport("fivem", dir_, "");
  EXPECT_EQ(fivem.Error, "This configuration belongs to RedM. Select RedM to import it.");
  redm = InspectFXImport("redm", dir_, "");
  EXPECT_TRUE(redm.OK) << redm.Error;
  EXPECT_FALSE(redm.Enhanced);
}

TEST_F(FXTest, ImportRefusals) {
  EXPECT_EQ(InspectFXImport("minecraft", dir_, "").Error,
            "Import is only available for FiveM and RedM.");
  EXPECT_EQ(InspectFXImport("fivem", dir_ + "/a&b", "").Error,
            "Choose a valid existing server folder.");
  EXPECT_EQ(InspectFXImport("fivem", dir_ + "/missing", "").Error, "Server folder not found.");
  EXPECT_EQ(InspectFXImport("fivem", dir_, "").Error,
            "No server.cfg was found. Select the server-data, .base, or configured txData folder.");
  Write("server-data/server.cfg", "x\n");
  auto r = InspectFXImport("fivem", dir_, "");
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.NeedsRuntime);
  EXPECT_EQ(r.Error,
            "FXServer runtime not found. Select the folder containing FXServer.exe, "
            "cfx-server.exe, or run.sh.");
  std::string rt = ServerDir("runtime");
  WriteAll(rt + "/FXServer.exe", "");
  r = InspectFXImport("fivem", dir_, rt);
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(testing::Native(r.ArtifactPath), testing::Native(rt));
}

TEST_F(FXTest, ImportTxAdminProfiles) {
  Write("server/FXServer.exe", "");
  Write("srv/server.cfg", "x\n");
  Write("txData/default/config.json",
        R"({"fxRunner": {"serverDataPath": )" + base::Json(dir_ + "/srv").dump() +
            R"(, "cfgPath": "server.cfg"}})");
  Write("txData/test/config.json",
        R"({"fxRunner": {"serverDataPath": )" + base::Json(dir_ + "/srv").dump() + "}}");
  auto r = InspectFXImport("fivem", dir_, "");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Profile, "default");
  EXPECT_EQ(testing::Native(r.TxDataPath), testing::Native(dir_ + "/txData"));
  fs::rename(dir_ + "/txData/default", dir_ + "/txData/main");
  EXPECT_EQ(InspectFXImport("fivem", dir_, "").Error,
            "Multiple txAdmin profiles were found. Select the server-data or .base folder to "
            "import.");
  Write("txData/main/config.json", R"({"fxRunner": {"serverDataPath": "relative/srv"}})");
  EXPECT_EQ(InspectFXImport("fivem", dir_, "").Error,
            "txAdmin serverDataPath must be a safe absolute path.");
}

TEST_F(FXTest, ImportLauncherScript) {
  Write("game/data/server.cfg", "endpoint_add_tcp 30130\n");
  Write("game/data/other/server.cfg", "x\n");
  Write("game/bin/FXServer.exe", "");
  Write("game/run.cmd", "cd /d \"%~dp0data\"\r\n\"..\\bin\\FXServer.exe\" +exec server.cfg\r\n");
  auto r = InspectFXImport("fivem", dir_, "");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(testing::Native(r.DataPath), testing::Native(dir_ + "/game/data"));
  EXPECT_EQ(testing::Native(r.CfgPath), testing::Native(dir_ + "/game/data/server.cfg"));
  EXPECT_EQ(testing::Native(r.ArtifactPath), testing::Native(dir_ + "/game/bin"));
  EXPECT_EQ(r.Port, 30130);
}

// "%~dp0" is the launcher's own folder, whatever its name holds: Windows folders hold "\".
TEST_F(FXTest, ALaunchersDp0IsItsFolder) {
  for (std::string folder : {dir_ + "/game", dir_ + "/game\\bin", dir_ + "/a\\1\\b"}) {
    SCOPED_TRACE(folder);
    std::string want = folder + "/data";
    std::replace(want.begin(), want.end(), '\\', '/');
    EXPECT_EQ(testing::Native(fxLauncherLiteral(folder, dir_, "\"%~dp0data\"")),
              testing::Native(want));
    EXPECT_EQ(testing::Native(fxLauncherLiteral(folder, dir_, "%~DP0..\\bin\\FXServer.exe")),
              testing::Native(fs::path(want).parent_path().parent_path().string() +
                              "/bin/FXServer.exe"));
  }
}

// FXServer's Linux build: run.sh beside its alpine folder (Enhanced with alpine's cfx-server).
TEST_F(FXTest, ALinuxFXServerFolderImportsAndStarts) {
#ifdef _WIN32
  GTEST_SKIP() << "FXServer's Linux build starts through run.sh, a bash script";
#else
  Write("server-data/server.cfg", "endpoint_add_udp \"0.0.0.0:30125\"\n");
  fs::create_directories(dir_ + "/server/alpine/opt/cfx-server");
  std::string run = Write("server/run.sh", std::string("#!/bin/bash\necho \"run.sh $*\"\nexec '") +
                                               kv::testing::FakeGameServerPath() + "'\n");
  EXPECT_TRUE(kv::platform::SetMode(run, kv::platform::kPrivateExecutableMode));
  auto r = InspectFXImport("fivem", dir_, "");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(testing::Native(r.ArtifactPath), testing::Native(dir_ + "/server"));
  EXPECT_FALSE(r.Enhanced);
  EXPECT_EQ(r.Port, 30125);
  ASSERT_TRUE(PrepareFXImport(r));
  EXPECT_EQ(ReadAll(dir_ + "/start.sh"), "#!/bin/bash\ncd '" + dir_ +
                                             "/server-data' || exit 1\nexec '" + run +
                                             "' +exec 'server.cfg'\n");
  EXPECT_TRUE(fs::exists(dir_ + "/start.bat"));
  ASSERT_TRUE(ReadFXImport(dir_));

  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(35, dir_, "fivem", 30125);
  ASSERT_TRUE(p->Start());
  EXPECT_TRUE(testing::WaitForLine(*p, "run.sh +exec server.cfg"));
  ASSERT_TRUE(testing::WaitForLine(*p, "fake game server ready"));
  ASSERT_TRUE(p->SendCommand("env PWD"));
  EXPECT_TRUE(testing::WaitForLine(*p, "env PWD=" + dir_ + "/server-data"));
  ASSERT_TRUE(p->Stop());
  ASSERT_TRUE(testing::WaitForLine(*p, "[kestrova] Server stopped."));

  // In txAdmin mode the runtime's run.sh starts directly, in the server folder.
  auto tx = txAdminCommandFor(dir_);
  ASSERT_TRUE(tx.ok);
  EXPECT_EQ(tx.command.args.back(), run);
  EXPECT_EQ(tx.command.dir, dir_);

  Write("server/alpine/opt/cfx-server/cfx-server", "");
  EXPECT_FALSE(ReadFXImport(dir_));  // the record names the Legacy build
  fs::remove(dir_ + "/" + kFXImportFile);
  EXPECT_TRUE(InspectFXImport("fivem", dir_, "").Enhanced);
  Write("server-data/server.cfg", "set gamename rdr3\n");
  EXPECT_EQ(InspectFXImport("redm", dir_, "").Error,
            "RedM requires the Legacy FXServer runtime. Select a folder containing FXServer.exe.");
#endif
}

TEST_F(FXTest, PrepareWritesScriptAndRecord) {
  Write("server-data/server.cfg", "x\n");
  Write("server/FXServer.exe", "");
  auto r = InspectFXImport("fivem", dir_, "");
  ASSERT_TRUE(r.OK);
  ASSERT_TRUE(PrepareFXImport(r));
  EXPECT_EQ(ReadAll(dir_ + "/start.bat"),
            "@echo off\r\nsetlocal DisableDelayedExpansion\r\ncd /d \"" +
                testing::Native(dir_ + "/server-data") + "\"\r\n\"" +
                testing::Native(dir_ + "/server/FXServer.exe") + "\" +exec \"server.cfg\"\r\n");
  auto rec = ReadFXImport(dir_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->CfgPath, r.CfgPath);
  EXPECT_EQ(FXResolveLiveServerCfg(store_, 1, dir_), r.CfgPath);
  // A second inspection starts from the record.
  EXPECT_EQ(InspectFXImport("fivem", dir_, "").DataPath, r.DataPath);

  WriteAll(dir_ + "/start.bat", "mine\r\n");
  ASSERT_TRUE(PrepareFXImport(r));
  EXPECT_EQ(ReadAll(dir_ + "/start.bat"), "mine\r\n");

  fs::remove_all(dir_ + "/server");
  EXPECT_FALSE(ReadFXImport(dir_));
  EXPECT_FALSE(PrepareFXImport(r));
  FXImportResult bad = r;
  bad.OK = false;
  EXPECT_EQ(PrepareFXImport(bad).error().What(),
            "select a valid FXServer runtime before importing");
}

TEST_F(FXTest, PrepareNeverWritesThroughALinkedRecord) {
#ifdef _WIN32
  GTEST_SKIP() << "the planted file is a symbolic link";
#else
  Write("server-data/server.cfg", "x\n");
  Write("server/FXServer.exe", "");
  auto r = InspectFXImport("fivem", dir_, "");
  ASSERT_TRUE(r.OK);
  const std::string outside = dir_ + "/../outside.json";
  WriteAll(outside, "someone else's");
  fs::create_symlink(outside, dir_ + "/" + kFXImportFile);
  EXPECT_FALSE(PrepareFXImport(r));
  EXPECT_EQ(ReadAll(outside), "someone else's");
#endif
}

}  // namespace
}  // namespace kv::local
