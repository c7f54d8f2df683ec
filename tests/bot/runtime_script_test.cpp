#include "bot/runtime_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv::bot {
namespace {

// A path CTest passes (see tests/CMakeLists.txt).
std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set; run the test through ctest";
    return {};
  }
  return value;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bot.js that the build joined from the runtime's modules.
TEST(BotRuntimeScript, IsTheJoinedFileByteForByte) {
  const std::string want = ReadAll(FromEnvironment("KV_BOT_RUNTIME_SOURCE"));
  ASSERT_FALSE(want.empty());
  const std::string_view got = BotRuntimeScript();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// Every module of the source tree is in it as written, in the order of their names, so a bot
// never gets a runtime older than its sources.
TEST(BotRuntimeScript, HoldsEveryModuleOfTheSourceTreeInNameOrder) {
  const std::filesystem::path dir = FromEnvironment("KV_BOT_RUNTIME_MODULES");
  std::vector<std::filesystem::path> modules;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".js") modules.push_back(entry.path());
  }
  std::sort(modules.begin(), modules.end());
  ASSERT_GE(modules.size(), 10u);
  const std::string_view script = BotRuntimeScript();
  std::size_t from = 0;
  for (const auto& module : modules) {
    const std::string name = module.stem().string();
    const std::string wrapped =
        "kvDefine('" + name + "', function (module, exports, require) {\n" + ReadAll(module);
    const auto at = script.find(wrapped, from);
    ASSERT_NE(at, std::string_view::npos) << module << " is missing or out of order";
    from = at + wrapped.size();
  }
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
