#include "sources/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "platform/paths.h"
#include "support/fake_http_server.h"
#include "support/temp_config.h"

namespace kv::sources {
namespace {

namespace fs = std::filesystem;
using base::Json;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using namespace std::chrono_literals;

std::string sha512Of(const std::string& bytes) {
  base::Hasher h(base::Hasher::Algorithm::kSha512);
  h.Update(bytes);
  return h.HexDigest();
}

class SourcesHttpTest : public kv::testing::ConfigTest {
 protected:
  Http Make(HttpOptions o = {}) {
    if (o.user_agent.empty()) o.user_agent = "kestrovago/9.9";
    o.allow_loopback_http = allow_http_;
    o.sleep = [this](const Context&, std::chrono::milliseconds d) {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      return Ok();
    };
    return Http(client_, std::move(o));
  }
  std::string Target(const std::string& name = "plugins/x.jar") const {
    return config_.Root() + "/server/" + name;
  }
  // Every name in the target's folder.
  std::vector<std::string> Folder() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(Target()).parent_path(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  net::HttpClient client_;
  FakeHttpServer host_;
  bool allow_http_ = true;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(SourcesHttpTest, JSONCallsSendTheirHeadersAndSayWhatFailed) {
  host_.Route("GET /ok", FakeResponse::Json({{"a", 1}}));
  host_.Route("GET /missing", FakeResponse{404, "no", {}});
  host_.Route("GET /garbage", FakeResponse{200, "<html>", {}});
  host_.Route("POST /graphql", [](net::Request& req) {
    return FakeResponse::Json({{"echo", base::ParseJson(req.body).value_or(Json())}});
  });
  host_.Route("POST /down", FakeResponse{503, "", {}});
  auto http = Make();
  Json out;
  ASSERT_TRUE(http.GetJSON(Context::Background(), host_.URL() + "/ok", out,
                           {{"x-api-key", "k"}, {"accept", "text/json"}}));
  EXPECT_EQ(out["a"], 1);
  auto req = host_.Requests().back();
  EXPECT_EQ(req.Header("User-Agent"), "kestrovago/9.9");
  EXPECT_EQ(req.Header("Accept"), "text/json") << "an extra header replaces one of the same name";
  EXPECT_EQ(req.Header("x-api-key"), "k");

  auto missing = http.GetJSON(Context::Background(), host_.URL() + "/missing", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "GET " + host_.URL() + "/missing returned 404 Not Found");
  auto garbage = http.GetJSON(Context::Background(), host_.URL() + "/garbage", out);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().What().starts_with("decode " + host_.URL() + "/garbage: "));

  ASSERT_TRUE(http.PostJSON(Context::Background(), host_.URL() + "/graphql", {{"q", "x"}}, out));
  EXPECT_EQ(out["echo"]["q"], "x");
  req = host_.Requests().back();
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  auto down = http.PostJSON(Context::Background(), host_.URL() + "/down", {}, out);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().What(), "POST " + host_.URL() + "/down returned 503 Service Unavailable");
}

TEST_F(SourcesHttpTest, RateLimitIsWaitedOutTwice) {
  const std::string bytes(70000, 'j');
  host_.RouteSequence("GET /file", {FakeResponse{429, "", {}}, FakeResponse{429, "", {}},
                                    FakeResponse{200, bytes, {}}});
  auto http = Make();
  ASSERT_TRUE(http.DownloadFile(Context::Background(), host_.URL() + "/file", Target()));
  EXPECT_EQ(kv::testing::ReadAll(Target()), bytes);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
  EXPECT_EQ(Folder(), std::vector<std::string>{"x.jar"});
  auto req = host_.Requests().back();
  EXPECT_EQ(req.Header("Accept"), "application/octet-stream,text/plain,*/*");
  EXPECT_EQ(req.Header("User-Agent"), "kestrovago/9.9");

  // A third 429 is the answer.
  waits_.clear();
  host_.ClearRequests();
  host_.Route("GET /busy", FakeResponse{429, "", {}});
  auto busy = http.DownloadFile(Context::Background(), host_.URL() + "/busy", Target("b.jar"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().What(), "download returned 429 Too Many Requests");
  EXPECT_EQ(host_.Count("/busy"), 3);
  EXPECT_EQ(waits_.size(), 2u);

  // The real wait ends with the caller's deadline instead of running its 2 s.
  Http real(client_, {.allow_loopback_http = true});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto cut = real.DownloadFile(ctx, host_.URL() + "/busy", Target("c.jar"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrDeadlineExceeded)) << cut.error().What();
}

TEST_F(SourcesHttpTest, FailedDownloadsLeaveNothing) {
  auto http = Make({.max_download_bytes = 4096});
  kv::testing::WriteAll((fs::create_directories(fs::path(Target()).parent_path()), Target()),
                        "old plugin");
  struct Case {
    std::string what;
    FakeResponse reply;
    std::string error;  // start of the error text
  };
  const std::vector<Case> cases = {
      {"not found", FakeResponse{404, "missing", {}}, "download returned 404 Not Found"},
      {"server error", FakeResponse{500, "", {}}, "download returned 500 Internal Server Error"},
      {"past the cap", FakeResponse{200, std::string(5000, 'x'), {}}, "GET "},
  };
  for (const auto& c : cases) {
    host_.Route("GET /f", c.reply);
    auto r = http.DownloadFile(Context::Background(), host_.URL() + "/f", Target());
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().What().starts_with(c.error)) << c.what << ": " << r.error().What();
    EXPECT_EQ(kv::testing::ReadAll(Target()), "old plugin") << c.what;
    EXPECT_EQ(Folder(), std::vector<std::string>{"x.jar"}) << c.what;
  }
  // A missing target gets no file at all.
  host_.Route("GET /gone", FakeResponse{404, "", {}});
  ASSERT_FALSE(http.DownloadFile(Context::Background(), host_.URL() + "/gone", Target("new.jar")));
  EXPECT_EQ(Folder(), std::vector<std::string>{"x.jar"});
}

TEST_F(SourcesHttpTest, PublishedHashIsChecked) {
  const std::string bytes = "the plugin";
  host_.Route("GET /p.jar", FakeResponse{200, bytes, {}});
  auto http = Make();
  const std::string url = host_.URL() + "/p.jar";
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  ASSERT_TRUE(
      http.DownloadFile(Context::Background(), url, Target(), {"sha512", upper(sha512Of(bytes))}));
  EXPECT_EQ(kv::testing::ReadAll(Target()), bytes);

  kv::testing::WriteAll(Target(), "old plugin");
  auto bad = http.DownloadFile(Context::Background(), url, Target(), {"sha512", sha512Of("x")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrHashMismatch)) << bad.error().What();
  EXPECT_EQ(bad.error().What(),
            "the file downloaded from " + url + " does not match its published sha512 hash");
  EXPECT_EQ(kv::testing::ReadAll(Target()), "old plugin");
  EXPECT_EQ(Folder(), std::vector<std::string>{"x.jar"});

  auto fresh = http.DownloadFile(Context::Background(), url, Target("y.jar"),
                                 {"sha1", "0000000000000000000000000000000000000000"});
  ASSERT_FALSE(fresh);
  EXPECT_FALSE(fs::exists(Target("y.jar")));
}

TEST_F(SourcesHttpTest, OnlyHttpsUnlessLoopbackIsAllowed) {
  host_.Route("GET /p.zip", FakeResponse{200, "zip", {}});
  allow_http_ = false;
  auto http = Make();
  for (const std::string& url : {host_.URL() + "/p.zip", std::string("ftp://127.0.0.1/p.zip"),
                                 std::string("file:///etc/hostname")}) {
    auto r = http.DownloadFile(Context::Background(), url, Target());
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(Is(r.error(), ErrAddressRefused)) << r.error().What();
  }
  EXPECT_TRUE(host_.Requests().empty());
  EXPECT_FALSE(fs::exists(Target()));
  allow_http_ = true;
  EXPECT_TRUE(Make().DownloadFile(Context::Background(), host_.URL() + "/p.zip", Target()));

  // A redirect is held to the same rule: plain http to another host is not followed; one to
  // an address the rule allows is, relative ones included.
  std::string elsewhere = host_.URL();
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  host_.ClearRequests();
  fs::remove(Target());
  host_.Route("GET /away", FakeResponse{302, "", {{"Location", elsewhere + "/p.zip"}}});
  auto away = Make().DownloadFile(Context::Background(), host_.URL() + "/away", Target());
  ASSERT_FALSE(away);
  EXPECT_TRUE(Is(away.error(), ErrAddressRefused)) << away.error().What();
  EXPECT_EQ(host_.Count("/p.zip"), 0);
  EXPECT_FALSE(fs::exists(Target()));
  struct Hop {
    std::string from, location;
  };
  for (const Hop& hop : std::vector<Hop>{{"/abs", host_.URL() + "/p.zip"},
                                         {"/root", "/p.zip"},
                                         {"/dir/rel", "../p.zip"},
                                         {"/chain", "/abs"}}) {
    host_.Route("GET " + hop.from, FakeResponse{301, "", {{"Location", hop.location}}});
  }
  for (std::string from : {"/abs", "/root", "/dir/rel", "/chain"}) {
    fs::remove(Target());
    ASSERT_TRUE(Make().DownloadFile(Context::Background(), host_.URL() + from, Target())) << from;
    EXPECT_EQ(kv::testing::ReadAll(Target()), "zip") << from;
  }
  host_.Route("GET /loop", FakeResponse{302, "", {{"Location", "/loop"}}});
  auto loop = Make().DownloadFile(Context::Background(), host_.URL() + "/loop", Target("l.jar"));
  ASSERT_FALSE(loop);
  EXPECT_LE(host_.Count("/loop"), 11);
  EXPECT_EQ(Folder(), std::vector<std::string>{"x.jar"}) << "no partial file is left";
}

TEST_F(SourcesHttpTest, SlowDownloadEndsAtTheRequestLimit) {
  host_.Route("GET /slow", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    // Data keeps coming, just too slowly to finish in time.
    for (int i = 0; i < 100 && !w.Ctx().Done(); ++i) {
      w.Write(std::string(100, 's'));
      w.Flush();
      w.Ctx().WaitFor(50ms);
    }
  });
  auto http = Make({.timeout = 400ms});
  auto r = http.DownloadFile(Context::Background(), host_.URL() + "/slow", Target());
  ASSERT_FALSE(r);
  EXPECT_EQ(net::FailureOf(r.error()), net::TransportFailure::kTimeout) << r.error().What();
  EXPECT_TRUE(Folder().empty());
}

TEST_F(SourcesHttpTest, TemporaryDownloadsHaveTheirOwnNames) {
  host_.Route("GET /a.zip", FakeResponse{200, "archive", {}});
  host_.Route("GET /gone.zip", FakeResponse{404, "", {}});
  // A temporary folder named beyond ASCII, as under a Windows user named so.
  const std::string tmp = config_.Root() + "/tmp José";
  const fs::path tmp_path = platform::PathFromUTF8(tmp);
  fs::create_directories(tmp_path);
  // The system's temporary folder: TMPDIR on POSIX systems, TMP on Windows.
  kv::testing::ScopedEnv tmpdir("TMPDIR", tmp);
  kv::testing::ScopedEnv tmp_win("TMP", tmp);
  auto http = Make();
  auto a = http.DownloadTemp(Context::Background(), host_.URL() + "/a.zip", "valheim", ".zip");
  auto b = http.DownloadTemp(Context::Background(), host_.URL() + "/a.zip", "valheim", ".zip");
  ASSERT_TRUE(a) << a.error().What();
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    EXPECT_EQ(platform::PathFromUTF8(p).parent_path(), tmp_path);
    const std::string name = platform::UTF8Of(platform::PathFromUTF8(p).filename());
    EXPECT_TRUE(name.starts_with("kv_valheim_") && name.ends_with(".zip")) << name;
    EXPECT_EQ(kv::testing::ReadAll(p), "archive");
    fs::remove(platform::PathFromUTF8(p));
  }
  auto gone =
      http.DownloadTemp(Context::Background(), host_.URL() + "/gone.zip", "bepinex", ".zip");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(fs::is_empty(tmp_path)) << "nothing left of a failed download";
}

}  // namespace
}  // namespace kv::sources
