// The file manager against deep trees, odd names and hostile folders: depth caps, linear and
// cancellable walks and extraction, rights kept, replies without host paths.
#include <filesystem>
#include <set>

#include "local/backup.h"
#include "local/startscript.h"
#include "platform/file_modes.h"
#include "webpanel/files_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using kv::testing::ArchiveEntry;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

TEST_F(FilesTest, SavesKeepTheFilesRightsAndExtractionsNeverOpenFilesToOthers) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits are POSIX's";
#else
  Put("run.sh", "#!/bin/sh\n");
  EXPECT_TRUE(kv::platform::SetMode(Root() + "/run.sh", kv::platform::kExecutableMode));
  Put("server.cfg", "licence=SECRET\n");
  EXPECT_TRUE(kv::platform::SetMode(Root() + "/server.cfg", kv::platform::kPrivateFileMode));
  for (const char* path : {"/run.sh", "/server.cfg", "/new.txt"}) {
    EXPECT_EQ(Post("write", {{"path", path}, {"content", "saved"}}).status, 200) << path;
  }
  EXPECT_EQ(ModeOf(Root() + "/run.sh"), 0755);
  EXPECT_EQ(ModeOf(Root() + "/server.cfg"), 0600);
  EXPECT_EQ(ModeOf(Root() + "/new.txt"), 0644);
  EXPECT_EQ(ReadAll(Root() + "/server.cfg"), "saved");

  fs::copy_file(Zip({{.name = "open/", .type = ArchiveEntry::kDir, .perm = 0777},
                     {.name = "open/all.sh", .data = "x", .perm = 0777},
                     {.name = "open/shared.txt", .data = "x", .perm = 0666},
                     {.name = "open/private.txt", .data = "x", .perm = 0600}}),
                Root() + "/open.zip");
  ASSERT_EQ(Post("extract", {{"path", "/open.zip"}}).status, 200);
  EXPECT_EQ(ModeOf(Root() + "/open"), 0755);
  EXPECT_EQ(ModeOf(Root() + "/open/all.sh"), 0755);
  EXPECT_EQ(ModeOf(Root() + "/open/shared.txt"), 0644);
  EXPECT_EQ(ModeOf(Root() + "/open/private.txt"), 0600);
#endif
}

TEST_F(FilesTest, FoldersAreNestedNoDeeperThanTheCap) {
  const std::string deep = Chain(detail::kMaxPathDepth);
  EXPECT_EQ(Post("mkdir", {{"path", deep}}).status, 200);
  auto over = Post("mkdir", {{"path", deep + "/e"}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.Error(), detail::kTooDeep);
  EXPECT_FALSE(fs::exists(Root() + deep + "/e"));
  EXPECT_EQ(Post("write", {{"path", Chain(detail::kMaxPathDepth - 1) + "/f.txt"}}).status, 200);
  EXPECT_EQ(Post("write", {{"path", deep + "/f.txt"}}).Error(), detail::kTooDeep);
  EXPECT_EQ(PostRaw(Api("upload") + "?path=" + Escape(deep) + "&rel=x.txt", "x").status, 400);
  EXPECT_FALSE(fs::exists(Root() + deep + "/x.txt"));

  // A folder three levels high may move or be copied two levels below the cap, no deeper.
  ASSERT_EQ(Post("mkdir", {{"path", "/tree/a/b"}}).status, 200);
  const std::string low = Chain(detail::kMaxPathDepth - 3);
  for (const char* op : {"copy", "rename"}) {
    auto r = Post(op, {{"from", "/tree"}, {"to", low + "/d/tree"}});
    EXPECT_EQ(r.status, 400) << op;
    EXPECT_EQ(r.Error(), detail::kTooDeep) << op;
    EXPECT_EQ(Post(op, {{"from", "/tree"}, {"to", low + "/" + op}}).status, 200) << op;
  }
  EXPECT_TRUE(fs::is_directory(Root() + low + "/copy/a/b"));
  EXPECT_TRUE(fs::is_directory(Root() + low + "/rename/a/b"));

  // An archive whose entries would go deeper is refused before anything is written.
  const std::string dest = Chain(detail::kMaxPathDepth - 2);
  fs::copy_file(Zip({{.name = "a/b.txt", .data = "fits"}}), Root() + dest + "/fits.zip");
  EXPECT_EQ(Post("extract", {{"path", dest + "/fits.zip"}}).status, 200);
  fs::copy_file(Zip({{.name = "x.txt", .data = "x"}, {.name = "a/b/c.txt", .data = "too deep"}}),
                Root() + dest + "/deep.zip");
  auto refused = Post("extract", {{"path", dest + "/deep.zip"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.Error(), "zip entry is nested more than 2 levels deep: a/b/c.txt");
  EXPECT_FALSE(fs::exists(Root() + dest + "/x.txt"));
  EXPECT_FALSE(HasStaging(Root()));
}

// A tree made deeper than the file manager goes (by a server or on the host) is deleted and
// archived without walking its depth at every step; downloads leave its depths out.
TEST_F(FilesTest, ATreeMadeDeeperElsewhereIsDeletedAndArchivedStepByStep) {
  MakeChain(Root() + "/deep", 300);
  Put("keep.txt", "keep");
  auto download = Get("download-folder", "/deep");
  ASSERT_EQ(download.status, 200);
  auto names = CheckZip(download.body);
  EXPECT_EQ(names.size(), detail::kMaxPathDepth - 1);
  EXPECT_EQ(names.back(), "f");

  auto archived = Post("archive", {{"path", "/deep"}});
  EXPECT_EQ(archived.status, 500);
  EXPECT_NE(archived.Error().find("nested more than 64 levels deep"), std::string::npos)
      << archived.body;
  EXPECT_EQ(archived.Error().find(Root()), std::string::npos);

  auto removed = Post("delete", {{"path", "/deep"}});
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Tree(Root()), (std::set<std::string>{"keep.txt", local::NativeStartScriptName()}));
}

TEST_F(FilesTest, FailuresNameItemsByTheirPlaceInTheServerFolder) {
  Put("plain.txt", "x");
  Put("dir/inner.txt", "x");
  struct Case {
    std::string op;
    base::Json body;
    std::string shows;
  } cases[] = {
      {"mkdir", {{"path", "/plain.txt"}}, "mkdir /plain.txt"},
      {"rename", {{"from", "/dir/inner.txt"}, {"to", "/missing/inner.txt"}}, "open /missing"},
      {"rename", {{"from", "/dir"}, {"to", "/plain.txt"}}, "→ /plain.txt"},
      {"write", {{"path", "/dir"}, {"content", "x"}}, "write /dir"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.op, c.body);
    EXPECT_EQ(r.status, 500) << c.op << " " << r.body;
    EXPECT_EQ(r.body.find(config_.Root()), std::string::npos) << c.op << " " << r.body;
    EXPECT_NE(r.Error().find(c.shows), std::string::npos) << c.op << " " << r.body;
  }
}

TEST_F(FilesTest, ExtractionListsWithinItsCapIsLimitedPerAccountAndEndsWithTheClient) {
  // The listing before the extraction stops at the cap (50 here).
  std::vector<ArchiveEntry> many;
  for (int i = 0; i < 51; ++i) many.push_back({.name = "m" + std::to_string(i)});
  fs::copy_file(Zip(many), Root() + "/many.zip");
  auto capped = Post("extract", {{"path", "/many.zip"}});
  EXPECT_EQ(capped.status, 400) << capped.body;
  EXPECT_EQ(capped.Error(), "/many.zip has more than 50 entries");
  EXPECT_FALSE(fs::exists(Root() + "/m0"));

  limits_.max_extract_entries = 200'000;
  limits_.max_extract_bytes = 1 << 30;
  Restart();
  // Enough entries that both extractions outlast the requests below by far. Windows creates
  // files many times slower: a fifth of them still last longer there.
#ifdef _WIN32
  constexpr int kBig = 4'000;
#else
  constexpr int kBig = 20'000;
#endif
  std::vector<ArchiveEntry> big;
  for (int i = 0; i < kBig; ++i) {
    big.push_back({.name = "b/" + std::to_string(i / 500) + "/" + std::to_string(i)});
  }
  const std::string big_zip = Zip(big);
  auto staging = [&](const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Root() + dir, ec)) {
      n += e.path().filename().string().starts_with(".kestrova-extract-");
    }
    return n;
  };
  // Two extractions of one account run at once; a third waits its turn, another account's
  // does not.
  fs::create_directories(Root() + "/one");
  fs::create_directories(Root() + "/two");
  fs::copy_file(big_zip, Root() + "/one/big.zip");
  fs::copy_file(big_zip, Root() + "/two/big.zip");
  auto extract = [&](const std::string& path) {
    std::string body = Body({{"path", path}});
    return RawClient::Head(Api("extract"), owner_->Cookie(), body.size()) + body;
  };
  RawClient a(Port()), b(Port());
  ASSERT_TRUE(a.Send(extract("/one/big.zip")));
  ASSERT_TRUE(b.Send(extract("/two/big.zip")));
  ASSERT_TRUE(WaitUntil([&] { return staging("/one") == 1 && staging("/two") == 1; }));
  fs::copy_file(Zip({{.name = "small.txt", .data = "s"}}), Root() + "/small.zip");
  auto third = Post("extract", {{"path", "/small.zip"}});
  EXPECT_EQ(third.status, 429) << third.body;
  Browser fr = Friend();  // holds the files permission on this server
  auto other = fr.Post(Api("extract"), Body({{"path", "/small.zip"}}));
  EXPECT_EQ(other.status, 200) << other.body;

  // A client that goes away ends its extraction, which takes back what it did.
  b.Close();
  EXPECT_EQ(a.Reply().first, 200);
  EXPECT_EQ(Tree(Root() + "/one").size(), kBig + kBig / 500 + 2u);
  ASSERT_TRUE(WaitUntil([&] { return staging("/two") == 0; }));
  EXPECT_EQ(Tree(Root() + "/two"), std::set<std::string>{"big.zip"});
  EXPECT_EQ(Post("extract", {{"path", "/small.zip"}}).status, 200) << "the slots are free";
}

// A server folder with links, a pipe, odd names and private and executable files goes through
// saving, a backup and its restore, an extraction and deletion: nothing outside it changes and
// every file keeps its rights.
TEST_F(FilesTest, AHostileServerFolderGoesThroughEveryFileOperation) {
#ifdef _WIN32
  GTEST_SKIP() << "the folder holds symbolic links, a POSIX named pipe (mkfifo) and names Windows cannot hold";
#else
  fs::create_directories(Outside() + "/dir");
  WriteAll(Outside() + "/secret.txt", "SECRET");
  WriteAll(Outside() + "/dir/inner.txt", "INNER");
  const auto outside_before = Tree(Outside());
  Put("srv/run.sh", "#!/bin/sh\n");
  EXPECT_TRUE(kv::platform::SetMode(Root() + "/srv/run.sh", kv::platform::kExecutableMode));
  Put("srv/server.cfg", "licence=KEY\n");
  EXPECT_TRUE(kv::platform::SetMode(Root() + "/srv/server.cfg", kv::platform::kPrivateFileMode));
  const std::vector<std::string> odd = {"a:b.txt", "aux.json",    "con.txt",  "back\\slash",
                                        "trail.",  "caf\xE9.txt", "Case.txt", "case.txt"};
  for (const auto& n : odd) Put("srv/odd/" + n, n);
  EXPECT_TRUE(kv::platform::SetMode(Root() + "/srv/odd/a:b.txt", kv::platform::kPrivateFileMode));
  fs::create_symlink(Outside() + "/secret.txt", Root() + "/srv/server.properties");
  fs::create_directory_symlink(Outside() + "/dir", Root() + "/srv/config");
  ASSERT_EQ(::mkfifo((Root() + "/srv/pipe").c_str(), 0644), 0);

  // Saving: modes kept; a link or a pipe is never written through.
  for (const char* path : {"/srv/run.sh", "/srv/server.cfg"}) {
    EXPECT_EQ(Post("write", {{"path", path}, {"content", "new"}}).status, 200) << path;
  }
  EXPECT_EQ(ModeOf(Root() + "/srv/run.sh"), 0755);
  EXPECT_EQ(ModeOf(Root() + "/srv/server.cfg"), 0600);
  for (const char* path : {"/srv/server.properties", "/srv/config/server.cfg", "/srv/pipe"}) {
    EXPECT_EQ(Post("write", {{"path", path}, {"content", "x"}}).status, 400) << path;
  }

  // A backup holds every regular file under a name it can restore; links and pipes stay out.
  std::string zip = config_.Root() + "/backup.zip";
  auto backed = local::CreateZip(Root() + "/srv", zip);
  ASSERT_TRUE(backed) << backed.error().What();
  std::string restored = config_.Root() + "/restored";
  auto back = local::ExtractZip(zip, restored);
  ASSERT_TRUE(back) << back.error().What();
  for (const auto& n : odd) EXPECT_EQ(ReadAll(restored + "/odd/" + n), n) << n;
  EXPECT_EQ(ModeOf(restored + "/odd/a:b.txt"), 0600);
  EXPECT_EQ(ModeOf(restored + "/run.sh"), 0755);
  EXPECT_EQ(ModeOf(restored + "/server.cfg"), 0600);
  EXPECT_EQ(Tree(restored).size(), 3u + odd.size());
  // Restored over the folder itself: links keep the restore out.
  auto over = local::ExtractZip(zip, Root() + "/srv");
  ASSERT_TRUE(over) << over.error().What();
  EXPECT_TRUE(fs::is_symlink(Root() + "/srv/server.properties"));

  // Extracting: an archive that reaches through the linked folder changes nothing.
  fs::copy_file(Zip({{.name = "fresh.sh", .data = "x", .perm = 0777},
                     {.name = "config/server.cfg", .data = "evil"}}),
                Root() + "/srv/pack.zip");
  auto conflict = Post("extract", {{"path", "/srv/pack.zip"}});
  EXPECT_EQ(conflict.status, 500);
  EXPECT_FALSE(fs::exists(Root() + "/srv/fresh.sh"));
  fs::copy_file(Zip({{.name = "fresh.sh", .data = "x", .perm = 0777},
                     {.name = "odd/private.txt", .data = "x", .perm = 0600}}),
                Root() + "/srv/good.zip");
  ASSERT_EQ(Post("extract", {{"path", "/srv/good.zip"}}).status, 200);
  EXPECT_EQ(ModeOf(Root() + "/srv/fresh.sh"), 0755);
  EXPECT_EQ(ModeOf(Root() + "/srv/odd/private.txt"), 0600);
  EXPECT_EQ(ModeOf(Root() + "/srv/odd/a:b.txt"), 0600);

  // Deleting the whole folder removes the links themselves, never what they point to.
  EXPECT_EQ(Post("delete", {{"path", "/srv"}}).status, 200);
  EXPECT_FALSE(fs::exists(Root() + "/srv"));
  EXPECT_EQ(Tree(Outside()), outside_before);
  EXPECT_EQ(ReadAll(Outside() + "/secret.txt"), "SECRET");
  EXPECT_EQ(ReadAll(Outside() + "/dir/inner.txt"), "INNER");
  EXPECT_FALSE(HasStaging(Root()));
#endif
}

}  // namespace
}  // namespace kv::webpanel::testing
