#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "local/cover.h"
#include "local/crash.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;

std::string Png(char fill = 'p') {
  std::string d("\x89PNG\r\n\x1a\n", 8);
  d += std::string("\0\0\0\x0d", 4) + "IHDR" +
       std::string("\0\0\0\x10\0\0\0\x08\x08\x06\0\0\0", 13) + std::string(4, '\0');
  return d + std::string(100, fill);
}

class MediaTest : public PanelTest {
 protected:
  // A browser's form upload of one file.
  Reply Upload(Browser& b, int id, const std::string& filename, const std::string& data,
               const std::string& field = "file") {
    std::string body = "--kvform\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
                       "\r\n--kvform--\r\n";
    return b.Call("POST", "/api/server/" + std::to_string(id) + "/cover", body,
                  {{"Content-Type", "multipart/form-data; boundary=kvform"}});
  }
  std::string CoverField(Browser& b, int id) {
    return b.Get("/api/server/" + std::to_string(id)).Json()["cover"].get<std::string>();
  }
};

TEST_F(MediaTest, TheOwnerSetsReplacesAndRemovesACoverThatEveryoneWithAccessSees) {
  Browser owner = Owner();
  Browser fr = Friend();
  auto none = owner.Get("/api/server/11/cover");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  EXPECT_EQ(none.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(CoverField(owner, 11), "");

  auto r = Upload(owner, 11, "holiday.final.PNG", Png());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true}}));
  EXPECT_EQ(NormalPath(local::CoverPath(11)), NormalPath(local::CoverDir() + "/11.png"));
  std::string first = CoverField(owner, 11);
  EXPECT_TRUE(first.starts_with("/api/server/11/cover?v=")) << first;

  auto got = fr.Get(first);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, Png());
  EXPECT_EQ(got.Header("Content-Type"), "image/png");
  EXPECT_EQ(got.Header("Cache-Control"), "no-cache");
  auto part = fr.Call("GET", "/api/server/11/cover", "", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  auto again = fr.Call("GET", "/api/server/11/cover", "",
                       {{"If-Modified-Since", got.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  // Shared users see it but may not change it.
  EXPECT_EQ(Upload(fr, 11, "x.png", Png('f')).Error(), "Owner only.");
  EXPECT_EQ(fr.Post("/api/server/11/cover/remove").Error(), "Owner only.");
  EXPECT_EQ(owner.Get("/api/server/11/cover").body, Png());

  // A new picture changes the address, so browsers fetch it anew.
  fs::last_write_time(local::CoverPath(11),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_EQ(Upload(owner, 11, "other.png", Png('q')).status, 200);
  EXPECT_NE(CoverField(owner, 11), first);
  EXPECT_EQ(owner.Get("/api/server/11/cover").body, Png('q'));

  ASSERT_EQ(owner.Post("/api/server/11/cover/remove").status, 200);
  EXPECT_EQ(CoverField(owner, 11), "");
  EXPECT_EQ(owner.Get("/api/server/11/cover").status, 404);
  // Somebody else's server stays out of reach.
  EXPECT_EQ(owner.Get("/api/server/99/cover").status, 404);
}

TEST_F(MediaTest, RefusedUploadsKeepTheOldCover) {
  Browser owner = Owner();
  ASSERT_EQ(Upload(owner, 11, "a.png", Png()).status, 200);
  struct Case {
    std::string label;
    std::function<Reply()> send;
    std::string error;
  } cases[] = {
      {"no extension", [&] { return Upload(owner, 11, "picture", Png('x')); },
       "pick a PNG, JPG, WEBP, BMP or GIF"},
      {"dot in a folder name", [&] { return Upload(owner, 11, "my.pics\\picture", Png('x')); },
       "pick a PNG, JPG, WEBP, BMP or GIF"},
      {"text named png", [&] { return Upload(owner, 11, "a.png", "hello there"); },
       "that file is not an image the panel can read"},
      {"other field", [&] { return Upload(owner, 11, "a.png", Png('x'), "image"); },
       "No image was sent."},
      {"json body", [&] { return owner.Post("/api/server/11/cover", R"({"file":"x"})"); },
       "Send the image as a form upload."},
      {"cut form",
       [&] {
         return owner.Call("POST", "/api/server/11/cover", "--kvform\r\nbroken",
                           {{"Content-Type", "multipart/form-data; boundary=kvform"}});
       },
       "Send the image as a form upload."},
      {"over the cap",
       [&] { return Upload(owner, 11, "big.png", Png() + std::string((12 << 20) + 2048, 'x')); },
       "Send the image as a form upload."},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    EXPECT_EQ(r.status, 400) << c.label << ": " << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.label;
    EXPECT_EQ(owner.Get("/api/server/11/cover").body, Png()) << c.label;
  }
  // The largest picture that fits fits with its form.
  std::string big = Png();
  big.resize(local::kMaxCoverBytes, 'x');
  EXPECT_EQ(Upload(owner, 11, "big.png", big).status, 200);
}

TEST_F(MediaTest, CrashReportsAreListedAndReadByTheOwner) {
  Browser owner = Owner();
  auto r = owner.Get("/api/server/11/crashes");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (base::Json{{"reports", base::Json::array()}}));

  auto path = local::writeCrashReportWithTail(Folder(11), 11, "minecraft_bedrock", 3, {"boom"});
  ASSERT_TRUE(path);
  std::string name = fs::path(*path).filename().string();
  r = owner.Get("/api/server/11/crashes");
  ASSERT_EQ(r.status, 200);
  auto reports = r.Json()["reports"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["file"], name);
  EXPECT_EQ(reports[0]["size"], fs::file_size(*path));
  EXPECT_TRUE(reports[0]["createdAt"].is_string());

  r = owner.Get("/api/server/11/crashes?file=" + name);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.Json()["text"].get<std::string>().find("boom"), std::string::npos);

  for (std::string bad : {"..%2F..%2Fsecret.txt", "crashlog-missing.txt"}) {
    r = owner.Get("/api/server/11/crashes?file=" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.Error(), "Crash report unavailable or exceeds the 2 MB preview limit.") << bad;
  }
  r = Friend().Get("/api/server/11/crashes");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "Owner only.");
}

// An account audit record as the service sends it.
base::Json AuditRecord(std::int64_t id, std::optional<std::int64_t> server, std::string action) {
  base::Json r = {{"id", id},
                  {"server_name", "Alpha"},
                  {"actor_email", "owner@example.com"},
                  {"action", std::move(action)},
                  {"meta", {{"n", id}}},
                  {"ip", "203.0.113.9"},
                  {"created_at", "2026-12-01T10:00:00Z"}};
  r["server_id"] = server ? base::Json(*server) : base::Json(nullptr);
  return r;
}

// The audit query the account was last asked, or "" when it was not asked.
std::string LastAuditQuery(const kv::testing::FakeAccountAPI& api) {
  std::string query;
  for (const auto& req : api.Requests()) {
    if (req.path == "/api/v1/audit") query = req.raw_query.empty() ? "-" : req.raw_query;
  }
  return query;
}

TEST_F(MediaTest, TheActivityLogIsPagedFromTheAccount) {
  base::Json audit = base::Json::array();
  for (int i = 120; i >= 1; --i) audit.push_back(AuditRecord(i, i % 2 ? 11 : 12, "edit"));
  api_.UpdateAccount(kOwner, [&](auto& a) { a.audit = audit; });
  Browser owner = Owner();

  auto r = owner.Get("/api/server/11/logs?page=2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LastAuditQuery(api_), "limit=50&page=2&server_id=11");
  auto j = r.Json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["page"], 2);
  EXPECT_EQ(j["total"], 60);
  EXPECT_EQ(j["preview"], false);
  ASSERT_EQ(j["logs"].size(), 10u);
  // Record 19 is the 51st of server 11, newest first; the server's name is not passed on.
  EXPECT_EQ(j["logs"][0], (base::Json{{"id", 19},
                                      {"serverId", 11},
                                      {"action", "edit"},
                                      {"actor", "owner@example.com"},
                                      {"ip", "203.0.113.9"},
                                      {"createdAt", "2026-12-01T10:00:00Z"},
                                      {"meta", {{"n", 19}}}}));

  // Pages below one and pages that are not numbers ask for the first page.
  struct Case {
    std::string query;
    int page;
  } cases[] = {{"", 1},
               {"?page=-4", 1},
               {"?page=abc", 1},
               {"?page=3x", 1},
               {"?page=0", 1},
               {"?page=1", 1},
               {"?page=99999999999999999999", 1},
               {"?preview=true&page=2", 2}};
  for (const auto& c : cases) {
    r = owner.Get("/api/server/11/logs" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.Json()["page"], c.page) << c.query;
    EXPECT_EQ(r.Json()["preview"], false) << c.query;
    EXPECT_EQ(LastAuditQuery(api_), fmt::format("limit=50&page={}&server_id=11", c.page))
        << c.query;
    EXPECT_EQ(r.Json()["logs"].size(), c.page == 1 ? 50u : 10u) << c.query;
  }

  // Past the last page: an empty list with the account's total.
  r = owner.Get("/api/server/11/logs?page=9");
  EXPECT_EQ(r.Json()["logs"], base::Json::array());
  EXPECT_EQ(r.Json()["total"], 60);
}

TEST_F(MediaTest, TheActivityPreviewKeepsThreeEntriesOfThisServer) {
  base::Json logs = base::Json::array({AuditRecord(0, 11, "zero id"), AuditRecord(9, 12, "other"),
                                       AuditRecord(8, std::nullopt, "no server")});
  for (int i = 7; i >= 3; --i) logs.push_back(AuditRecord(i, 11, "edit"));
  // The account's own preview may hold more than the panel shows, and records of other servers.
  api_.FailNext("GET /api/v1/audit", 1, 200,
                base::DumpJson(base::Json{{"logs", logs}, {"total", 8}, {"page", 1}}));
  Browser owner = Owner();
  auto r = owner.Get("/api/server/11/logs?preview=1&page=4");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LastAuditQuery(api_), "preview=1&server_id=11");
  auto j = r.Json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["preview"], true);
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["total"], 3);
  ASSERT_EQ(j["logs"].size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(j["logs"][k]["id"], 7 - k);

  // The stand-in's own preview of a server without records.
  r = owner.Get("/api/server/11/logs?preview=1");
  EXPECT_EQ(r.Json(), (base::Json{{"ok", true},
                                  {"page", 1},
                                  {"total", 0},
                                  {"logs", base::Json::array()},
                                  {"preview", true}}));
}

TEST_F(MediaTest, ActivityFailuresAnswerInTheBodyAndOnlyTheOwnerReadsIt) {
  Browser owner = Owner();
  struct Case {
    int status;
    std::string body;
    std::string query;
    std::string error;
    int page;
  } cases[] = {
      {500, R"({"error":"Audit log is resting."})", "?page=3", "Audit log is resting.", 3},
      {503, "", "?preview=1", "Could not load the activity for this server.", 1},
      {200, "not json", "", "Could not load the activity for this server.", 1},
      {404, R"({"message":"gone"})", "", "Could not load the activity for this server.", 1},
  };
  for (const auto& c : cases) {
    api_.FailNext("GET /api/v1/audit", 1, c.status, c.body);
    auto r = owner.Get("/api/server/11/logs" + c.query);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.Json(), (base::Json{{"ok", false},
                                    {"error", c.error},
                                    {"page", c.page},
                                    {"total", 0},
                                    {"logs", base::Json::array()}}))
        << c.body;
  }

  int asked = api_.Count("GET /api/v1/audit");
  auto r = Friend().Get("/api/server/11/logs");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "Owner only.");
  r = NewBrowser().Get("/api/server/11/logs");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(api_.Count("GET /api/v1/audit"), asked);
}

}  // namespace
}  // namespace kv::webpanel::testing
