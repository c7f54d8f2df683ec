#include "platform/confined.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/temp_config.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadAll;
using kv::testing::WriteAll;
using Resolver = ConfinedDir::Resolver;

template <class T>
Status status(const Result<T>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

// Runs every test with the kernel's beneath-resolution (where it has one) and with the walk.
class ConfinedTest : public kv::testing::ConfigTest,
                     public ::testing::WithParamInterface<Resolver> {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/a/b");
    fs::create_directories(outside_);
    WriteAll(root_ + "/a/b/file.txt", "inside");
    WriteAll(outside_ + "/secret.txt", "outside");
    fs::create_directory_symlink(outside_, root_ + "/out");
    fs::create_directory_symlink("a", root_ + "/in");  // a link that stays inside
    fs::create_symlink(outside_ + "/secret.txt", root_ + "/secret-link");
    fs::create_symlink(config_.Root() + "/missing", root_ + "/dangling");
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
    auto d = ConfinedDir::Open(root_, GetParam());
    ASSERT_TRUE(d.has_value()) << d.error().What();
    dir_ = std::move(*d);
  }

  std::string root_ = config_.Root() + "/root";
  std::string outside_ = config_.Root() + "/outside";
  ConfinedDir dir_;
};

TEST_P(ConfinedTest, NoOperationLeadsThroughALinkOrUpwards) {
  // Each name reaches outside, passes a link (even one that stays inside) or is not a plain
  // file or folder.
  const char* refused[] = {"out/secret.txt",        "in/b/file.txt", "secret-link",
                           "out/new.txt",           "dangling/x",    "pipe",
                           "../outside/secret.txt", "/etc/passwd",   "a/../../x"};
  using Op = std::function<Status(const std::string&)>;
  const std::pair<const char*, Op> ops[] = {
      {"read", [&](const std::string& p) { return status(dir_.OpenRead(p)); }},
      {"create", [&](const std::string& p) { return status(dir_.Create(p, 0644)); }},
      {"append", [&](const std::string& p) { return status(dir_.OpenAppend(p, 0644)); }},
      {"mkdir", [&](const std::string& p) { return dir_.MkdirAll(p + "/sub", 0755); }},
      {"list", [&](const std::string& p) { return status(dir_.List(p)); }},
      {"temp", [&](const std::string& p) { return status(dir_.CreateTemp(p, "t", 0600)); }},
      {"temp folder",
       [&](const std::string& p) { return status(dir_.CreateTempDir(p, "t", 0700)); }},
      {"rename into", [&](const std::string& p) { return dir_.RenameNoReplace("a/b", p + "/b"); }},
  };
  for (const auto& [op, fn] : ops) {
    for (const char* path : refused) {
      SCOPED_TRACE(std::string(op) + " " + path);
      auto st = fn(path);
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrOutsideFolder)) << st.error().What();
    }
  }
  EXPECT_EQ(ReadAll(outside_ + "/secret.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(config_.Root() + "/missing"));
  EXPECT_FALSE(fs::exists(root_ + "/a/b/file.txt/sub"));
}

TEST_P(ConfinedTest, AbsoluteAndUpwardPathsAreRefusedBeforeAnyLookup) {
  for (const char* p : {"/etc/passwd", "..", "a/../..", "a/../../outside"}) {
    auto parts = SplitRelative(p);
    ASSERT_FALSE(parts.has_value()) << p;
    EXPECT_TRUE(Is(parts.error(), ErrOutsideFolder));
  }
  EXPECT_EQ(SplitRelative("a//b/./c/"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitRelative("."), std::vector<std::string>{});
}

TEST_P(ConfinedTest, StatReportsLinksAndSpecialFilesAsLinks) {
  struct Case {
    const char* path;
    FileType type;
  };
  for (const auto& c : {Case{"a", FileType::kDir}, Case{"a/b/file.txt", FileType::kFile},
                        Case{"out", FileType::kLink}, Case{"secret-link", FileType::kLink},
                        Case{"dangling", FileType::kLink}, Case{"pipe", FileType::kLink},
                        Case{"", FileType::kDir}}) {
    auto info = dir_.Stat(c.path);
    ASSERT_TRUE(info.has_value()) << c.path << ": " << info.error().What();
    EXPECT_EQ(info->type, c.type) << c.path;
  }
  auto missing = dir_.Stat("a/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));

  auto entries = dir_.List("");
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name + (e.type == FileType::kDir    ? "/"
                              : e.type == FileType::kLink ? "@"
                                                          : ""));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"a/", "dangling@", "in@", "out@", "pipe@", "secret-link@"}));
}

TEST_P(ConfinedTest, FilesFoldersRenamesAndRemovalStayInside) {
  std::vector<std::string> made;
  ASSERT_TRUE(dir_.MkdirAll("x/y/z", 0750, &made));
  EXPECT_EQ(made, (std::vector<std::string>{"x", "x/y", "x/y/z"}));
  made.clear();
  ASSERT_TRUE(dir_.MkdirAll("x/y/z", 0750, &made));
  EXPECT_TRUE(made.empty());

  auto f = dir_.Create("x/y/z/new.txt", 0600);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->WriteAll("hello"));
  ASSERT_TRUE(f->SetModTime(1600000000));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(ReadAll(root_ + "/x/y/z/new.txt"), "hello");
  EXPECT_EQ(dir_.Stat("x/y/z/new.txt")->mtime, 1600000000);
  auto again = dir_.Create("x/y/z/new.txt", 0600, /*exclusive=*/true);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrExists));

  auto r = dir_.OpenRead("x/y/z/new.txt");
  ASSERT_TRUE(r.has_value());
  char buf[16];
  EXPECT_EQ(r->Read(buf, sizeof buf), 5u);

  auto temp = dir_.CreateTemp("x", ".kestrova-extract-", 0751);
  ASSERT_TRUE(temp.has_value());
  EXPECT_TRUE(temp->second.starts_with("x/.kestrova-extract-")) << temp->second;
  EXPECT_EQ(temp->first.Stat()->mode, 0751);
  ASSERT_TRUE(temp->first.Close());

  // A rename over a link replaces the link; its target outside is untouched.
  ASSERT_TRUE(dir_.Rename(temp->second, "secret-link"));
  EXPECT_FALSE(fs::is_symlink(root_ + "/secret-link"));
  EXPECT_EQ(ReadAll(outside_ + "/secret.txt"), "outside");

  ASSERT_TRUE(dir_.Symlink("../a", "x/up"));
  EXPECT_EQ(dir_.ReadLink("x/up"), "../a");

  // Removing a folder removes the links in it, never what they lead to.
  fs::create_directory_symlink(outside_, root_ + "/x/y/escape");
  ASSERT_TRUE(dir_.RemoveAll("x"));
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  EXPECT_EQ(ReadAll(outside_ + "/secret.txt"), "outside");
  EXPECT_TRUE(dir_.RemoveAll("never-there"));
  ASSERT_TRUE(dir_.Remove("out"));
  EXPECT_TRUE(fs::exists(outside_ + "/secret.txt"));
}

TEST_P(ConfinedTest, StagingFoldersExclusiveRenamesAndSeeking) {
  auto staged = dir_.CreateTempDir("a", ".stage-", 0700);
  ASSERT_TRUE(staged.has_value()) << staged.error().What();
  EXPECT_TRUE(staged->starts_with("a/.stage-"));
  EXPECT_EQ(fs::status(root_ + "/" + *staged).permissions() & fs::perms::all, fs::perms(0700));
  auto again = dir_.CreateTempDir("a", ".stage-", 0700);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *staged);

  // An exclusive rename never replaces a file, a folder or a link, and leaves both names.
  for (const char* taken : {"a/b/file.txt", "a/b", "secret-link", "out"}) {
    auto st = dir_.RenameNoReplace(*staged, taken);
    ASSERT_FALSE(st.has_value()) << taken;
    EXPECT_TRUE(Is(st.error(), ErrExists)) << st.error().What();
    EXPECT_TRUE(fs::is_directory(root_ + "/" + *staged));
  }
  ASSERT_TRUE(dir_.RenameNoReplace(*staged, "a/placed"));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/placed"));
  EXPECT_EQ(ReadAll(outside_ + "/secret.txt"), "outside");

  auto f = dir_.OpenRead("a/b/file.txt");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->Seek(2));
  char buf[16];
  auto n = f->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "side");

  // A folder below, opened as a confined folder of its own, stays the folder it was when a
  // link takes its name.
  auto sub = dir_.Sub("a/b");
  ASSERT_TRUE(sub.has_value()) << sub.error().What();
  EXPECT_EQ(sub->Path(), root_ + "/a/b");
  fs::rename(root_ + "/a/b", root_ + "/a/moved");
  fs::create_directory_symlink(outside_, root_ + "/a/b");
  ASSERT_TRUE(status(sub->Create("new.txt", 0644)));
  EXPECT_TRUE(fs::exists(root_ + "/a/moved/new.txt"));
  EXPECT_FALSE(fs::exists(outside_ + "/new.txt"));
  for (const char* refused : {"out", "secret-link", "pipe", "../a"}) {
    auto r = dir_.Sub(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_TRUE(Is(r.error(), ErrOutsideFolder)) << r.error().What();
  }

  auto free = dir_.FreeSpace();
  ASSERT_TRUE(free.has_value()) << free.error().What();
  EXPECT_GT(*free, 0u);
}

TEST_P(ConfinedTest, AppendsLandAtTheEndAndNeverTruncate) {
  for (int round = 0; round < 2; ++round) {
    auto f = dir_.OpenAppend("a/log.txt", 0640);
    ASSERT_TRUE(f.has_value()) << f.error().What();
    // A second writer's line between the two opens still lands after this one's.
    ASSERT_TRUE(f->WriteAll("line\n"));
    ASSERT_TRUE(f->Seek(0));
    ASSERT_TRUE(f->WriteAll("end\n"));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(ReadAll(root_ + "/a/log.txt"), "line\nend\nline\nend\n");
  EXPECT_EQ(dir_.Stat("a/log.txt")->mode, 0640);
  auto folder = dir_.OpenAppend("a/b", 0644);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(Is(folder.error(), ErrOutsideFolder)) << folder.error().What();
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedTest,
                         ::testing::Values(Resolver::kBest, Resolver::kWalk), [](const auto& info) {
                           return info.param == Resolver::kBest ? std::string("Best")
                                                                : std::string("Walk");
                         });

}  // namespace
}  // namespace kv::platform
