#include "install/detail/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "install_fixture.h"
#include "net/download.h"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class FetchTest : public testing::InstallTest {
 protected:
  std::string URL(const std::string& path) const { return server_.URL() + path; }

  kv::testing::FakeHttpServer server_;
  Installer installer_;
};

TEST_F(FetchTest, GetJSONDecodesTheFirstValueWithTheInstallersUserAgent) {
  server_.Route("GET /meta", FakeResponse{200, "{\"a\": [1, 2]} and then junk", {}});
  base::Json j;
  ASSERT_TRUE(detail::getJSON(installer_, Context::Background(), URL("/meta"), j).has_value());
  EXPECT_EQ(j, base::Json::parse(R"({"a": [1, 2]})"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kestrovago/2.0.0.0");
}

TEST_F(FetchTest, MetadataStatusAndDecodeErrors) {
  base::Json j;
  auto st = detail::getJSON(installer_, Context::Background(), URL("/missing"), j);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "GET " + URL("/missing") + " returned 404 Not Found");

  server_.Route("GET /down", FakeResponse{503, "busy", {}});
  auto text = detail::getText(installer_, Context::Background(), URL("/down"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().What(), "GET " + URL("/down") + " returned 503 Service Unavailable");

  server_.Route("GET /bad", FakeResponse{200, "{not json", {}});
  EXPECT_FALSE(detail::getJSON(installer_, Context::Background(), URL("/bad"), j).has_value());
}

TEST_F(FetchTest, GetTextFollowsRedirectsAndCapsTheBody) {
  server_.Route("GET /old", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Location", "/new");
    w.WriteHeader(302);
  });
  server_.Route("GET /new", FakeResponse{200, "moved here", {}});
  auto text = detail::getText(installer_, Context::Background(), URL("/old"));
  ASSERT_TRUE(text.has_value()) << text.error().What();
  EXPECT_EQ(*text, "moved here");

  server_.Route("GET /exact", FakeResponse{200, std::string(net::kMaxMetadataBytes, 'a'), {}});
  text = detail::getText(installer_, Context::Background(), URL("/exact"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), net::kMaxMetadataBytes);

  server_.Route("GET /huge", FakeResponse{200, std::string(net::kMaxMetadataBytes + 1, 'a'), {}});
  text = detail::getText(installer_, Context::Background(), URL("/huge"));
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(Is(text.error(), net::ErrBodyTooLarge));
}

TEST_F(FetchTest, DownloadMapsProgressBetweenTheCallersFractions) {
  const std::string body = kv::testing::FakeDownloadHost::JarBytes("jar", 2 * 1024 * 1024 + 7);
  server_.Route("GET /file.jar", FakeResponse{200, body, {}});
  std::string dest = Dir("new/deeper/file.jar");
  testing::ProgressLog log;
  ASSERT_TRUE(detail::downloadFile(installer_, Context::Background(), URL("/file.jar"), dest,
                                   log.Fn(), 0.2, 0.75)
                  .has_value());
  EXPECT_EQ(ReadAll(dest), body);
  EXPECT_FALSE(Exists(dest + ".tmp"));
  ASSERT_GE(log.entries.size(), 3u);
  double last = 0;
  for (const auto& [f, m] : log.entries) {
    EXPECT_GE(f, 0.2);
    EXPECT_LE(f, 0.75);
    EXPECT_GE(f, last);
    last = f;
    EXPECT_TRUE(m == "Downloading... 0MB" || m == "Downloading... 1MB" || m == "Downloading... 2MB")
        << m;
  }
  EXPECT_DOUBLE_EQ(log.entries.back().first, 0.75);
  EXPECT_EQ(log.entries.back().second, "Downloading... 2MB");
  EXPECT_EQ(log.entries.front().second, "Downloading... 0MB");
  EXPECT_EQ(server_.Requests().at(0).Header("User-Agent"), "kestrovago/2.0.0.0");
}

TEST_F(FetchTest, DownloadWithoutALengthReportsNothing) {
  server_.Route("GET /stream", [](net::Request&, net::ResponseWriter& w) {
    w.WriteHeader(200);
    for (int i = 0; i < 4; ++i) {
      w.Write(std::string(50'000, static_cast<char>('a' + i)));
      w.Flush();
    }
  });
  std::string dest = Dir("stream.bin");
  testing::ProgressLog log;
  ASSERT_TRUE(
      detail::downloadFile(installer_, Context::Background(), URL("/stream"), dest, log.Fn(), 0, 1)
          .has_value());
  EXPECT_EQ(fs::file_size(dest), 200'000u);
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(FetchTest, DownloadStatusErrorWritesNothing) {
  std::string dest = Dir("x.jar");
  auto st =
      detail::downloadFile(installer_, Context::Background(), URL("/nothing"), dest, {}, 0, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "download returned 404 Not Found");
  EXPECT_FALSE(Exists(dest));
  EXPECT_FALSE(Exists(dest + ".tmp"));
}

TEST_F(FetchTest, DownloadCutOffKeepsTheTargetAndLeavesNoTemporaryFile) {
  server_.Route("GET /cut", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    w.Write(std::string(1000, 'c'));
    w.Flush();
  });
  std::string dest = Dir("cut.jar");
  WriteAll(dest, "previous");
  auto st = detail::downloadFile(installer_, Context::Background(), URL("/cut"), dest, {}, 0, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(ReadAll(dest), "previous");
  EXPECT_FALSE(Exists(dest + ".tmp"));
}

TEST_F(FetchTest, StalledDownloadEndsWithAnErrorNamingTheAddress) {
  Installer quick(Settings{.download_idle_timeout = 300ms});
  server_.Route("GET /stall", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    w.Write(std::string(10, 's'));
    w.Flush();
    w.Ctx().WaitFor(20s);
  });
  auto started = std::chrono::steady_clock::now();
  auto st =
      detail::downloadFile(quick, Context::Background(), URL("/stall"), Dir("stall.jar"), {}, 0, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "download from " + URL("/stall") + " stalled: no data for 0.3s");
  EXPECT_TRUE(Is(st.error(), net::ErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(FetchTest, SteadyTrickleIsNotAStall) {
  Installer quick(Settings{.download_idle_timeout = 400ms});
  server_.Route("GET /trickle", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Length", "6");
    w.WriteHeader(200);
    for (int i = 0; i < 6; ++i) {
      w.Write("t");
      w.Flush();
      if (w.Ctx().WaitFor(150ms)) return;
    }
  });
  std::string dest = Dir("trickle.txt");
  auto st = detail::downloadFile(quick, Context::Background(), URL("/trickle"), dest, {}, 0, 1);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(ReadAll(dest), "tttttt");
}

TEST_F(FetchTest, CancelledDownloadSaysSo) {
  server_.Route("GET /slow", [](net::Request&, net::ResponseWriter& w) {
    w.SetHeader("Content-Length", "100000");
    w.WriteHeader(200);
    w.Write("x");
    w.Flush();
    w.Ctx().WaitFor(20s);
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto st = detail::downloadFile(installer_, ctx, URL("/slow"), Dir("slow.jar"), {}, 0, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(st.error().What().find("stalled"), std::string::npos);
}

TEST(EscapeTest, VersionsStayOneSegment) {
  EXPECT_EQ(detail::escapePathSegment("1.21.4"), "1.21.4");
  EXPECT_EQ(detail::escapePathSegment("1.21.4-pre1_x~"), "1.21.4-pre1_x~");
  EXPECT_EQ(detail::escapePathSegment("../../admin?x=1#y"), "..%2F..%2Fadmin%3Fx%3D1%23y");
  EXPECT_EQ(detail::escapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(detail::escapePathSegment("a b+c"), "a%20b%2Bc");
  EXPECT_EQ(detail::escapePathSegment("é"), "%C3%A9");
}

TEST(StatusLineTest, FallsBackToTheStandardReason) {
  EXPECT_EQ(net::StatusLine(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(net::StatusLine(404, ""), "404 Not Found");
  EXPECT_EQ(net::StatusLine(418, "I'm a teapot"), "418 I'm a teapot");
  EXPECT_EQ(net::StatusLine(599, ""), "599");
}

}  // namespace
}  // namespace kv::install
