// The caps on relays and UDP sessions that follow from the process's descriptor limit.
#include "tunnel/relay_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kv::tunnel {
namespace {

TEST(RelayBudgetTest, TheCapsLeaveTheRestOfTheProgramItsDescriptors) {
  struct Case {
    std::uint64_t limit;
    std::size_t each;
  } cases[] = {
      {256, 16},         // below the reserve: the least that still relays
      {1024, 192},       // (1024 - 640) / 2
      {4096, 1536},      // a quarter kept: (4096 - 1024) / 2
      {65536, 16384},    // (65536 - 16384) / 2, at the most
      {1048576, 16384},  // no more, however high
      {std::uint64_t{1} << 24, 16384},
  };
  for (const auto& c : cases) {
    auto caps = RelayBudget::ForDescriptorLimit(c.limit);
    EXPECT_EQ(caps.relays, c.each) << c.limit;
    EXPECT_EQ(caps.sessions, c.each) << c.limit;
    // Relays and sessions together never reach into the reserve.
    if (c.limit > 2 * RelayBudget::kReserve) {
      EXPECT_LE(caps.relays + caps.sessions, c.limit - RelayBudget::kReserve) << c.limit;
    }
  }
}

TEST(RelayBudgetTest, SlotsAreTakenUpToTheCapAndComeBack) {
  RelayBudget b({.relays = 100, .sessions = 1});
  std::vector<std::jthread> takers;
  std::atomic<int> taken{0};
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) taken += b.TakeRelay() ? 1 : 0;
    });
  }
  takers.clear();
  EXPECT_EQ(taken.load(), 100);
  EXPECT_EQ(b.Relays(), 100u);
  EXPECT_TRUE(b.TakeSession());
  EXPECT_FALSE(b.TakeSession());
  b.GiveRelay();
  EXPECT_TRUE(b.TakeRelay());
  EXPECT_FALSE(b.TakeRelay());
  b.GiveSession();
  EXPECT_EQ(b.Sessions(), 0u);
}

}  // namespace
}  // namespace kv::tunnel
