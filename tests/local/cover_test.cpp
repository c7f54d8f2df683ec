#include "local/cover.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "local/helpers.h"
#include "support/temp_config.h"
#include "support/wine.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

std::string Png() {
  std::string d("\x89PNG\r\n\x1a\n", 8);
  d +=
      std::string("\0\0\0\x0d", 4) + "IHDR" + std::string("\0\0\0\x10\0\0\0\x08\x08\x06\0\0\0", 13);
  d += std::string("\0\0\0\0", 4);  // checksum, not read
  return d + std::string(64, 'p');
}

// A JFIF marker segment before the frame header, as cameras and editors write them.
std::string Jpeg() {
  std::string d("\xFF\xD8", 2);
  d += std::string("\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 18);
  d += std::string("\xFF\xC0\x00\x11\x08\x00\x20\x00\x40\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01",
                   19);
  return d + std::string(32, 'j');
}

std::string Gif() { return std::string("GIF89a\x10\x00\x10\x00\x80\x00\x00", 13) + "gif"; }

class CoverTest : public kv::testing::ConfigTest {
 protected:
  std::string Cover(std::int64_t id, const std::string& ext) {
    return (fs::path(CoverDir()) / (std::to_string(id) + ext)).string();
  }
};

TEST_F(CoverTest, LivesInTheConfigurationFolderAndReplacesTheOldPicture) {
  std::string tmp = config_.Root() + "/tmp";
  fs::create_directories(tmp);
  kv::testing::ScopedEnv tmpdir("TMPDIR", tmp);
  EXPECT_EQ(testing::Native(CoverDir()), testing::Native(config_.ConfigDir() + "/covers"));
  ASSERT_TRUE(SaveCover(7, ".PNG ", ReadFrom(Png())));
  EXPECT_EQ(CoverPath(7), Cover(7, ".png"));
  EXPECT_EQ(ReadAll(Cover(7, ".png")), Png());

  ASSERT_TRUE(SaveCover(7, ".jpeg", ReadFrom(Jpeg())));
  EXPECT_FALSE(fs::exists(Cover(7, ".png")));
  EXPECT_EQ(CoverPath(7), Cover(7, ".jpeg"));

  RemoveCover(7);
  EXPECT_EQ(CoverPath(7), "");
  EXPECT_EQ(CoverPath(0), "");
  // No temporary picture stays behind.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(CoverTest, ContentDecidesAndRefusalsKeepTheOldPicture) {
  ASSERT_TRUE(SaveCover(3, ".gif", ReadFrom(Gif())));
  struct Case {
    std::string ext;
    std::string data;
    std::string error;  // "" when accepted
  } cases[] = {
      {".png", "just some text", "that file is not an image the panel can read"},
      {".png", Png().substr(0, 20), "that file is not an image the panel can read"},
      {".jpg", std::string("\xFF\xD8\xFF\xD9", 4), "that file is not an image the panel can read"},
      {".tiff", Png(), "pick a PNG, JPG, WEBP, BMP or GIF"},
      {"", Png(), "pick a PNG, JPG, WEBP, BMP or GIF"},
      {".png", std::string(kMaxCoverBytes + 1, 'x'), "that image is over the 12 MB limit"},
      {".png", Jpeg(), ""},  // a JPEG named .png
      {".webp", "just some text", ""},
      {".bmp", "just some text", ""},
  };
  for (const auto& c : cases) {
    auto st = SaveCover(3, c.ext, ReadFrom(c.data));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.ext << ": " << st.error().What();
      EXPECT_EQ(ReadAll(CoverPath(3)), c.data) << c.ext;
    } else {
      ASSERT_FALSE(st) << c.ext;
      EXPECT_EQ(st.error().What(), c.error) << c.ext;
      EXPECT_FALSE(CoverPath(3).empty()) << "the older picture must stay: " << c.ext;
    }
  }
  EXPECT_FALSE(SaveCover(0, ".png", ReadFrom(Png())));
}

TEST_F(CoverTest, ExactlyTheCapIsAccepted) {
  std::string big = Png();
  big.resize(kMaxCoverBytes, 'x');
  ASSERT_TRUE(SaveCover(4, ".png", ReadFrom(big)));
  EXPECT_EQ(fs::file_size(CoverPath(4)), kMaxCoverBytes);
}

TEST(CoverContentType, ByExtension) {
  struct Case {
    std::string path, type;
  } cases[] = {{"/c/1.jpg", "image/jpeg"},  {"/c/1.JPEG", "image/jpeg"}, {"/c/1.png", "image/png"},
               {"/c/1.GIF", "image/gif"},   {"/c/1.webp", "image/webp"}, {"/c/1.bmp", "image/bmp"},
               {"/c.d/noext", "image/jpeg"}};
  for (const auto& c : cases) EXPECT_EQ(CoverContentType(c.path), c.type) << c.path;
}

class DiskRoomTest : public kv::testing::ConfigTest {};

void MakeSparse(const std::string& path, std::uint64_t bytes) {
  ASSERT_TRUE(kv::testing::GrowFile(path, bytes)) << path;
}

TEST_F(DiskRoomTest, SizesCountRegularFilesOnlyAndTheEstimateHasAFloor) {
  std::string dir = config_.Root() + "/srv";
  fs::create_directories(dir + "/sub");
  std::string outside = config_.Root() + "/outside";
  WriteAll(outside, std::string(5000, 'o'));
  WriteAll(dir + "/a", std::string(100, 'a'));
  WriteAll(dir + "/sub/b", std::string(23, 'b'));
  if (!kv::testing::UnderWine()) {  // Wine makes no symbolic links
    fs::create_symlink(outside, dir + "/link");
    fs::create_directory_symlink(config_.Root(), dir + "/dirlink");
  }
  EXPECT_EQ(DirSize(dir), 123u);
  EXPECT_EQ(DirSize(config_.Root() + "/missing"), 0u);

  struct Case {
    std::uint64_t bytes, needed;
  } cases[] = {{600ull << 20, 200ull << 20}, {30ull << 20, 64ull << 20}, {0, 64ull << 20}};
  for (const auto& c : cases) {
    std::string srv = config_.Root() + "/size" + std::to_string(c.bytes);
    fs::create_directories(srv);
    if (c.bytes > 0) MakeSparse(srv + "/world", c.bytes);
    auto r = HasRoomForBackup(srv, config_.Root());
    EXPECT_EQ(r.needed, c.needed) << c.bytes;
    EXPECT_GT(r.free, 0u);
    EXPECT_EQ(r.room, r.free >= r.needed);
  }
  auto unknown = HasRoomForBackup(dir, config_.Root() + "/no/such/volume");
  EXPECT_TRUE(unknown.room);
  EXPECT_EQ(unknown.free, 0u);
}

}  // namespace
}  // namespace kv::local
