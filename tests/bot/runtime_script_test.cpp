#include "bot/runtime_script.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kv::bot {
namespace {

// The source tree's bot.js; CTest passes its path (see tests/CMakeLists.txt).
std::string RepositoryScript() {
  const char* path = std::getenv("KV_BOT_RUNTIME_SOURCE");
  if (path == nullptr || *path == '\0') {
    ADD_FAILURE() << "KV_BOT_RUNTIME_SOURCE is not set; run the test through ctest";
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BotRuntimeScript, IsTheRepositoryFileByteForByte) {
  const std::string want = RepositoryScript();
  ASSERT_FALSE(want.empty());
  const std::string_view got = BotRuntimeScript();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(BotRuntimeScript, CarriesRuntimeVersion15) {
  const std::string_view script = BotRuntimeScript();
  const auto at = script.find("KV_BOT_RUNTIME v");
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(script.substr(at, 18), "KV_BOT_RUNTIME v15");
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(script[at + 18])));
}

}  // namespace
}  // namespace kv::bot
