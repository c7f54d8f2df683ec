#include "install/crossplay.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "install_fixture.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using kv::testing::FakeDownloadHost;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

std::string Sha(std::string_view bytes) { return base::HexLower(base::Sha256(bytes)); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string RecordPath(std::string_view project) {
  return "/v2/projects/" + std::string(project) + "/versions/latest/builds/latest";
}

class CrossplayTest : public testing::InstallTest {
 protected:
  CrossplayTest() : in_(Hosts(60'000ms)) {
    Publish("geyser", "Geyser-Spigot.jar", FakeDownloadHost::JarBytes("geyser"));
    Publish("floodgate", "floodgate-spigot.jar", FakeDownloadHost::JarBytes("floodgate", 4096));
    server_ = Dir("paper");
    fs::create_directories(server_);
  }

  Settings Hosts(std::chrono::milliseconds idle) {
    Settings s;
    s.geyser_api_url = api_.URL();
    s.download_idle_timeout = idle;
    return s;
  }

  static Json Record(const std::string& name, const std::string& sha) {
    return {{"project_id", "x"},
            {"build", 100},
            {"downloads",
             {{"standalone", {{"name", "Geyser-Standalone.jar"}, {"sha256", "00"}}},
              {"spigot", {{"name", name}, {"sha256", sha}}}}}};
  }

  void Publish(const std::string& project, const std::string& name, const std::string& bytes,
               std::string sha = "") {
    if (sha.empty()) sha = Sha(bytes);
    api_.Route(RecordPath(project), FakeResponse::Json(Record(name, sha)));
    api_.Route(RecordPath(project) + "/downloads/spigot", FakeResponse{.body = bytes});
  }

  Status Run() { return InstallBedrockCrossplay(in_, Context::Background(), server_); }
  std::string Plugins() const { return server_ + "/plugins"; }

  FakeHttpServer api_;
  Installer in_;
  std::string server_;
};

TEST_F(CrossplayTest, InstallsBothVerifiedJarsAndReplacesThemOnASecondRun) {
  ASSERT_TRUE(Run());
  EXPECT_EQ(Listing(Plugins()),
            (std::vector<std::string>{"Geyser-Spigot.jar", "floodgate-spigot.jar"}));
  EXPECT_EQ(ReadAll(Plugins() + "/Geyser-Spigot.jar"), FakeDownloadHost::JarBytes("geyser"));
  EXPECT_EQ(ReadAll(Plugins() + "/floodgate-spigot.jar"),
            FakeDownloadHost::JarBytes("floodgate", 4096));
  const auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string order[] = {RecordPath("geyser"), RecordPath("geyser") + "/downloads/spigot",
                               RecordPath("floodgate"),
                               RecordPath("floodgate") + "/downloads/spigot"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].path, order[i]);
    EXPECT_EQ(requests[i].Header("User-Agent"), "Kestrova/1.0");
  }

  // A newer build of the same name replaces the jar; an older build of another name stays.
  WriteAll(Plugins() + "/Geyser-Spigot-old.jar", "old build");
  Publish("geyser", "Geyser-Spigot.jar", "newer geyser");
  ASSERT_TRUE(Run());
  EXPECT_EQ(ReadAll(Plugins() + "/Geyser-Spigot.jar"), "newer geyser");
  EXPECT_EQ(ReadAll(Plugins() + "/Geyser-Spigot-old.jar"), "old build");
  EXPECT_EQ(Listing(Plugins()).size(), 3u);
}

TEST_F(CrossplayTest, PublishedDigestIsComparedIgnoringCaseAndNameReducedToItsLastElement) {
  const std::string bytes = "geyser bytes";
  Publish("geyser", "builds/2025\\..\\Geyser-Spigot.jar", bytes, Upper(Sha(bytes)) + " \n");
  ASSERT_TRUE(Run());
  EXPECT_EQ(ReadAll(Plugins() + "/Geyser-Spigot.jar"), bytes);
  EXPECT_FALSE(Exists(server_ + "/builds"));
}

TEST_F(CrossplayTest, FailuresLeaveNoPartialOrUnverifiedFile) {
  struct Case {
    std::string name;
    std::function<void(FakeHttpServer&)> serve;
    std::string error;
    bool geyser_stays = false;
  };
  auto record = [](std::string project, Json body) {
    return [project, body](FakeHttpServer& api) {
      api.Route(RecordPath(project), FakeResponse::Json(body));
    };
  };
  const std::string jar = "the real jar";
  const Case cases[] = {
      {"no spigot artifact",
       record("geyser", {{"downloads", {{"velocity", {{"name", "a.jar"}, {"sha256", "ab"}}}}}}),
       "no official geyser Spigot build is currently available"},
      {"blank name", record("geyser", Record("  ", Sha(jar))),
       "no official geyser Spigot build is currently available"},
      {"blank digest", record("geyser", Record("Geyser-Spigot.jar", " \t")),
       "no official geyser Spigot build is currently available"},
      {"name that is a folder step", record("geyser", Record("plugins/..", Sha(jar))),
       "no official geyser Spigot build is currently available"},
      {"record refused",
       [](FakeHttpServer& api) {
         api.Route(RecordPath("geyser"), FakeResponse{.status = 503, .body = "busy"});
       },
       "geyser downloads returned HTTP 503"},
      {"record not JSON",
       [](FakeHttpServer& api) { api.Route(RecordPath("geyser"), FakeResponse{.body = "<html>"}); },
       "decode geyser build record"},
      {"jar refused",
       [](FakeHttpServer& api) {
         api.Route(RecordPath("geyser") + "/downloads/spigot", FakeResponse{.status = 404});
       },
       "geyser download returned HTTP 404"},
      {"jar differs from its digest",
       [&](FakeHttpServer& api) {
         api.Route(RecordPath("geyser") + "/downloads/spigot",
                   FakeResponse{.body = "tampered jar"});
       },
       "the downloaded geyser file failed its integrity check"},
      {"floodgate differs from its digest",
       [&](FakeHttpServer& api) {
         api.Route(RecordPath("floodgate") + "/downloads/spigot", FakeResponse{.body = "x"});
       },
       "the downloaded floodgate file failed its integrity check", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Plugins());
    Publish("geyser", "Geyser-Spigot.jar", jar);
    Publish("floodgate", "floodgate-spigot.jar", "floodgate jar");
    c.serve(api_);
    auto st = Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    const auto left = Listing(Plugins());
    if (c.geyser_stays) {
      EXPECT_EQ(left, std::vector<std::string>{"Geyser-Spigot.jar"});
    } else {
      EXPECT_TRUE(left.empty()) << left.size() << " " << (left.empty() ? "" : left[0]);
    }
  }
}

TEST_F(CrossplayTest, StalledDownloadIsAbandonedAndLeavesNothing) {
  Installer quick(Hosts(300ms));
  api_.Route(RecordPath("geyser") + "/downloads/spigot", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    w.Write("first bytes");
    w.Flush();
    w.Ctx().WaitFor(30s);
  });
  auto st = InstallBedrockCrossplay(quick, Context::Background(), server_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("stalled"), std::string::npos) << st.error().What();
  EXPECT_TRUE(Listing(Plugins()).empty());
}

}  // namespace
}  // namespace kv::install
