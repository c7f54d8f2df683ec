#include "install/forge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "install/detail/forge.h"
#include "install/detail/minecraft.h"
#include "install/detail/support.h"
#include "install_fixture.h"
#include "platform/script.h"
#include "platform/spawn.h"
#include "support/archive_writer.h"
#include "support/fake_http_server.h"
#include "support/windows/stand_ins.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using Versions = std::vector<std::string>;

// The Minecraft part ends at the first dash, but a dash at the very start does not count as one:
// "-47.2.0" keeps its whole text as the Minecraft part. Text without a dash serves as both parts.
TEST(ForgeVersionTextTest, MinecraftAndBuildParts) {
  struct Case {
    std::string version, mc, build;
  };
  // The build loses a repeated Minecraft suffix: "1.7.10-10.13.4.1614-1.7.10" gives
  // "10.13.4.1614". Simply cutting at the second dash would not do, because "1.20.1--x" must give
  // "-x" and not an empty build.
  const Case cases[] = {
      {"1.20.1-47.2.0", "1.20.1", "47.2.0"},
      {"1.7.10-10.13.4.1614-1.7.10", "1.7.10", "10.13.4.1614"},
      {"1.12.2", "1.12.2", "1.12.2"},
      {"-47.2.0", "-47.2.0", "47.2.0"},
      {"1.20.1--x", "1.20.1", "-x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForgeMcOf(c.version), c.mc) << c.version;
    EXPECT_EQ(detail::forgeBuildOf(c.version), c.build) << c.version;
  }
}

// The older scheme drops the leading "1." of Minecraft, so 20.4.80 belongs to 1.20.4, and a zero
// second number vanishes: 21.0.0 belongs to 1.21. Four numbers mark the newer scheme, where the
// Minecraft version is written in full.
TEST(NeoForgeMcVersionTest, BothNumberingSchemes) {
  const std::pair<std::string, std::string> cases[] = {
      {"20.4.80-beta", "1.20.4"}, {"21.0.0-beta", "1.21"},      {"21.1.77", "1.21.1"},
      {"26.1.0.3", "26.1"},       {"26.1.2.7", "26.1.2"},       {"26.1.2", "1.26.1"},
      {"21.4.1+build", "1.21.4"}, {"snapshot-1", "snapshot-1"}, {"", ""},
      {"0.5", "1.0.5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NeoForgeMcVersion(in), want) << in;
}

// A version becomes part of a download address and of a jar's file name, so separators, spaces,
// quotes and percent signs are refused.
TEST(LoaderVersionTest, OnlyPlainVersionsMayNameFiles) {
  // Dashes, plus signs and underscores occur in real version names and must keep passing beside
  // letters, digits and dots.
  for (const char* ok : {"1.20.1-47.2.0", "21.1.77", "21.0.0-beta", "1.0+build_3"}) {
    EXPECT_TRUE(detail::loaderVersionUsable(ok)) << ok;
  }
  // "." and ".." would make the installer's address climb out of the version's folder.
  for (const char* bad :
       {"", "../x", "21.1.77/../../a", "1 2", "a\"b", "x%2f", "a\\b", "v;rm", ".", "..", "..."}) {
    EXPECT_FALSE(detail::loaderVersionUsable(bad)) << bad;
  }
}

// With the flag set, betas are dropped only when a stable version remains. A list of nothing but
// betas comes back whole, so the caller never ends up with an empty choice. The order of the input
// is kept.
TEST(NeoForgeVersionTest, StableFirst) {
  Versions all = {"21.1.0-beta", "21.0.5", "21.0.0-beta"};
  EXPECT_EQ(detail::neoStableFirst(all, true), (Versions{"21.0.5"}));
  EXPECT_EQ(detail::neoStableFirst(all, false), all);
  Versions betas = {"21.1.0-beta", "21.0.0-beta"};
  EXPECT_EQ(detail::neoStableFirst(betas, true), betas);
}

// Versions are inserted unescaped and untrimmed: blanks reach the parser as they are, and a
// version must not hold XML markup. The release element carries a value that is no version, so
// code that read it instead of the list would show up in the results.
std::string MetadataXML(const Versions& versions) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <groupId>net.minecraftforge"
      "</groupId>\n  <versioning>\n    <release>x</release>\n    <versions>\n";
  // An empty string still yields a version element, which lets a test offer a document that is
  // well formed but lists nothing usable.
  for (const auto& v : versions) xml += "      <version>" + v + "</version>\n";
  return xml + "    </versions>\n  </versioning>\n</metadata>\n";
}

// The paths are kept without the method because Route wants "GET " in front while Count takes the
// bare path.
constexpr const char* kMetadataPath = "/net/minecraftforge/forge/maven-metadata.xml";
constexpr const char* kPromotionsPath = "/net/minecraftforge/forge/promotions_slim.json";
constexpr const char* kNeoPath = "/api/maven/versions/releases/net/neoforged/neoforge";

// The three outside sources of loader versions, each its own host.
class LoaderSourcesTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    // The entries are unsorted on purpose. 47.10.2 must rank above 47.2.0, which a comparison as
    // text would reverse, and the padded and the empty entry check that blanks are trimmed and
    // dropped.
    SetMaven({"1.19.2-43.3.0", " 1.20.1-47.1.0 ", "1.20.1-47.10.2", "", "1.20.1-47.2.0",
              "1.7.10-10.13.4.1614-1.7.10", "1.20.4-49.0.2"});
    // These builds differ from the newest ones on the maven (47.3.0 against 47.10.2, 43.2.0
    // against 43.3.0), so a result tells which of the two sources answered. The empty value for
    // 1.21 is a promotion without a build.
    SetPromotions({{"1.20.1-latest", "47.3.0"},
                   {"1.20.1-recommended", "47.2.0"},
                   {"1.19.2-recommended", "43.2.0"},
                   {"1.21-latest", ""}});
    // Minecraft 1.21.1 has two stable builds here while 1.20.4, 1.21 and 1.21.2 have only betas,
    // so both outcomes of the stable filter occur.
    SetNeo({"20.4.80-beta", "21.0.0-beta", "21.1.77", "21.1.100", "21.2.0-beta"});
  }
  // Setting the route again replaces the earlier answer while the request count carries on, which
  // is how tests change the maven halfway through.
  void SetMaven(const Versions& versions) {
    maven_.Route(std::string("GET ") + kMetadataPath,
                 FakeResponse{.status = 200, .body = MetadataXML(versions)});
  }
  void MavenDown() {
    // Only the metadata path fails. Other routes on this server, such as the installer jars, keep
    // answering.
    maven_.Route(std::string("GET ") + kMetadataPath, FakeResponse{.status = 502});
  }
  // Keys join the Minecraft version and the kind of promotion, as in "1.20.1-latest", and the
  // value is the build alone, without the Minecraft part.
  void SetPromotions(const std::vector<std::pair<std::string, std::string>>& promos) {
    base::Json p = base::Json::object();
    for (const auto& [k, v] : promos) p[k] = v;
    files_.Route(std::string("GET ") + kPromotionsPath,
                 FakeResponse::Json({{"homepage", "x"}, {"promos", p}}));
  }
  // Oldest first, as the version API lists them.
  void SetNeo(const Versions& versions) {
    neo_.Route(std::string("GET ") + kNeoPath,
               FakeResponse::Json({{"isSnapshot", false}, {"versions", versions}}));
  }
  // Each outside address points at a local server, so an Installer made from these settings reads
  // its version lists from this fixture. Tests may change the routes after the Installer exists.
  Settings LoaderSettings() {
    Settings s;
    s.forge_maven_url = maven_.URL();
    s.forge_files_url = files_.URL();
    s.neoforge_maven_url = neo_.URL();
    return s;
  }

  FakeHttpServer maven_, files_, neo_;
  Context ctx_ = Context::Background();
};

// One Installer serves all the rows, which is what makes the request count at the end meaningful.
TEST_F(LoaderSourcesTest, ResolvesForgeVersionsFromTheMaven) {
  Installer in(LoaderSettings());
  struct Case {
    std::string mc, build, want_version, want_mc;
  };
  const Case cases[] = {
      // The newest build of the newest Minecraft version, not the recommended one.
      {"latest", "", "1.20.4-49.0.2", "1.20.4"},
      {"", "", "1.20.4-49.0.2", "1.20.4"},
      {" 1.20.1 ", "", "1.20.1-47.10.2", "1.20.1"},
      {"1.20.1", "47.1.0", "1.20.1-47.1.0", "1.20.1"},
      {"1.7.10", "10.13.4.1614", "1.7.10-10.13.4.1614-1.7.10", "1.7.10"},
      // A build the maven does not list is taken unchecked.
      {"1.20.1", "47.9.9", "1.20.1-47.9.9", "1.20.1"},
      // A Minecraft version without maven builds asks the promotions.
      {"1.21", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = detail::resolveForgeVersion(in, ctx_, c.mc, c.build);
    // An empty want_version marks a row that must fail. The expected message names 1.21, so
    // another failing row would need its own text.
    if (c.want_version.empty()) {
      ASSERT_FALSE(got) << c.mc;
      EXPECT_EQ(got.error().What(), "no Forge build found for Minecraft 1.21");
      continue;
    }
    ASSERT_TRUE(got) << c.mc << " " << got.error().What();
    EXPECT_EQ(got->version, c.want_version) << c.mc << " " << c.build;
    EXPECT_EQ(got->mc_version, c.want_mc) << c.mc << " " << c.build;
  }
  // 1.19.2 has maven builds, so its promotion does not count.
  auto old = detail::resolveForgeVersion(in, ctx_, "1.19.2", "");
  ASSERT_TRUE(old);
  // The promotion would have given 43.2.0; 43.3.0 shows that the maven's list answered.
  EXPECT_EQ(old->version, "1.19.2-43.3.0");
  // The metadata was read once for all of these.
  EXPECT_EQ(maven_.Count(kMetadataPath), 1);
}

TEST_F(LoaderSourcesTest, ForgeListsAndBuilds) {
  Installer in(LoaderSettings());
  auto mcs = ForgeMinecraftVersions(in, ctx_);
  ASSERT_TRUE(mcs) << mcs.error().What();
  // Each Minecraft version appears once although 1.20.1 has three builds, and the order goes by
  // number: as text, 1.7.10 would come before 1.20.4.
  EXPECT_EQ(*mcs, (Versions{"1.20.4", "1.20.1", "1.19.2", "1.7.10"}));
  EXPECT_EQ(ForgeBuildsFor(in, ctx_, "1.20.1"), (Versions{"47.10.2", "47.2.0", "47.1.0"}));
  // The Minecraft part has to match as a whole. "1.20" is a prefix of both 1.20.1 and 1.20.4 and
  // still finds nothing.
  EXPECT_EQ(ForgeBuildsFor(in, ctx_, "1.20"), Versions{});
  // The loader name is matched without regard to case or surrounding blanks.
  auto via_installer = in.MinecraftVersions(ctx_, " Forge ", false);
  ASSERT_TRUE(via_installer);
  EXPECT_EQ(*via_installer, *mcs);
  EXPECT_EQ(maven_.Count(kMetadataPath), 1);
}

// The promotions are a substitute for resolving and for listing Minecraft versions, but not for
// listing builds.
TEST_F(LoaderSourcesTest, MavenDownFallsBackToPromotions) {
  MavenDown();
  Installer in(LoaderSettings());
  struct Case {
    std::string mc, build, want_version, want_mc;
  };
  const Case cases[] = {
      {"1.20.1", "", "1.20.1-47.3.0", "1.20.1"},  // latest wins over recommended
      {"1.19.2", "", "1.19.2-43.2.0", "1.19.2"},  // only a recommended one
      {"latest", "", "1.21-", ""},                // 1.21's latest is empty: no build
      {"1.20.1", "47.0.1", "1.20.1-47.0.1", "1.20.1"},
  };
  for (const auto& c : cases) {
    auto got = detail::resolveForgeVersion(in, ctx_, c.mc, c.build);
    // An empty want_mc marks the failing row here, and its want_version is never compared.
    // "latest" picks 1.21 as the newest key and does not move on to 1.20.1 when that promotion
    // turns out to be empty.
    if (c.want_mc.empty()) {
      // The fallback failed too: the maven's own error is returned.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().What().find("502") != std::string::npos) << got.error().What();
      continue;
    }
    ASSERT_TRUE(got) << c.mc << " " << got.error().What();
    EXPECT_EQ(got->version, c.want_version);
    EXPECT_EQ(got->mc_version, c.want_mc);
  }
  auto mcs = ForgeMinecraftVersions(in, ctx_);
  ASSERT_TRUE(mcs);
  // This list comes from the promotion keys, so 1.21 is offered even though its only promotion
  // holds no build and resolving it fails.
  EXPECT_EQ(*mcs, (Versions{"1.21", "1.20.1", "1.19.2"}));
  // The build list turns a failed read into an empty list, so a caller cannot tell the two apart.
  EXPECT_EQ(ForgeBuildsFor(in, ctx_, "1.20.1"), Versions{});
  // A failed read is not kept: the maven is asked each time.
  EXPECT_GE(maven_.Count(kMetadataPath), 5);
  SetMaven({"1.20.1-47.2.0"});
  // The same Installer recovers as soon as the maven answers again, with no reset in between.
  EXPECT_EQ(ForgeBuildsFor(in, ctx_, "1.20.1"), Versions{"47.2.0"});
}

TEST_F(LoaderSourcesTest, BrokenOrEmptyMetadataIsNotCached) {
  Installer in(LoaderSettings());
  // A good status with cut-off XML must fail in parsing. Were it taken as an empty list and kept,
  // this Installer would find no Forge version for the rest of its life.
  maven_.Route(std::string("GET ") + kMetadataPath, FakeResponse{.status = 200, .body = "<meta"});
  auto broken = detail::forgeMavenVersions(in, ctx_);
  ASSERT_FALSE(broken);
  // Blank entries are dropped before the list is judged, so this well-formed document counts as
  // listing nothing.
  SetMaven({" ", ""});
  auto empty = detail::forgeMavenVersions(in, ctx_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "forge maven metadata listed no versions");
  SetMaven({"1.20.1-47.2.0"});
  auto good = detail::forgeMavenVersions(in, ctx_);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, Versions{"1.20.1-47.2.0"});
  // One request for each of the three reads: the broken, the empty and the good one. Only the last
  // result may be kept.
  EXPECT_EQ(maven_.Count(kMetadataPath), 3);
  // Kept now, even when the maven changes.
  SetMaven({"1.21-1.0.0"});
  EXPECT_EQ(*detail::forgeMavenVersions(in, ctx_), Versions{"1.20.1-47.2.0"});
  // Another installer has its own cache.
  Installer other(LoaderSettings());
  EXPECT_EQ(*detail::forgeMavenVersions(other, ctx_), Versions{"1.21-1.0.0"});
}

// Callers that arrive while the first read is under way must wait for its result and not send a
// request of their own.
TEST_F(LoaderSourcesTest, ConcurrentFirstCallersShareOneRead) {
  std::atomic<int> served{0};
  // Holds the reply back, so the read stays unfinished while the other callers start.
  std::latch release(1);
  maven_.Route(std::string("GET ") + kMetadataPath, [&](net::Request&) {
    ++served;
    release.wait();
    return FakeResponse{.status = 200, .body = MetadataXML({"1.20.1-47.2.0"})};
  });
  Installer in(LoaderSettings());
  // Sized before the threads start, because each one keeps a reference to its own element; growing
  // the vector later would leave those dangling. An element still empty at the end marks a caller
  // whose read failed.
  std::vector<std::optional<Versions>> got(4);
  {
    // The threads join when this block ends, so the results are read only after the last of them
    // has been written.
    std::vector<std::jthread> callers;
    for (auto& g : got) {
      callers.emplace_back([&] {
        auto v = detail::forgeMavenVersions(in, ctx_);
        if (v) g = *v;
      });
    }
    while (served.load() == 0) std::this_thread::yield();
    // The reply is let go only once a request has reached the handler. A caller that starts later
    // than this finds the kept list, so the count must be one however the threads are scheduled.
    release.count_down();
  }
  EXPECT_EQ(served.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, Versions{"1.20.1-47.2.0"});
}

TEST_F(LoaderSourcesTest, NeoForgeListsAndBuilds) {
  Installer in(LoaderSettings());
  auto all = detail::neoAllVersions(in, ctx_);
  ASSERT_TRUE(all);
  // The source lists the oldest first, so the order is turned round here, with 21.1.100 ahead of
  // 21.1.77. Betas are still included at this level.
  EXPECT_EQ(*all, (Versions{"21.2.0-beta", "21.1.100", "21.1.77", "21.0.0-beta", "20.4.80-beta"}));
  auto offered = in.MinecraftVersions(ctx_, "neoforge", false);
  ASSERT_TRUE(offered);
  // For NeoForge the installer offers the loader's own versions, where for Forge it offers
  // Minecraft versions.
  EXPECT_EQ(*offered, (Versions{"21.1.100", "21.1.77"}));
  auto mcs = NeoForgeMinecraftVersions(in, ctx_);
  ASSERT_TRUE(mcs);
  EXPECT_EQ(*mcs, Versions{"1.21.1"});  // beta-only versions are hidden while stable ones exist
  EXPECT_EQ(NeoForgeBuildsFor(in, ctx_, "1.21.1"), (Versions{"21.1.100", "21.1.77"}));
  // Here the stable filter looks at the builds of one Minecraft version only. 1.20.4 has nothing
  // but a beta, so the beta is returned, although the list of Minecraft versions above leaves
  // 1.20.4 out.
  EXPECT_EQ(NeoForgeBuildsFor(in, ctx_, "1.20.4"), Versions{"20.4.80-beta"});
  EXPECT_EQ(NeoForgeBuildsFor(in, ctx_, "1.19"), Versions{});
  EXPECT_EQ(neo_.Count(kNeoPath), 1);
}

// None of the failures may be kept, so every call goes back to the server until one succeeds.
TEST_F(LoaderSourcesTest, NeoForgeReadFailures) {
  neo_.Route(std::string("GET ") + kNeoPath, FakeResponse{.status = 500});
  Installer in(LoaderSettings());
  EXPECT_FALSE(NeoForgeMinecraftVersions(in, ctx_));
  EXPECT_EQ(NeoForgeBuildsFor(in, ctx_, "1.21.1"), Versions{});
  SetNeo({});
  auto empty = detail::neoAllVersions(in, ctx_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "no NeoForge versions available");
  // Numbers where strings belong make the whole answer an error; they are neither converted nor
  // skipped.
  neo_.Route(std::string("GET ") + kNeoPath, FakeResponse::Json({{"versions", {1, 2}}}));
  EXPECT_FALSE(detail::neoAllVersions(in, ctx_));
  SetNeo({"21.1.77"});
  EXPECT_EQ(*detail::neoAllVersions(in, ctx_), Versions{"21.1.77"});
  // Five calls, five requests: two against the error status, then the empty list, the wrong types
  // and the good list.
  EXPECT_EQ(neo_.Count(kNeoPath), 5);
}

class DetectTest : public testing::InstallTest {
 protected:
  std::string Folder() {
    std::string d = Dir("server");
    fs::create_directories(d);
    return d;
  }
  // Empty folders are enough, because detection goes by the names of the version folders and not
  // by their content.
  void MakeDirs(const std::string& dir, const std::string& under, const Versions& names) {
    for (const auto& n : names) fs::create_directories(fs::path(dir) / under / n);
  }
};

// The sources are added from the weakest to the strongest while the earlier ones stay in place, so
// each step proves precedence: a jar name gives way to library folders, and those give way to a
// run script.
TEST_F(DetectTest, ForgeFromScriptsLibrariesOrJar) {
  std::string dir = Folder();
  EXPECT_EQ(DetectForgeVersion(dir), "");
  WriteAll(dir + "/forge-1.12.2-14.23.5.2859-installer.jar", "x");
  WriteAll(dir + "/forge-1.12.2-14.23.5.2859-universal.jar", "x");
  // The installer jar and the universal jar both reduce to the same version once their endings are
  // removed.
  EXPECT_EQ(DetectForgeVersion(dir), "1.12.2-14.23.5.2859");
  MakeDirs(dir, "libraries/net/minecraftforge/forge", {"1.20.1-47.2.0", "1.20.1-47.10.1"});
  // The highest version folder wins by number, 47.10.1 over 47.2.0.
  EXPECT_EQ(DetectForgeVersion(dir), "1.20.1-47.10.1");
  // The launch script names the version the folder was installed with.
  WriteAll(dir + "/run.bat",
           "@echo off\r\njava @user_jvm_args.txt "
           "@libraries\\net\\minecraftforge\\forge\\1.20.1-47.2.0\\win_args.txt %*\r\n");
  // The script's version is taken although a newer library folder lies beside it. The path in
  // run.bat uses backslashes, so both kinds of separator have to be understood.
  EXPECT_EQ(DetectForgeVersion(dir), "1.20.1-47.2.0");
  EXPECT_EQ(DetectNeoForgeVersion(dir), "");
}

TEST_F(DetectTest, ForgeJarNames) {
  // Endings such as "-shim" and "-universal" are cut off, but a repeated Minecraft version belongs
  // to the full version and stays: 1.8.9-11.15.1.2318-1.8.9.
  const std::pair<std::string, std::string> cases[] = {
      {"forge-1.12.2-14.23.5.2859.jar", "1.12.2-14.23.5.2859"},
      {"forge-1.16.5-36.2.39-shim.jar", "1.16.5-36.2.39"},
      {"forge-1.8.9-11.15.1.2318-1.8.9-universal.jar", "1.8.9-11.15.1.2318-1.8.9"},
      {"minecraft_server.1.12.2.jar", ""},
      {"forge.jar", ""},
  };
  for (const auto& [name, want] : cases) {
    // Each name gets a folder of its own, so one jar cannot answer for another.
    std::string dir = Dir("jar-" + name);
    fs::create_directories(dir);
    WriteAll(dir + "/" + name, "x");
    EXPECT_EQ(DetectForgeVersion(dir), want) << name;
  }
}

TEST_F(DetectTest, NeoForgeFromScriptsOrLibraries) {
  std::string dir = Folder();
  MakeDirs(dir, "libraries/net/neoforged/neoforge", {"21.1.77", "21.1.100"});
  EXPECT_EQ(DetectNeoForgeVersion(dir), "21.1.100");
  WriteAll(dir + "/run.sh",
           "#!/usr/bin/env sh\njava @user_jvm_args.txt "
           "@libraries/net/neoforged/neoforge/21.1.77/unix_args.txt \"$@\"\n");
  // As with Forge, the script outranks the higher folder name 21.1.100.
  EXPECT_EQ(DetectNeoForgeVersion(dir), "21.1.77");
  EXPECT_EQ(DetectForgeVersion(dir), "");
  // A folder that does not exist gives an empty version and no error.
  EXPECT_EQ(DetectNeoForgeVersion(Dir("missing")), "");
}

// Runs `bash <script>` in `dir` and returns what it printed.
std::string RunBash(const std::string& dir, const std::string& script) {
  std::string bash = platform::LookPath("bash");
  // The folder is passed as $0 and quoted there, so blanks and other special characters in its
  // path do no harm. The script name is pasted into the command as it is and has to be a plain
  // word.
  auto out =
      platform::RunCaptured({.program = bash, .args = {"-c", "cd \"$0\" && bash " + script, dir}},
                            std::chrono::seconds(20));
  // A failure comes back as text, so the comparison in the calling test prints its cause.
  return out ? *out : "run failed: " + out.error().What();
}

// Runs the start script this system runs in `dir` (start.sh under bash; start.bat through
// cmd.exe, as the runtime runs it) and returns what it printed, lines ending in '\n'.
std::string RunStart(const std::string& dir) {
#ifdef _WIN32
  auto cmd = platform::ScriptCommand(testing::InFolder(dir, "start.bat"), dir);
  if (!cmd) return "no command: " + cmd.error().What();
  auto out = platform::RunCaptured(*cmd, std::chrono::seconds(60));
  if (!out) return "run failed: " + out.error().What();
  std::string text = *out;
  // cmd.exe ends its lines with CR and LF. Without the CR, one expected text serves both systems.
  std::erase(text, '\r');
  return text;
#else
  return RunBash(dir, "start.sh");
#endif
}

TEST_F(DetectTest, StartScriptsForTheThreeLayouts) {
  // Modern installers leave run scripts; start.sh hands nogui on to run.sh, start.bat to run.bat.
  std::string modern = Dir("modern");
  fs::create_directories(platform::PathFromUTF8(modern));
  // The run scripts echo their arguments, so the output proves that nogui travelled through the
  // start script.
  WriteAll(testing::InFolder(modern, "run.sh"), "#!/usr/bin/env sh\necho \"loader started: $*\"\n");
  WriteAll(testing::InFolder(modern, "run.bat"), "@echo off\r\necho loader started: %*\r\n");
  ASSERT_TRUE(detail::writeForgeStartScripts(modern));
  EXPECT_EQ(ReadAll(testing::InFolder(modern, "start.bat")), "@echo off\r\ncall run.bat nogui\r\n");
  EXPECT_EQ(ReadAll(testing::InFolder(modern, "start.sh")), "#!/bin/bash\nbash run.sh nogui\n");
#ifndef _WIN32
  EXPECT_EQ(fs::status(modern + "/start.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
#endif
  EXPECT_EQ(RunStart(modern), "loader started: nogui\n");

  // Older ones leave a runnable jar; the Forge jar comes first by name.
  std::string legacy = Dir("legacy");
  fs::create_directories(platform::PathFromUTF8(testing::InFolder(legacy, "libraries.jar")));  // a folder, not a jar
  WriteAll(testing::InFolder(legacy, "minecraft_server.1.12.2.jar"), "x");
  WriteAll(testing::InFolder(legacy, "forge-1.12.2-14.23.5.2859.jar"), "x");
  WriteAll(testing::InFolder(legacy, "forge-1.12.2-14.23.5.2859-installer.jar"), "x");
  // The folder named like a jar and the installer jar are passed over. Of the two left, "forge-"
  // sorts before "minecraft_server".
  EXPECT_EQ(detail::findServerJar(legacy), "forge-1.12.2-14.23.5.2859.jar");
  ASSERT_TRUE(detail::writeForgeStartScripts(legacy));
  EXPECT_EQ(ReadAll(testing::InFolder(legacy, "start.bat")),
            "@echo off\r\njava -Xmx2G -Xms1G -jar \"forge-1.12.2-14.23.5.2859.jar\" nogui\r\n");
  EXPECT_NE(ReadAll(testing::InFolder(legacy, "start.sh"))
                .find("-Xmx2G -Xms1G -jar \"forge-1.12.2-14.23.5.2859.jar\" nogui"),
            std::string::npos);

  // Nothing runnable: the scripts say so.
  std::string broken = Dir("broken");
  fs::create_directories(platform::PathFromUTF8(broken));
  // An installer jar alone does not count as a server to run, so no jar is found.
  WriteAll(testing::InFolder(broken, "neoforge-21.1.77-installer.jar"), "x");
  EXPECT_EQ(detail::findServerJar(broken), "");
  // Writing still succeeds with nothing to run; the problem shows only when the script is started.
  ASSERT_TRUE(detail::writeForgeStartScripts(broken));
  EXPECT_EQ(ReadAll(testing::InFolder(broken, "start.bat")),
            "@echo off\r\necho Install may be incomplete. Check installer log.\r\n");
  EXPECT_EQ(RunStart(broken), "Install may be incomplete. Check installer log.\n");
  EXPECT_EQ(detail::findServerJar(Dir("missing")), "");
}

TEST_F(DetectTest, UnsafeJarNameNeverReachesAStartScript) {
  // These characters mean something to cmd.exe. %PATH% is expanded even inside quotes, and a quote
  // in the name would end the quoted argument early, so such a name is refused and not escaped.
  std::vector<std::string> names = {"forge & calc & .jar", "forge%PATH%.jar", "forge^x.jar"};
#ifndef _WIN32
  names.push_back("forge\" & calc & \".jar");  // no Windows file name holds '"'
#endif
  for (const auto& name : names) {
    // The loop variable refers into the vector, so the address difference is the index and gives
    // each name its own folder.
    std::string dir = Dir("unsafe " + std::to_string(&name - names.data()));
    fs::create_directories(platform::PathFromUTF8(dir));
    WriteAll(testing::InFolder(dir, name), "x");
    auto st = detail::writeForgeStartScripts(dir);
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().What().find("cannot go into a start script"), std::string::npos);
    // The refusal has to come before the first script is written, so that no half-finished pair is
    // left behind.
    EXPECT_FALSE(Exists(testing::InFolder(dir, "start.bat"))) << name;
  }
}

#ifndef _WIN32
// A stand-in for a Java launcher: answers -version as Java 17 and, run with -jar on a loader
// installer, lays the folder out as modern installers do (run scripts naming the library folder
// of the version) and prints a hundred lines. With `fail`, it writes 5000 bytes to its error
// stream and exits 1 instead.
std::string StubJava(bool fail, std::string_view version_line = "openjdk version \"17.0.2\"") {
  std::string s = "#!/bin/bash\n";
  // The version question is answered on the error stream, as Java does it, and before the record
  // below is written, so asking for the version never overwrites the record of a real run. The
  // text sits in single quotes and must not contain one.
  s += "if [ \"$1\" = \"-version\" ]; then echo '" + std::string(version_line) +
       " 2022-01-18' >&2; exit 0; fi\n";
  // One line for the working folder and one for each argument. The file name is relative, so the
  // record lands where the program ran, and a later run replaces it.
  s += "printf '%s\\n' \"$PWD\" \"$@\" > java-invocation.txt\n";
  if (fail) {
    // 4 bytes of HEAD and 4996 letters make the 5000. HEAD at the front shows whether a caller cut
    // the beginning off.
    s += "printf 'HEAD' >&2; head -c 4996 /dev/zero | tr '\\0' e >&2; exit 1\n";
    return s;
  }
  // The version is taken from the jar's name: forge-1.20.1-47.10.2-installer.jar loses everything
  // up to the first dash and then the ending, which leaves 1.20.1-47.10.2. This needs the jar as
  // the second argument. In run.sh the java line is a comment, so detection can read the version
  // from it while a run only echoes.
  s += R"sh(jar=$(basename "$2"); v=${jar#*-}; v=${v%-installer.jar}
case "$jar" in
  neoforge-*) lib=libraries/net/neoforged/neoforge/$v ;;
  *) lib=libraries/net/minecraftforge/forge/$v ;;
esac
mkdir -p "$lib"
printf '#!/usr/bin/env sh\n# java @user_jvm_args.txt @%s/unix_args.txt "$@"\necho "loader started: $*"\n' "$lib" > run.sh
printf '@echo off\r\njava @user_jvm_args.txt @%s/win_args.txt %%*\r\n' "$lib" > run.bat
for i in $(seq 1 100); do echo "Extracting library $i"; done
echo "a warning" >&2
)sh";
  return s;
}

void WriteExecutable(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  WriteAll(path, text);
  // The owner keeps write permission, so a test can put another script in the same place.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}
#endif

#ifdef _WIN32
constexpr const char* kPathListSeparator = ";";
constexpr const char* kJava = "java.exe";
// Where the stand-in records its folder and arguments.
constexpr const char* kJavaRecord = "invocation.txt";
#else
constexpr const char* kPathListSeparator = ":";
constexpr const char* kJava = "java";
constexpr const char* kJavaRecord = "java-invocation.txt";
#endif

// This system's Java stand-in at `exe` (a file in a runtime's bin folder or on PATH), answering
// -version with `version`: StubJava's script on Linux; on Windows the stand-in program
// (support/windows/fake_program.cpp), which reads its version from the release file of its
// runtime folder as every JDK has one, and answers 17.0.2 without one.
void PlaceJava(const std::string& exe, const std::optional<std::string>& version = std::nullopt) {
#ifdef _WIN32
  const fs::path to = platform::PathFromUTF8(exe);
  fs::create_directories(to.parent_path());
  // Overwriting lets a test swap the version of a runtime that is already in place.
  fs::copy_file(platform::PathFromUTF8(kv::testing::WindowsStandIn("fake_program.exe")), to,
                fs::copy_options::overwrite_existing);
  if (version) {
    // The release file belongs in the runtime's root, two levels above the executable: for
    // vendor-jre/bin/java.exe it is vendor-jre/release.
    WriteAll(platform::UTF8Of(to.parent_path().parent_path() / "release"),
             "IMPLEMENTOR=\"Eclipse Adoptium\"\nJAVA_VERSION=\"" + *version + "\"\n");
  }
#else
  WriteExecutable(exe, StubJava(false, "openjdk version \"" + version.value_or("17.0.2") + "\""));
#endif
}

// The names in braces are read back by the handler through Param, and the same template without
// the method is used for counting.
constexpr const char* kForgeJarRoute = "GET /net/minecraftforge/forge/{version}/{file}";
constexpr const char* kNeoJarRoute = "GET /releases/net/neoforged/neoforge/{version}/{file}";

class LoaderInstallTest : public LoaderSourcesTest {
 protected:
  void SetUp() override {
    // The base step comes first because it sets up the version lists on the servers that receive
    // the installer jars below.
    LoaderSourcesTest::SetUp();
    // A JAVA_HOME of this PC could otherwise lead the search to a real runtime.
    env_.Set("JAVA_HOME", std::nullopt);
    const char* path = std::getenv("PATH");
    // The test folder goes in front, so its java is found first, while bash and the other tools
    // the scripts use remain reachable through the rest.
    env_.Set("PATH", bin_ + kPathListSeparator + (path ? path : "/usr/bin:/bin"));
    PlaceJava(testing::InFolder(bin_, kJava));
    // The folder exists but is empty, so the search for installed runtimes finds nothing until a
    // test puts one there.
    fs::create_directories(platform::PathFromUTF8(jvm_root_));
    // Installers are published for the versions the version sources list.
    Publish(maven_, kForgeJarRoute, "forge", {"1.20.1-47.10.2", "1.20.1-47.1.0", "1.20.4-49.0.2"});
    Publish(neo_, kNeoJarRoute, "neoforge", {"21.1.100", "21.1.77", "21.2.0-beta"});
  }
  // The content depends on the file name, so a jar fetched or saved under the wrong name is
  // noticed.
  static std::string JarBytes(const std::string& file) { return "installer bytes of " + file; }
  static void Publish(FakeHttpServer& host, const char* route, std::string prefix,
                      std::set<std::string> versions) {
    // The prefix and the set are captured by value because the handler runs long after this
    // function has returned.
    host.Route(route, [prefix, versions](net::Request& req) {
      std::string v = req.Param("version"), file = req.Param("file");
      // Folder and file name have to agree on the version. An address with the right folder and a
      // wrong file name gets a 404, just as an unpublished version does.
      if (!versions.contains(v) || file != prefix + "-" + v + "-installer.jar") {
        return FakeResponse{.status = 404, .body = "not found"};
      }
      return FakeResponse{.status = 200, .body = JarBytes(file)};
    });
  }
  Settings InstallSettings() {
    Settings s = LoaderSettings();
    // Both download sources, the runtime folder and the cache are replaced, so neither the network
    // nor the runtimes installed on this PC decide the outcome.
    s.loader_java = local::JavaSettings{.adoptium_base_url = java_host_.URL(),
                                        .corretto_base_url = java_host_.URL(),
                                        .system_roots = std::vector<std::string>{jvm_root_},
                                        .cache_root = Dir("java-cache")};
    return s;
  }
  Options MinecraftOptions(std::string loader, std::string version, std::string build = "") {
    Options o;
    o.name = "Modded";
    o.game.slug = "minecraft";
    o.game.name = "Minecraft";
    o.path = Dir("server");
    // This differs from the default 25565, so a test can tell whether the port was really written.
    o.port = 25570;
    o.minecraft_loader = std::move(loader);
    o.minecraft_version = std::move(version);
    o.loader_build = std::move(build);
    return o;
  }
  int InstallerDownloads() const {
    // The counts are kept by route template, so one lookup per server covers every version and
    // file.
    return maven_.Count("/net/minecraftforge/forge/{version}/{file}") +
           neo_.Count("/releases/net/neoforged/neoforge/{version}/{file}");
  }

  std::string bin_ = Dir("bin");
  std::string jvm_root_ = Dir("jvm");
  FakeHttpServer java_host_;  // no Java to download
  kv::testing::ScopedEnv env_;
};

TEST_F(LoaderInstallTest, ForgeFolderIsBuiltByItsInstaller) {
  Installer in(InstallSettings());
  testing::ProgressLog log;
  // No build is given, so the newest one for 1.20.1 is resolved: 47.10.2.
  auto opts = MinecraftOptions("forge", "1.20.1");
  auto res = in.Install(ctx_, log.Fn(), opts);
  ASSERT_TRUE(res) << res.error().What();
  // For Forge this is the Minecraft version, without the build; the NeoForge test below expects
  // the loader's own version in the same field.
  EXPECT_EQ(res->game_version, "1.20.1");
  EXPECT_EQ(res->server_type, "Forge");

  std::string dir = opts.path;
  const std::string jar = testing::InFolder(dir, "forge-1.20.1-47.10.2-installer.jar");
  EXPECT_EQ(ReadAll(jar), JarBytes("forge-1.20.1-47.10.2-installer.jar"));
  // The installer ran headless in the folder, with the Java found on PATH (17: no 21 to get).
  auto ran = base::Split(ReadAll(testing::InFolder(dir, kJavaRecord)), '\n');
  // The folder, three arguments and the empty piece after the last line break make five.
  ASSERT_EQ(ran.size(), 5u);
  std::error_code ec;
  // The program may spell its working folder differently, through a link or a short name, so the
  // folders are compared and not their text.
  EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(ran[0]), platform::PathFromUTF8(dir), ec))
      << ran[0];
  EXPECT_EQ(Versions(ran.begin() + 1, ran.end()), (Versions{"-jar", jar, "--installServer", ""}));
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "eula.txt")), detail::eulaText());
  std::string props = ReadAll(testing::InFolder(dir, "server.properties"));
  EXPECT_NE(props.find("server-port=25570\n"), std::string::npos);
  EXPECT_NE(props.find("query.port=25570\n"), std::string::npos);
  // The default port must not survive in any line of the new file.
  EXPECT_EQ(props.find("25565"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(platform::PathFromUTF8(testing::InFolder(dir, "mods"))));
  EXPECT_EQ(ReadAll(testing::InFolder(dir, "start.bat")), "@echo off\r\ncall run.bat nogui\r\n");
#ifdef _WIN32
  // start.bat through cmd.exe, then the installer's run.bat, start the java.exe on PATH with the
  // installer's argument files, in the server folder.
  EXPECT_EQ(RunStart(dir), "java stand-in ran\n");
  // Running the start script replaced the record of the installer run, so the file is read again.
  ran = base::Split(ReadAll(testing::InFolder(dir, kJavaRecord)), '\n');
  ASSERT_EQ(ran.size(), 5u);
  EXPECT_TRUE(fs::equivalent(platform::PathFromUTF8(ran[0]), platform::PathFromUTF8(dir), ec))
      << ran[0];
  EXPECT_EQ(Versions(ran.begin() + 1, ran.end()),
            (Versions{"@user_jvm_args.txt",
                      "@libraries\\net\\minecraftforge\\forge\\1.20.1-47.10.2\\win_args.txt", "nogui",
                      ""}));
#else
  EXPECT_EQ(RunStart(dir), "loader started: nogui\n");
#endif
  EXPECT_EQ(DetectForgeVersion(dir), "1.20.1-47.10.2");

  auto milestones = log.Milestones();
  // Three steps before the installer, its hundred output lines, and four steps after it. The
  // stub's warning on the error stream is not among them.
  ASSERT_EQ(milestones.size(), 3u + 100u + 4u);
  EXPECT_EQ(milestones[0], "Resolving Forge version...");
  EXPECT_EQ(milestones[1], "Downloading Forge 1.20.1-47.10.2 installer...");
  EXPECT_EQ(milestones[2], "Running Forge installer...");
  EXPECT_EQ(milestones[3], "Forge: Extracting library 1");
  EXPECT_EQ(milestones[102], "Forge: Extracting library 100");
  EXPECT_EQ(std::vector(milestones.end() - 4, milestones.end()),
            (Versions{"Accepting Minecraft EULA...", "Creating server.properties...",
                      "Creating start scripts...", "Forge 1.20.1-47.10.2 ready."}));
  double highest_line = 0;
  for (const auto& [f, m] : log.entries) {
    // The colon matters: the final "Forge 1.20.1-47.10.2 ready." must not be taken for a line of
    // the installer.
    if (m.starts_with("Forge: ")) highest_line = std::max(highest_line, f);
  }
  // A hundred lines move the progress no further than 0.78, which leaves room for the steps that
  // follow. The tolerance allows for rounding.
  EXPECT_NEAR(highest_line, 0.78, 1e-9);
  EXPECT_DOUBLE_EQ(log.entries.back().first, 1.0);
}

TEST_F(LoaderInstallTest, NeoForgeLatestInstallsTheNewestStableVersion) {
  Installer in(InstallSettings());
  testing::ProgressLog log;
  // The blanks and the capital letter check that "latest" is recognised however it is typed.
  auto opts = MinecraftOptions("NeoForge", " Latest ");
  // A reinstall: only the lines with the default port change.
  fs::create_directories(platform::PathFromUTF8(opts.path));
  // The rcon port is neither the default nor the new one, so a replacement that went too far would
  // show there or in the motd line.
  WriteAll(testing::InFolder(opts.path, "server.properties"),
           "server-port=25565\nmotd=Kept\nquery.port=25565\nrcon.port=25575\n");
  auto res = in.Install(ctx_, log.Fn(), opts);
  ASSERT_TRUE(res) << res.error().What();
  // 21.2.0-beta is newer, but it is skipped as long as stable versions exist.
  EXPECT_EQ(res->game_version, "21.1.100");
  EXPECT_EQ(res->server_type, "NeoForge");
  EXPECT_TRUE(Exists(testing::InFolder(opts.path, "neoforge-21.1.100-installer.jar")));
  EXPECT_EQ(ReadAll(testing::InFolder(opts.path, "server.properties")),
            "server-port=25570\nmotd=Kept\nquery.port=25570\nrcon.port=25575\n");
  EXPECT_EQ(DetectNeoForgeVersion(opts.path), "21.1.100");
  EXPECT_EQ(log.Milestones().front(), "Resolving NeoForge version...");
  EXPECT_EQ(log.Milestones().back(), "NeoForge 21.1.100 ready.");

  // A version given by hand is used as it is, beta or not.
  auto beta = detail::installNeoForge(in, ctx_, Dir("beta"), "21.2.0-beta", {});
  ASSERT_TRUE(beta) << beta.error().What();
  EXPECT_EQ(*beta, "21.2.0-beta");
}

TEST_F(LoaderInstallTest, UnplainVersionsFailBeforeAnyDownload) {
  Installer in(InstallSettings());
  struct Case {
    std::string loader, version, build;
  };
  // NeoForge takes its version whole, while Forge's is put together from the Minecraft version and
  // a build that is accepted even if unlisted. So bad text can enter through either field, and
  // both are tried.
  const Case cases[] = {
      {"neoforge", "21.1.77/../../../evil", ""},
      {"neoforge", "21.1.77 & calc", ""},
      {"forge", "1.20.1", "47.2.0\" & calc"},
      {"forge", "1.20.1", "../../x"},
  };
  for (const auto& c : cases) {
    auto opts = MinecraftOptions(c.loader, c.version, c.build);
    opts.path = Dir("unsafe");
    auto res = in.Install(ctx_, {}, opts);
    ASSERT_FALSE(res) << c.version << c.build;
    EXPECT_NE(res.error().What().find("is not a valid version"), std::string::npos)
        << res.error().What();
    // The check comes before the first write as well, so the folder holds nothing afterwards.
    EXPECT_EQ(Listing(opts.path), Versions{}) << c.version << c.build;
  }
  EXPECT_EQ(InstallerDownloads(), 0);
}

TEST_F(LoaderInstallTest, FailedInstallerLeavesNoStartScripts) {
#ifdef _WIN32
  // The Windows stand-in fails on an installer it cannot read, as Java does.
  maven_.Route(kForgeJarRoute, FakeResponse{.status = 200, .body = "broken installer"});
#else
  WriteExecutable(bin_ + "/java", StubJava(true));
#endif
  Installer in(InstallSettings());
  auto opts = MinecraftOptions("forge", "1.20.1", "47.1.0");
  auto res = in.Install(ctx_, {}, opts);
  ASSERT_FALSE(res);
  // Only the end of the error stream comes along.
  EXPECT_EQ(res.error().What(),
            "Forge installer failed: exit status 1\n" + std::string(999, 'e') + "\n");
  // The downloaded jar stays in the folder, while the EULA file and the scripts are written only
  // after the installer has succeeded.
  EXPECT_TRUE(Exists(testing::InFolder(opts.path, "forge-1.20.1-47.1.0-installer.jar")));
  EXPECT_FALSE(Exists(testing::InFolder(opts.path, "start.bat")));
  EXPECT_FALSE(Exists(testing::InFolder(opts.path, "start.sh")));
  EXPECT_FALSE(Exists(testing::InFolder(opts.path, "eula.txt")));
}

TEST_F(LoaderInstallTest, UnpublishedVersionFailsInTheDownload) {
  Installer in(InstallSettings());
  // Both versions are well formed but unpublished. Nothing compares them with the version lists,
  // so the missing jar is the first thing to stop the install.
  const std::pair<std::string, std::string> cases[] = {{"neoforge", "21.9.9"}, {"forge", "47.9.9"}};
  for (const auto& [loader, version] : cases) {
    auto opts = loader == "forge" ? MinecraftOptions("forge", "1.20.1", version)
                                  : MinecraftOptions("neoforge", version);
    auto res = in.Install(ctx_, {}, opts);
    ASSERT_FALSE(res) << loader;
    EXPECT_NE(res.error().What().find("download returned 404"), std::string::npos)
        << res.error().What();
    // No record means that Java was never started on the error page.
    EXPECT_FALSE(Exists(testing::InFolder(opts.path, kJavaRecord)));
  }
}

TEST_F(LoaderInstallTest, MavenDownStillInstallsThePromotedBuild) {
  MavenDown();
  Installer in(InstallSettings());
  // The promotion says 47.3.0; publish its installer on the (otherwise failing) maven.
  Publish(maven_, kForgeJarRoute, "forge", {"1.20.1-47.3.0"});
  auto res = in.Install(ctx_, {}, MinecraftOptions("forge", "1.20.1"));
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->game_version, "1.20.1");
  // The options install into this same folder, so it is enough to name it again. 47.3.0 is known
  // to the promotions alone.
  EXPECT_EQ(DetectForgeVersion(Dir("server")), "1.20.1-47.3.0");
}

TEST_F(LoaderInstallTest, JavaChoice) {
  auto settings = InstallSettings().loader_java;
  // No Java 21 to find or download: the java on PATH, whatever its version.
  auto on_path = detail::resolveJava(settings);
  ASSERT_TRUE(on_path) << on_path.error().What();
  EXPECT_EQ(*on_path, testing::InFolder(bin_, kJava));
  // A Java 21 runtime wins over it.
  std::string java21 = testing::InFolder(jvm_root_, std::string("jdk-21.0.5+11/bin/") + kJava);
  PlaceJava(java21, "21.0.5");
  auto runtime = detail::resolveJava(settings);
  ASSERT_TRUE(runtime) << runtime.error().What();
  EXPECT_EQ(*runtime, java21);
  // One whose folder does not name its version is asked for it: a 17 does not count, a 21 does.
  fs::remove_all(platform::PathFromUTF8(jvm_root_));
  const std::string unnamed = testing::InFolder(jvm_root_, std::string("vendor-jre/bin/") + kJava);
  PlaceJava(unnamed, "17.0.9");
  runtime = detail::resolveJava(settings);
  ASSERT_TRUE(runtime) << runtime.error().What();
  EXPECT_EQ(*runtime, testing::InFolder(bin_, kJava));
  PlaceJava(unnamed, "21.0.5");
  // The path is the same as before and only the version behind it changed, so an answer remembered
  // from the last call would be wrong.
  runtime = detail::resolveJava(settings);
  ASSERT_TRUE(runtime) << runtime.error().What();
  EXPECT_EQ(*runtime, unnamed);
  // Neither: the discovery's own error.
  fs::remove_all(platform::PathFromUTF8(jvm_root_));
  fs::remove(platform::PathFromUTF8(testing::InFolder(bin_, kJava)));
  // The PATH now holds one folder without java and one that does not exist, which also hides a
  // java installed on this PC.
  std::optional<kv::testing::ScopedEnv> no_java(
      std::in_place, "PATH", bin_ + kPathListSeparator + config_.Root() + "/nothing");
  auto none = detail::resolveJava(settings);
  // Ends the override before the checks, one of which may leave the test early.
  no_java.reset();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().What().find("Java 21"), std::string::npos) << none.error().What();
}

// A PC without Java 21 gets one: the runtime of this system's kind (on Windows the zip whose
// folder holds bin\\java.exe, on Linux the tarball with bin/java) is downloaded into the runtime
// cache, here beneath a user folder named beyond ASCII as many are, and it runs the installer.
TEST_F(LoaderInstallTest, ARuntimeIsDownloadedForAPCWithoutJava21) {
  fs::remove(platform::PathFromUTF8(testing::InFolder(bin_, kJava)));
  const std::string scratch = Dir("runtime.pkg");
#ifdef _WIN32
  kv::testing::WriteArchive(
      scratch, kv::testing::ArchiveFormat::kZip,
      {{.name = "jdk-21.0.5+11-jre/release", .data = "JAVA_VERSION=\"21.0.5\"\n"},
       {.name = "jdk-21.0.5+11-jre/bin/java.exe",
        .data = ReadAll(kv::testing::WindowsStandIn("fake_program.exe"))}});
  const std::string route = "GET /v3/binary/latest/21/ga/windows/{arch}/jre/hotspot/normal/eclipse";
#else
  // The mode 0755 has to survive unpacking, or the runtime could not be started.
  kv::testing::WriteArchive(
      scratch, kv::testing::ArchiveFormat::kTarGz,
      {{.name = "jdk-21.0.5+11-jre/bin/java",
        .data = StubJava(false, "openjdk version \"21.0.5\""),
        .perm = 0755}});
  const std::string route = "GET /v3/binary/latest/21/ga/linux/{arch}/jre/hotspot/normal/eclipse";
#endif
  // The archive is written to disk first and its bytes then become the reply, so a real unpacking
  // takes place.
  java_host_.Route(route, FakeResponse{.status = 200, .body = ReadAll(scratch)});
  Settings settings = InstallSettings();
  // The two escaped bytes are one accented letter in UTF-8, so the path has to be handled as UTF-8
  // all the way to starting the program.
  settings.loader_java.cache_root = Dir("Jos\xc3\xa9/AppData/Local/kestrova/java");
  auto java = detail::resolveJava(settings.loader_java);
  ASSERT_TRUE(java) << java.error().What();
  // The archive's own top folder is kept below the folder for the major version.
  EXPECT_EQ(*java, testing::InFolder(settings.loader_java.cache_root,
                                     std::string("temurin-21/jdk-21.0.5+11-jre/bin/") + kJava));
  EXPECT_TRUE(Exists(*java));

  Installer in(settings);
  auto opts = MinecraftOptions("forge", "1.20.1");
  auto res = in.Install(ctx_, {}, opts);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(DetectForgeVersion(opts.path), "1.20.1-47.10.2");
  // Fetched once, and found in the cache the next time.
  EXPECT_EQ(java_host_.Requests().size(), 1u);
}

// A loader installer built here from source, run by a real Java runtime of this PC: it lays out
// the folder from its working folder and prints a few lines.
constexpr const char* kInstallerSource = R"java(
import java.nio.file.*;
public class Installer {
  public static void main(String[] args) throws Exception {
    if (args.length != 1 || !args[0].equals("--installServer")) {
      System.err.println("usage: --installServer");
      System.exit(2);
    }
    String lib = "libraries/net/minecraftforge/forge/1.20.1-47.2.0";
    Files.createDirectories(Paths.get(lib));
    Files.writeString(Paths.get("run.sh"), "#!/usr/bin/env sh\n# java @" + lib
        + "/unix_args.txt \"$@\"\necho \"real loader: $*\"\n");
    Files.writeString(Paths.get("run.bat"), "@echo off\r\njava @" + lib + "/win_args.txt %*\r\n");
    for (int i = 1; i <= 3; i++) System.out.println("Installing part " + i);
  }
}
)java";

// javac and jar of one JDK of this PC; nothing when there is none.
std::optional<std::pair<std::string, std::string>> FindJdkTools() {
  std::error_code ec;
  // Errors go into ec and do not throw, so a missing folder simply ends the loop and nothing is
  // found.
  for (fs::directory_iterator it("/usr/lib/jvm", ec), end; !ec && it != end; it.increment(ec)) {
    auto javac = it->path() / "bin" / "javac", jar = it->path() / "bin" / "jar";
    // Both tools must come from the same folder. A plain runtime without the compiler is passed
    // over.
    if (fs::exists(javac) && fs::exists(jar)) return std::pair(javac.string(), jar.string());
  }
  return std::nullopt;
}

TEST_F(LoaderInstallTest, RealJavaRunsARealInstallerJar) {
#ifdef _WIN32
  GTEST_SKIP() << "no Java runtime for Windows here to run the jar";
#endif
  auto tools = FindJdkTools();
  // A missing JDK skips the test and does not fail it.
  if (!tools) GTEST_SKIP() << "no JDK with javac and jar on this PC";
  std::string work = Dir("jar-build");
  fs::create_directories(work + "/classes");
  WriteAll(work + "/Installer.java", kInstallerSource);
  auto compiled = platform::RunCaptured(
      {.program = tools->first, .args = {"-d", work + "/classes", work + "/Installer.java"}},
      std::chrono::seconds(120));
  ASSERT_TRUE(compiled) << compiled.error().What();
  // Naming the main class puts it into the jar's manifest, without which "java -jar" would not
  // know what to start.
  auto packed =
      platform::RunCaptured({.program = tools->second,
                             .args = {"--create", "--file", work + "/installer.jar", "--main-class",
                                      "Installer", "-C", work + "/classes", "."}},
                            std::chrono::seconds(120));
  ASSERT_TRUE(packed) << packed.error().What();
  ASSERT_TRUE(Exists(work + "/installer.jar")) << *compiled << *packed;
  // This fixed answer replaces the handler that checks names, so any Forge version asked for
  // receives this jar.
  maven_.Route(kForgeJarRoute,
               FakeResponse{.status = 200, .body = ReadAll(work + "/installer.jar")});

  // The runtimes of this PC, and the machine's own java on PATH instead of the stand-in.
  fs::remove(bin_ + "/java");
  Settings settings = InstallSettings();
  // The empty test folder gives way to the real one, so a Java 21 installed there can be used.
  settings.loader_java.system_roots = std::vector<std::string>{"/usr/lib/jvm"};
  Installer in(settings);
  testing::ProgressLog log;
  // The build has to be 47.2.0, because the installer source above writes that version into its
  // folder and scripts.
  auto opts = MinecraftOptions("forge", "1.20.1", "47.2.0");
  auto res = in.Install(ctx_, log.Fn(), opts);
  ASSERT_TRUE(res) << res.error().What();
  auto milestones = log.Milestones();
  EXPECT_NE(std::find(milestones.begin(), milestones.end(), "Forge: Installing part 3"),
            milestones.end());
  EXPECT_EQ(DetectForgeVersion(opts.path), "1.20.1-47.2.0");
  // The text is printed by the run.sh that the Java program wrote, so this covers the whole way
  // from the jar to the start script.
  EXPECT_EQ(RunBash(opts.path, "start.sh"), "real loader: nogui\n");
}

}  // namespace
}  // namespace kv::install
