#include "local/power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "local/helpers.h"
#include "local/manager.h"
#include "local/server_settings.h"
#include "platform/affinity.h"

namespace kv::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PowerTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    dir_ = ServerDir();
    testing::WriteStartScript(dir_);
  }

  std::string dir_;
};

TEST(AffinityMask, Table) {
  EXPECT_EQ(affinityMaskFor(4, 16), 0xFu);
  EXPECT_EQ(affinityMaskFor(32, 16), 0xFFFFu);
  EXPECT_EQ(affinityMaskFor(64, 128), ~std::uint64_t{0});
  EXPECT_EQ(affinityMaskFor(0, 16), 0u);
  EXPECT_TRUE(ApplyCPUAffinity(12345, 0));
}

TEST(AffinityMask, MissingProcess) {
  auto st = ApplyCPUAffinity(999'999'999, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("pid 999999999: ")) << st.error().What();
}

TEST_F(PowerTest, CoreLimitAppliedToRunningServer) {
  testing::WriteStartScript(dir_, "--grandchild");
  ASSERT_TRUE(SaveServerConfig(dir_, ServerConfig{.CPUCores = 1}));
  Manager m({.store = std::make_shared<session::Store>()});
  auto p = m.GetOrCreate(12, dir_, "minecraft", 25565);
  ASSERT_TRUE(p->Start());
  ASSERT_TRUE(testing::WaitForLine(*p, "[kestrova] CPU limit applied: 1 core(s).", 15s));
  std::string gc = testing::LineStartingWith(*p, "grandchild ");
  ASSERT_FALSE(gc.empty());
  int pid = std::stoi(gc.substr(11));
  auto mask = platform::ProcessAffinityMask(pid);
  ASSERT_TRUE(mask) << mask.error().What();
  EXPECT_EQ(*mask, 1u);
}

}  // namespace
}  // namespace kv::local
