#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_EQ(local::CoverPath(11), local::CoverDir() + "/11.png");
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

}  // namespace
}  // namespace kv::webpanel::testing
