#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "catalogue/updates.h"
#include "catalogue_fixture.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kv::testing::FakeResponse;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class UpdateApplyTest : public testing::CatalogueTest {
 protected:
  UpdateChecker& Checker() {
    if (!checker_)
      checker_ = std::make_unique<UpdateChecker>(std::make_shared<Catalogue>(HostSettings()));
    return *checker_;
  }
  void Installed(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(In(rel)).parent_path());
    WriteAll(In(rel), bytes);
  }
  AddonUpdate Row(const std::string& url, const std::string& installed,
                  const std::string& download_name) {
    return AddonUpdate{.key = "reg:1",
                       .file_name = installed,
                       .latest_version = "0.5.9",
                       .has_update = true,
                       .download_url = url,
                       .download_file_name = download_name};
  }
  ApplyResult Apply(std::string_view type, const AddonUpdate& row) {
    return Checker().Apply(
        Context::Background(), root_, type,
        [this](double f, std::string_view m) { steps_.emplace_back(f, std::string(m)); }, row);
  }
  std::vector<std::pair<double, std::string>> steps_;

 private:
  std::unique_ptr<UpdateChecker> checker_;
};

TEST_F(UpdateApplyTest, NewNameReplacesTheOldJarOnAPaperServer) {
  Installed("plugins/sodium-0.5.8.jar", "old");
  Installed("plugins/other.jar", "keep");
  const std::string body(100'000, 'n');
  auto url = hosts_.ServeFile("/f/sodium-0.5.9.jar", body);
  auto r = Apply("paper", Row(url, "sodium-0.5.8.jar", "sodium-0.5.9.jar"));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.file_path, "plugins/sodium-0.5.9.jar");
  EXPECT_EQ(r.plugin_type, "paper-plugin");
  EXPECT_EQ(r.version, "0.5.9");
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{"plugins", "plugins/other.jar", "plugins/sodium-0.5.9.jar"}));
  EXPECT_EQ(ReadAll(In("plugins/sodium-0.5.9.jar")), body);
  // 0, the download's share (never above 0.95), the rename and the end.
  ASSERT_GE(steps_.size(), 4u);
  EXPECT_EQ(steps_.front(), std::make_pair(0.0, std::string("Downloading")));
  EXPECT_EQ(steps_[steps_.size() - 2], std::make_pair(0.97, std::string("Replacing the old file")));
  EXPECT_EQ(steps_.back(), std::make_pair(1.0, std::string("Done")));
  bool reached = false;
  for (size_t i = 1; i + 2 < steps_.size(); ++i) {
    EXPECT_EQ(steps_[i].second, "Downloading");
    EXPECT_LE(steps_[i].first, 0.95);
    EXPECT_GE(steps_[i].first, steps_[i - 1].first);
    reached = reached || steps_[i].first == 0.95;
  }
  EXPECT_TRUE(reached);
}

TEST_F(UpdateApplyTest, SameNameIsReplacedInPlaceOnAForgeServer) {
  Installed("mods/jei.jar", "old");
  Installed("mods/Other.JAR", "keep");
  auto url = hosts_.ServeFile("/f/jei.jar", "new");
  auto r = Apply("forge", Row(url, "jei.jar", "a/b\\jei.jar"));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.file_path, "mods/jei.jar");
  EXPECT_EQ(r.plugin_type, "forge-mod");
  EXPECT_EQ(ReadAll(In("mods/jei.jar")), "new");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"mods", "mods/Other.JAR", "mods/jei.jar"}));
}

TEST_F(UpdateApplyTest, TheOldNameGoesOnlyAsAFileOrALink) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  // A link by the old name goes, not what it points at; a folder by that name stays.
  const std::string outside = config_.Root() + "/precious.jar";
  WriteAll(outside, "keep me");
  fs::create_directories(In("mods/folder.jar"));
  fs::create_symlink(outside, In("mods/linked.jar"));
  auto url = hosts_.ServeFile("/f/new.jar", "new");
  for (const char* old : {"linked.jar", "folder.jar"}) {
    auto r = Apply("fabric", Row(url, old, "new.jar"));
    ASSERT_TRUE(r.ok) << r.message;
  }
  EXPECT_EQ(Tree(), (std::vector<std::string>{"mods", "mods/folder.jar", "mods/new.jar"}));
  EXPECT_EQ(ReadAll(outside), "keep me");
}

TEST_F(UpdateApplyTest, AFolderSwappedForALinkDuringTheDownloadReceivesNothingOutside) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  // The mods folder is moved aside and a link to a folder outside takes its name while the
  // reply is on its way: the download lands in the folder that was opened, never outside.
  Installed("mods/a.jar", "old");
  const std::string outside = config_.Root() + "/elsewhere";
  fs::create_directories(outside);
  hosts_.Files().Route("GET /swap/a.jar", [&](net::Request&, net::ResponseWriter& w) {
    fs::rename(In("mods"), In("mods-real"));
    fs::create_directory_symlink(outside, In("mods"));
    w.WriteHeader(200);
    w.Write("new");
  });
  auto r = Apply("fabric", Row(hosts_.Files().URL() + "/swap/a.jar", "a.jar", "a.jar"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(ReadAll(In("mods-real/a.jar")), "new");
}

TEST_F(UpdateApplyTest, PluginTypesFollowTheLoader) {
  struct Case {
    const char* type;
    const char* folder;
    const char* plugin_type;
  } cases[] = {{"fabric", "mods", "fabric-mod"},
               {"NeoForge", "mods", "neoforge-mod"},
               {"purpur", "plugins", "paper-plugin"},
               {"vanilla", "mods", "mod"}};
  auto url = hosts_.ServeFile("/f/x.jar", "x");
  for (const auto& c : cases) {
    auto r = Apply(c.type, Row(url, "", "x.jar"));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.file_path, std::string(c.folder) + "/x.jar");
    EXPECT_EQ(r.plugin_type, c.plugin_type);
  }
}

TEST_F(UpdateApplyTest, WithoutALengthNoDownloadProgressIsReported) {
  Installed("mods/a.jar", "old");
  hosts_.Files().Route("GET /chunked/a.jar", [](net::Request&, net::ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write("part one ");
    w.Flush();
    w.Write("part two");
    w.Flush();
  });
  auto r = Apply("fabric", Row(hosts_.Files().URL() + "/chunked/a.jar", "a.jar", "a.jar"));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(ReadAll(In("mods/a.jar")), "part one part two");
  std::vector<std::string> messages;
  for (const auto& [f, m] : steps_) messages.push_back(m);
  EXPECT_EQ(messages, (std::vector<std::string>{"Downloading", "Replacing the old file", "Done"}));
}

TEST_F(UpdateApplyTest, FailuresLeaveTheInstalledJarAndNoPartialFile) {
  Installed("mods/a-1.0.jar", "old");
  const std::string good = hosts_.ServeFile("/f/a-2.0.jar", "new");
  struct Case {
    std::string name;
    AddonUpdate row;
    std::string message;  // "": any text
  } cases[] = {
      {"missing file", Row(hosts_.Files().URL() + "/nothing.jar", "a-1.0.jar", "a-2.0.jar"),
       "download returned 404 Not Found"},
      {"no update",
       [&] {
         auto r = Row(good, "a-1.0.jar", "a-2.0.jar");
         r.has_update = false;
         return r;
       }(),
       "No newer file to install."},
      {"blank address", Row("  ", "a-1.0.jar", "a-2.0.jar"), "No newer file to install."},
      {"wrong hash",
       [&] {
         auto r = Row(good, "a-1.0.jar", "a-2.0.jar");
         r.download_hash = {"sha1", std::string(40, '0')};
         return r;
       }(),
       ""},
      {"plain http elsewhere", Row("http://example.invalid/a.jar", "a-1.0.jar", "a-2.0.jar"), ""},
  };
  for (const auto& c : cases) {
    auto r = Apply("fabric", c.row);
    EXPECT_FALSE(r.ok) << c.name;
    if (c.message.empty()) {
      EXPECT_FALSE(r.message.empty()) << c.name;
    } else {
      EXPECT_EQ(r.message, c.message) << c.name;
    }
    EXPECT_EQ(Tree(), (std::vector<std::string>{"mods", "mods/a-1.0.jar"})) << c.name;
    EXPECT_EQ(ReadAll(In("mods/a-1.0.jar")), "old") << c.name;
  }
}

TEST_F(UpdateApplyTest, ThePublishedHashIsChecked) {
  const std::string bytes = "verified";
  auto url = hosts_.ServeFile("/f/v.jar", bytes);
  base::Hasher h(base::Hasher::Algorithm::kSha512);
  h.Update(bytes);
  auto row = Row(url, "", "v.jar");
  row.download_hash = {"sha512", h.HexDigest()};
  auto r = Apply("fabric", row);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(ReadAll(In("mods/v.jar")), bytes);
}

TEST_F(UpdateApplyTest, ServerFolderMustExist) {
  auto url = hosts_.ServeFile("/f/x.jar", "x");
  auto row = Row(url, "", "x.jar");
  for (const std::string& folder :
       {std::string(""), std::string("  "), root_ + "/gone", config_.Root() + "/file"}) {
    WriteAll(config_.Root() + "/file", "not a folder");
    auto r = Checker().Apply(Context::Background(), folder, "fabric", nullptr, row);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Server folder is not available on this device.") << folder;
  }
  EXPECT_FALSE(fs::exists(root_ + "/gone"));
  EXPECT_EQ(hosts_.Files().Requests().size(), 0u);
}

TEST_F(UpdateApplyTest, ALinkedAddonFolderIsRefused) {
  if (!kv::testing::CanMakeSymlinks()) GTEST_SKIP() << "this system plants no symbolic links";
  const std::string elsewhere = config_.Root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, In("mods"));
  auto url = hosts_.ServeFile("/f/x.jar", "x");
  auto r = Apply("fabric", Row(url, "", "x.jar"));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(UpdateApplyTest, WithoutProgressCallbackStillApplies) {
  auto url = hosts_.ServeFile("/f/x.jar", "x");
  auto r = Checker().Apply(
      Context::Background(), root_, "fabric", nullptr,
      AddonUpdate{
          .latest_version = "2", .has_update = true, .slug = "cool mod", .download_url = url});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.file_path, "mods/cool mod.jar");
  EXPECT_EQ(r.version, "2");
}

}  // namespace
}  // namespace kv::catalogue
