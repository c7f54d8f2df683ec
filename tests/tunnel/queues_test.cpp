// The outbound queues: their bounds, what gives way when they are full, and the order in which
// frames leave.
#include "tunnel/queues.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kv::tunnel {
namespace {

using namespace std::chrono_literals;

OutFrame frame(std::uint8_t type, std::uint32_t id, std::size_t size = 0,
               Clock::time_point at = Clock::now()) {
  return OutFrame{.type = type, .id = id, .payload = Bytes(size, 'x'), .queued_at = at};
}

TEST(OutboundQueuesTest, PingsAndDatagramsGiveWayOldestFirst) {
  OutboundQueues q;
  auto now = Clock::now();
  for (std::uint32_t i = 0; i < 65; ++i) q.PushPriority(frame(kMsgPing, i, 0, now));
  for (std::uint32_t i = 0; i < 257; ++i) q.PushUDP(frame(kMsgUDP, i, 10, now));
  EXPECT_EQ(q.PrioritySize(), 64u);
  EXPECT_EQ(q.UDPSize(), 256u);
  // The first of each is gone.
  EXPECT_EQ(q.Pop(now)->id, 1u);
  for (int i = 0; i < 63; ++i) ASSERT_EQ(q.Pop(now)->type, kMsgPing);
  EXPECT_EQ(q.Pop(now)->id, 1u);

  // A node that pings with large payloads cannot make the answers pile up.
  OutboundQueues big({.priority_bytes = 1000});
  for (std::uint32_t i = 0; i < 10; ++i) big.PushPriority(frame(kMsgPing, i, 300, now));
  EXPECT_EQ(big.PrioritySize(), 3u);
  EXPECT_EQ(big.Pop(now)->id, 7u);
  big.PushPriority(frame(kMsgPing, 10, 5000, now));  // alone over the bound: kept alone
  EXPECT_EQ(big.PrioritySize(), 1u);
}

TEST(OutboundQueuesTest, ReliableFramesAreBoundedInFramesAndPerConnectionBytes) {
  OutboundQueues q({.reliable_frames = 4, .pending_per_conn = 100});
  EXPECT_EQ(q.CanPushReliable(kMsgData, 1, 60), OutboundQueues::Fit::kYes);
  q.PushReliable(frame(kMsgData, 1, 60));
  EXPECT_EQ(q.CanPushReliable(kMsgData, 1, 41), OutboundQueues::Fit::kByteBound);
  EXPECT_EQ(q.CanPushReliable(kMsgData, 1, 40), OutboundQueues::Fit::kYes);
  // Another connection has its own budget; a close frame has none to keep.
  EXPECT_EQ(q.CanPushReliable(kMsgData, 2, 100), OutboundQueues::Fit::kYes);
  EXPECT_EQ(q.CanPushReliable(kMsgClose, 1, 0), OutboundQueues::Fit::kYes);
  // A payload larger than the budget on its own never fits.
  EXPECT_EQ(q.CanPushReliable(kMsgData, 3, 101), OutboundQueues::Fit::kByteBound);

  q.PushReliable(frame(kMsgData, 2, 100));
  q.PushReliable(frame(kMsgClose, 1));
  q.PushReliable(frame(kMsgOpen, 3));
  EXPECT_EQ(q.CanPushReliable(kMsgClose, 4, 0), OutboundQueues::Fit::kFrameBound);
  EXPECT_EQ(q.PendingBytes(1), 60);

  bool room = false;
  auto f = q.Pop(Clock::now(), &room);
  EXPECT_TRUE(room);
  EXPECT_EQ(f->id, 1u);
  EXPECT_EQ(q.PendingBytes(1), 0);
  EXPECT_EQ(q.CanPushReliable(kMsgData, 1, 100), OutboundQueues::Fit::kYes);
}

TEST(OutboundQueuesTest, PingsFirstThenFreshDatagramsThenReliable) {
  // A datagram never waits behind bulk data of the same link.
  OutboundQueues q;
  auto now = Clock::now();
  q.PushUDP(frame(kMsgUDP, 1, 5, now - 150ms));  // stale when the writer comes
  q.PushReliable(frame(kMsgData, 3, 5, now));
  q.PushUDP(frame(kMsgUDP, 2, 5, now - 50ms));
  q.PushReliable(frame(kMsgClose, 4, 0, now));
  q.PushPriority(frame(kMsgPing, 0, 0, now));
  q.PushUDP(frame(kMsgUDP, 5, 5, now));
  const std::vector<std::uint32_t> want{4, 25, 55, 32, 43};
  // The writer looks ahead first and then takes what it wrote: both see one order.
  std::vector<std::uint32_t> seen;
  q.ForEachNext(now, [&](const OutFrame& f) {
    seen.push_back(f.id * 10 + f.type);
    return true;
  });
  EXPECT_EQ(seen, want);
  std::vector<std::uint32_t> first_two;
  q.ForEachNext(now, [&](const OutFrame& f) {
    first_two.push_back(f.id * 10 + f.type);
    return first_two.size() < 2;
  });
  EXPECT_EQ(first_two, (std::vector<std::uint32_t>{4, 25}));
  std::vector<std::uint32_t> order;
  std::vector<bool> room;
  bool took = false;
  while (auto f = q.Pop(now, &took)) {
    order.push_back(f->id * 10 + f->type);
    room.push_back(took);
  }
  EXPECT_EQ(order, want);
  // Only a reliable frame's leaving makes room for a waiting producer.
  EXPECT_EQ(room, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_TRUE(q.Empty());

  q.PushReliable(frame(kMsgData, 3, 5));
  q.PushPriority(frame(kMsgPing, 0));
  q.PushUDP(frame(kMsgUDP, 2, 5));
  q.Reset();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.PendingBytes(3), 0);
}

TEST(OutboundQueuesTest, ConnectionsTakeTurnsFrameByFrameEachInItsOwnOrder) {
  // Frames as payload sizes: connection id * 100 + its frame's number, so each is told apart.
  struct Case {
    std::string name;
    std::vector<std::uint32_t> pushed;  // connection ids in the order their frames were queued
    std::vector<std::uint32_t> want;    // id * 100 + n-th frame of that id, in leaving order
  } cases[] = {
      {"one connection keeps its order", {1, 1, 1}, {100, 101, 102}},
      {"a connection queued behind another's burst goes after its first frame",
       {1, 1, 1, 1, 2},
       {100, 200, 101, 102, 103}},
      {"three connections round by round", {1, 1, 1, 2, 3, 3}, {100, 200, 300, 101, 301, 102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundQueues q;
    const auto now = Clock::now();
    std::map<std::uint32_t, std::size_t> count;
    for (auto id : c.pushed) q.PushReliable(frame(kMsgData, id, id * 100 + count[id]++, now));
    std::vector<std::uint32_t> seen;
    q.ForEachNext(now, [&](const OutFrame& f) {
      seen.push_back(static_cast<std::uint32_t>(f.payload.size()));
      return true;
    });
    EXPECT_EQ(seen, c.want) << "looked at";
    std::vector<std::uint32_t> order;
    while (auto f = q.Pop(now)) order.push_back(static_cast<std::uint32_t>(f->payload.size()));
    EXPECT_EQ(order, c.want) << "taken";
    EXPECT_EQ(q.ReliableSize(), 0u);
  }
}

TEST(OutboundQueuesTest, AConnectionThatJoinsWhileOthersHaveTheirTurnsWaitsForOneOfEach) {
  OutboundQueues q;
  const auto now = Clock::now();
  for (int i = 0; i < 3; ++i) {
    q.PushReliable(frame(kMsgData, 1, 10, now));
    q.PushReliable(frame(kMsgData, 2, 20, now));
  }
  ASSERT_EQ(q.Pop(now)->id, 1u);
  q.PushReliable(frame(kMsgData, 3, 30, now));  // behind 2, then 1 again
  q.PushReliable(frame(kMsgClose, 3, 0, now));
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> types;
  while (auto f = q.Pop(now)) {
    ids.push_back(f->id);
    types.push_back(f->type);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 1, 3, 2, 1, 3, 2}));
  // A connection's close still follows its data.
  EXPECT_EQ(types[5], kMsgClose);
  EXPECT_EQ(q.PendingBytes(1), 0);
  EXPECT_EQ(q.PendingBytes(3), 0);
}

}  // namespace
}  // namespace kv::tunnel
