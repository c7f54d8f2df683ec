#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/url.h"
#include "sources/values.h"

namespace kv::sources {
namespace {

using base::Json;

TEST(SourcesURLTest, SegmentsForms) {
  EXPECT_EQ(EscapePathSegment("1.21.4-pre1_x~"), "1.21.4-pre1_x~");
  EXPECT_EQ(EscapePathSegment("../../admin?x=1#y"), "..%2F..%2Fadmin%3Fx%3D1%23y");
  EXPECT_EQ(EscapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(EscapePathSegment("."), "%2E");
  EXPECT_EQ(FormEncode({{"q", "police #redm-releases"}, {"page", "1"}}),
            "page=1&q=police+%23redm-releases");
  EXPECT_EQ(FormEncode({{"games[]", "rust"}}), "games%5B%5D=rust");
  EXPECT_EQ(TrimSlash("https://a.b//"), "https://a.b");
  EXPECT_EQ(HostOf("https://forum.cfx.re/t/x"), "forum.cfx.re");
  EXPECT_EQ(HostOf("http://127.0.0.1:8080"), "127.0.0.1");
  EXPECT_EQ(HostOf("http://[::1]:80/x"), "[::1]");
  EXPECT_EQ(HostOf("no scheme"), "");
}

TEST(SourcesURLTest, WhichDownloadsAreFetched) {
  struct Case {
    std::string url;
    bool loopback_http;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://cdn.modrinth.com/data/x.jar", false, true},
      {"HTTPS://github.com/a/b.zip", false, true},
      {"http://cdn.example/x.jar", false, false},
      {"http://cdn.example/x.jar", true, false},
      {"http://127.0.0.1:8080/x.zip", false, false},
      {"http://127.0.0.1:8080/x.zip", true, true},
      {"http://127.0.0.1/x.zip", true, true},
      {"http://[::1]:9/x.zip", true, true},
      {"http://127.0.0.1.evil.example/x.zip", true, false},
      {"http://127.0.0.1@evil.example/x.zip", true, false},
      {"http://127.0.0.1:/x.zip", true, false},
      {"http://127.0.0.1:123456/x.zip", true, false},
      {"ftp://127.0.0.1/x.zip", true, false},
      {"file:///etc/passwd", true, false},
      {"javascript:alert(1)", true, false},
      {"https:///nohost", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadAllowed(c.url, c.loopback_http), c.allowed) << c.url;
  }
}

TEST(SourcesURLTest, RedirectLocations) {
  struct Case {
    std::string base, location, want;
  };
  const std::vector<Case> cases = {
      {"https://a.test/x/y.zip", "https://b.test/z.zip", "https://b.test/z.zip"},
      {"https://a.test/x/y.zip", "HTTP://b.test/z", "HTTP://b.test/z"},
      {"https://a.test/x/y.zip", "//b.test/z.zip", "https://b.test/z.zip"},
      {"https://a.test:8443/x/y.zip?q=1", "/z.zip", "https://a.test:8443/z.zip"},
      {"https://a.test/x/y.zip?q=1", "z.zip", "https://a.test/x/z.zip"},
      {"https://a.test", "z.zip", "https://a.test/z.zip"},
      {"https://a.test/x/y.zip", "?v=2", "https://a.test/x/y.zip?v=2"},
      {"https://a.test/x/y.zip", "a/b:c", "https://a.test/x/a/b:c"},
      {"https://a.test/x/y.zip", "file:///etc/passwd", "file:///etc/passwd"},
      {"not absolute", "/z", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveURL(c.base, c.location), c.want) << c.base << " + " << c.location;
  }
}

TEST(SourcesValuesTest, LooseNumbersAndTexts) {
  struct Case {
    Json value;
    std::int64_t want;
  };
  const std::vector<Case> ints = {
      {12.9, 12},
      {-12.9, -12},
      {"345", 345},
      {"1.5k", 0},
      {"+7", 7},
      {" 12", 0},
      {nullptr, 0},
      {true, 0},
      {Json::object(), 0},
      {Json::array(), 0},
      {1e30, 0},
      {9223372036854775807LL, 9223372036854775807LL},
      {18446744073709551615ULL, 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : ints) EXPECT_EQ(valInt(c.value), c.want) << c.value.dump();
  EXPECT_EQ(valInt(nullptr), 0);
  EXPECT_EQ(valString(Json("text")), "text");
  EXPECT_EQ(valString(Json(12)), "");
  EXPECT_EQ(valString(Json(nullptr)), "");
  EXPECT_EQ(Text({{"a", "b"}}, "a"), "b");
  EXPECT_EQ(Text(Json::array(), "a"), "");
  EXPECT_EQ(Int({{"n", "120"}}, "n"), 120);
  EXPECT_EQ(coalesce({"  ", "", " x "}), " x ");
  EXPECT_EQ(coalesce({"", "\t"}), "");
}

}  // namespace
}  // namespace kv::sources
