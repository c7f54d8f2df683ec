#include "assistant/detail/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_config.h"

namespace kv::assistant::detail {
namespace {

namespace fs = std::filesystem;

TEST(AssistantPathsTest, InsideIsTheFolderOrBelowIt) {
  const struct {
    const char* outer;
    const char* inner;
    bool inside;
  } cases[] = {
      {"/srv/a", "/srv/a", true},     {"/srv/a", "/srv/a/b", true}, {"/srv/a", "/srv/ab", false},
      {"/srv/a", "/srv", false},      {"/", "/srv", true},          {"/srv/a", "srv/a/b", false},
      {"/srv/a", "/srv/a/..x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathInside(c.outer, c.inner), c.inside) << c.outer << " " << c.inner;
  }
}

class AssistantResolveTest : public kv::testing::ConfigTest {};

// A name below a file is no link and no escape: it simply does not exist yet.
TEST_F(AssistantResolveTest, ANameBelowAFileResolvesAsMissing) {
  const std::string root = config_.Root() + "/srv";
  fs::create_directories(root);
  kv::testing::WriteAll(root + "/notes.txt", "x");
  auto r = resolveUnder(root, "notes.txt/inner");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rel, "notes.txt/inner");
  EXPECT_FALSE(resolveUnder(root, "../elsewhere"));
}

}  // namespace
}  // namespace kv::assistant::detail
