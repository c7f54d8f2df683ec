// Explorer's command line for showing an item: it reads it by rules of its own, not the C
// runtime's, so every path goes in double quotes whatever it holds.
#include "platform/reveal.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

TEST(ExplorerArguments, FileIsSelectedInItsFolderAndAFolderIsOpened) {
  struct Case {
    std::string path;
    bool select;
    std::string want;
  } cases[] = {
      {"C:\\Kestrova Servers\\Survival\\server.properties", true,
       "/select,\"C:\\Kestrova Servers\\Survival\\server.properties\""},
      {"C:\\Kestrova Servers\\Survival", false, "\"C:\\Kestrova Servers\\Survival\""},
      // Unquoted, Explorer would cut the name at the comma.
      {"C:\\Servers\\a,b.txt", true, "/select,\"C:\\Servers\\a,b.txt\""},
      {"C:\\Servers\\plain", false, "\"C:\\Servers\\plain\""},
      // No backslash doubled before the closing quote: Explorer takes them as they are.
      {"C:\\", false, "\"C:\\\""},
      {"D:\\Servers\\50% & more\\world", false, "\"D:\\Servers\\50% & more\\world\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExplorerArguments(c.path, c.select), c.want) << c.path;
}

}  // namespace
}  // namespace kv::platform
