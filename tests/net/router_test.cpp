#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_server.h"

namespace kv::net {
namespace {

// Collects what a handler answers, without a connection.
class RecordingWriter : public ResponseWriter {
 public:
  const Context& Ctx() const override { return ctx_; }
  void SetHeader(std::string_view name, std::string_view value) override {
    headers.erase(std::string(name));
    headers.emplace(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    headers.emplace(name, value);
  }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
    return true;
  }
  bool Flush() override { return true; }
  bool HeaderWritten() const override { return status != 0; }
  Result<std::shared_ptr<WebSocket>> UpgradeWebSocket() override { return Fail("no websocket"); }

  int status = 0;
  Headers headers;
  std::string body;

 private:
  Context ctx_ = Context::Background();
};

// Each route answers with its own pattern, so a test sees which one won.
Router routerFor(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns) {
    EXPECT_TRUE(r.Handle(p, [p](Request&, ResponseWriter& w) { w.Reply(200, p); }).has_value())
        << p;
  }
  return r;
}

RecordingWriter serve(const Router& r, std::string method, std::string path,
                      Request* out = nullptr) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  RecordingWriter w;
  r.Match(req)(req, w);
  if (out != nullptr) *out = req;
  return w;
}

TEST(RouterTest, MostSpecificPatternWins) {
  const std::vector<std::string> patterns = {
      "/",
      "/api/",
      "GET /api/server/{id}",
      "/api/server/{id}",
      "GET /api/server/new",
      "GET /api/server/{id}/files",
      "GET /api/server/{id}/files/{path...}",
      "POST /api/server/{id}/{action}",
      "/api/server/{id}/console",
      "GET /api/{kind}/list",
      "GET /static/{file...}",
      "HEAD /static/probe",
  };
  struct Case {
    std::string method, path, want;
  };
  const std::vector<Case> cases = {
      {"GET", "/", "/"},
      {"GET", "/index.html", "/"},
      {"GET", "/api/unknown/deeper", "/api/"},
      {"GET", "/api/server/abc", "GET /api/server/{id}"},
      // The any-method pattern of the same path serves the other methods.
      {"DELETE", "/api/server/abc", "/api/server/{id}"},
      {"GET", "/api/server/new", "GET /api/server/new"},
      {"POST", "/api/server/new", "/api/server/{id}"},
      {"GET", "/api/server/abc/files", "GET /api/server/{id}/files"},
      {"GET", "/api/server/abc/files/", "GET /api/server/{id}/files/{path...}"},
      {"GET", "/api/server/abc/files/a/b.txt", "GET /api/server/{id}/files/{path...}"},
      // A literal segment beats a wildcard even when the wildcard pattern names the method.
      {"POST", "/api/server/abc/console", "/api/server/{id}/console"},
      {"POST", "/api/server/abc/start", "POST /api/server/{id}/{action}"},
      // Compared from the left: "server" (literal) decides before "list" does.
      {"GET", "/api/server/list", "GET /api/server/{id}"},
      {"GET", "/api/players/list", "GET /api/{kind}/list"},
      {"HEAD", "/api/server/abc", "GET /api/server/{id}"},
      {"HEAD", "/static/probe", "HEAD /static/probe"},
      {"HEAD", "/static/app.js", "GET /static/{file...}"},
      // {name} never matches an empty segment, so the prefix pattern takes it.
      {"GET", "/api/server//files", "/api/"},
  };
  Router r = routerFor(patterns);
  for (const auto& c : cases) {
    auto w = serve(r, c.method, c.path);
    EXPECT_EQ(w.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.path;
  }
}

TEST(RouterTest, WildcardsFillParams) {
  struct Case {
    std::string pattern, path;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"/api/server/{id}/files", "/api/server/s-1/files", {{"id", "s-1"}}},
      {"/dl/{id}/{rest...}", "/dl/7/a/b/c.zip", {{"id", "7"}, {"rest", "a/b/c.zip"}}},
      {"/dl/{id}/{rest...}", "/dl/7/", {{"id", "7"}, {"rest", ""}}},
      {"/files/{path...}", "/files/with space/x", {{"path", "with space/x"}}},
      {"/static/", "/static/a/b", {}},
  };
  for (const auto& c : cases) {
    Router r = routerFor({c.pattern});
    Request req;
    auto w = serve(r, "GET", c.path, &req);
    EXPECT_EQ(w.body, c.pattern) << c.path;
    EXPECT_EQ(req.pattern, c.pattern);
    EXPECT_EQ(req.params, c.want) << c.path;
    for (const auto& [name, value] : c.want) EXPECT_EQ(req.Param(name), value);
  }
}

TEST(RouterTest, PathsOutsideEveryPatternAreNotFound) {
  Router r = routerFor({"/a/{x}", "/files/{path...}", "/exact", "/dir/"});
  for (std::string path : {"/a", "/a/b/c", "/files", "/exact/", "/exactly", "/dir", "/other"}) {
    Request req;
    auto w = serve(r, "GET", path, &req);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_TRUE(req.pattern.empty());
  }
}

TEST(RouterTest, WrongMethodIs405WithAllow) {
  Router r = routerFor({"GET /item/{id}", "DELETE /item/{id}", "POST /item/new", "GET /other"});
  auto w = serve(r, "PUT", "/item/5");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.find("allow")->second, "DELETE, GET, HEAD");

  w = serve(r, "PUT", "/item/new");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.find("Allow")->second, "DELETE, GET, HEAD, POST");

  EXPECT_EQ(serve(r, "PUT", "/nothing").status, 404);
}

TEST(RouterTest, CustomNotFound) {
  Router r = routerFor({"GET /x"});
  r.SetNotFound([](Request&, ResponseWriter& w) { w.Reply(404, "custom"); });
  EXPECT_EQ(serve(r, "GET", "/y").body, "custom");
  // A method mismatch stays a 405.
  EXPECT_EQ(serve(r, "POST", "/x").status, 405);
}

TEST(RouterTest, SamePatternAgainReplacesOnlyThatRouter) {
  Router r = routerFor({"GET /v/{a}"});
  Router copy = r;
  ASSERT_TRUE(r.Handle("GET /v/{b}", [](Request&, ResponseWriter& w) { w.Reply(200, "new"); }));
  EXPECT_EQ(serve(r, "GET", "/v/1").body, "new");
  EXPECT_EQ(serve(copy, "GET", "/v/1").body, "GET /v/{a}");
}

TEST(RouterTest, RejectsMalformedPatterns) {
  Router r;
  auto h = [](Request&, ResponseWriter&) {};
  for (std::string p : {"", "api/x", "GET", "G@T /x", "/a/{rest...}/b", "/a/{x}{y}", "/a/x{y}",
                        "/a/{}", "/a/{1x}", "/a/{x}/{x}", "/a//b", "/a/{x"}) {
    auto st = r.Handle(p, h);
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_NE(st.error().What().find("pattern"), std::string::npos);
  }
  EXPECT_FALSE(r.Handle("/ok", nullptr).has_value());
  EXPECT_EQ(serve(r, "GET", "/ok").status, 404);
}

TEST(RequestTest, QueryValuesAreDecoded) {
  Request req;
  req.raw_query = "a=1&name=J%C3%BCrgen+M&empty=&flag&a=2&sp%61ce=x%20y&bad=%zz&&";
  struct Case {
    std::string key, want;
  };
  for (const auto& [key, want] : std::vector<Case>{{"a", "1"},
                                                   {"name", "J\xC3\xBCrgen M"},
                                                   {"empty", ""},
                                                   {"flag", ""},
                                                   {"space", "x y"},
                                                   {"bad", "%zz"},
                                                   {"missing", ""}}) {
    EXPECT_EQ(req.Query(key), want) << key;
  }
}

TEST(RequestTest, HeadersIgnoreCase) {
  Request req;
  req.headers.emplace("Content-Type", "text/plain");
  req.headers.emplace("X-Multi", "one");
  req.headers.emplace("x-multi", "two");
  EXPECT_EQ(req.Header("content-type"), "text/plain");
  EXPECT_EQ(req.Header("X-MULTI"), "one");
  EXPECT_EQ(req.headers.count("x-multi"), 2u);
  EXPECT_EQ(req.Header("absent"), "");
}

TEST(RequestTest, RemoteIPDropsThePort) {
  struct Case {
    std::string addr, want;
  };
  for (const auto& [addr, want] : std::vector<Case>{{"127.0.0.1:54321", "127.0.0.1"},
                                                    {"[::1]:8080", "::1"},
                                                    {"[fe80::1%eth0]:1", "fe80::1%eth0"},
                                                    {"::1", "::1"},
                                                    {"", ""}}) {
    Request req;
    req.remote_addr = addr;
    EXPECT_EQ(req.RemoteIP(), want) << addr;
  }
}

}  // namespace
}  // namespace kv::net
