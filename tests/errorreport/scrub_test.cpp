#include "errorreport/scrub.h"

#include <gtest/gtest.h>

namespace kv::errorreport {
namespace {

TEST(ScrubTest, RemovesSecretsAndKeepsTheirNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Authorization: Bearer abcdefgh12345678\nAccept: */*",
       "Authorization: [redacted]\nAccept: */*"},
      {"authorization=Basic dXNlcjpwYXNz rest", "authorization=[redacted] rest"},
      {"sent bearer abcdefgh.ijk to the node", "sent Bearer [redacted] to the node"},
      {"bearer short", "bearer short"},  // fewer than 8 characters: no token
      {"login failed: password=hunter2&user=bob", "login failed: password=[redacted]&user=bob"},
      {R"(body={"token": "abc def", "name": "x"})", R"(body={"token": [redacted], "name": "x"})"},
      {"api-key: 1234, next", "api-key: [redacted], next"},
      {"CLIENT_SECRET='s3 cr3t'", "CLIENT_SECRET=[redacted]"},
      {"refreshtoken=abc;other=1", "refreshtoken=[redacted];other=1"},
      {"tokens=5 passwords=6", "tokens=5 passwords=6"},  // no whole key name
      {"fetch https://bob:pa55@cdn.example.com/x failed",
       "fetch https://[redacted]@cdn.example.com/x failed"},
      {"HTTP://alice@host/p", "HTTP://[redacted]@host/p"},
      {"link fwt_AbCdEf12-3.4_5 expired", "link [redacted] expired"},
      {"link FWT_AbCdEf12345 stays", "link FWT_AbCdEf12345 stays"},  // the prefix is exact
      {"fwt_short", "fwt_short"},
      {"nothing to hide", "nothing to hide"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
}

TEST(ScrubTest, SensitiveKeys) {
  for (const char* yes : {"Authorization", "Set-Cookie", "control_token", "X-Api_Key", "APIKEY",
                          "db_password", "passwd", "client_secret", "credentials"}) {
    EXPECT_TRUE(IsSensitiveKey(yes)) << yes;
  }
  for (const char* no : {"api-key", "device_id", "email", "mode", "tok"}) {
    EXPECT_FALSE(IsSensitiveKey(no)) << no;
  }
}

TEST(ScrubTest, BeforeSendScrubsEveryTextOfTheEvent) {
  Event e;
  e.server_name = "my-laptop";
  e.message = "Authorization: Bearer abcdefghijkl";
  e.exceptions.push_back({.type = "std::runtime_error", .value = "password=hunter2"});
  e.contexts["runtime"] = {{"token", "raw"}, {"url", "https://u:p@h/x"}, {"cores", 8}};
  e.tags = {{"api-key", "secret=abc"}, {"session_token", "xyz"}, {"mode", "diag"}};
  e.request = RequestInfo{.url = "https://u:p@h/cb?code=1",
                          .method = "GET",
                          .query_string = "token=abc&x=1",
                          .cookies = "sid=1",
                          .headers = {{"Cookie", "sid=1"}, {"Referer", "https://a:b@r/"}}};
  BeforeSend(e, "");

  EXPECT_EQ(e.server_name, "");  // the PC's name never leaves
  EXPECT_EQ(e.message, "Authorization: [redacted]");
  EXPECT_EQ(e.exceptions[0].value, "password=[redacted]");
  EXPECT_EQ(e.contexts["runtime"]["token"], "[redacted]");
  EXPECT_EQ(e.contexts["runtime"]["url"], "https://[redacted]@h/x");
  EXPECT_EQ(e.contexts["runtime"]["cores"], 8);
  EXPECT_EQ(e.tags["api-key"], "secret=[redacted]");  // not a sensitive name: only scrubbed
  EXPECT_EQ(e.tags["session_token"], "[redacted]");
  EXPECT_EQ(e.tags["mode"], "diag");
  EXPECT_EQ(e.request->url, "https://[redacted]@h/cb?code=1");
  EXPECT_EQ(e.request->query_string, "token=[redacted]&x=1");
  EXPECT_EQ(e.request->cookies, "[redacted]");
  EXPECT_EQ(e.request->headers["Cookie"], "[redacted]");
  EXPECT_EQ(e.request->headers["Referer"], "https://[redacted]@r/");

  Event named;
  BeforeSend(named, "build-box");
  EXPECT_EQ(named.server_name, "build-box");
}

TEST(ScrubTest, BeforeBreadcrumbScrubsMessageAndData) {
  Breadcrumb b;
  b.message = "login with password=hunter2 failed";
  b.data = {{"Authorization", "Bearer x"}, {"note", R"({"secret":"s"})"}, {"count", 3}};
  BeforeBreadcrumb(b);
  EXPECT_EQ(b.message, "login with password=[redacted] failed");
  EXPECT_EQ(b.data["Authorization"], "[redacted]");
  EXPECT_EQ(b.data["note"], R"({"secret":[redacted]})");
  EXPECT_EQ(b.data["count"], 3);
}

}  // namespace
}  // namespace kv::errorreport
