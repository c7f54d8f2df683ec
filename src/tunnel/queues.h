// The three outbound queues of one tunnel client: keep-alives ahead of everything, datagrams
// next (they give way to newer ones and go stale, and never wait behind bulk data), then the
// reliable frames of the relayed TCP connections (bounded in frames and in bytes pending per
// connection, so a slow link pushes back on the local readers). The connections take turns
// frame by frame, each its own frames in order: a connection that starts while others have
// megabytes queued goes out after one frame of each, not behind all of theirs. Pure
// bookkeeping with explicit time; the client drives it from its strand. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "tunnel/frame.h"

namespace kv::tunnel {

using Clock = std::chrono::steady_clock;

struct OutFrame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes payload;
  Clock::time_point queued_at{};
  std::int64_t epoch = 0;
};

class OutboundQueues {
 public:
  struct Limits {
    std::size_t priority = 64;
    // Ping answers carry the node's payload: their bytes are bounded too.
    std::size_t priority_bytes = 1024 * 1024;
    std::size_t reliable_frames = 4096;
    std::int64_t pending_per_conn = 8 * 1024 * 1024;
    std::size_t udp = 256;
    Clock::duration udp_stale = std::chrono::milliseconds(100);
  };
  enum class Fit { kYes, kFrameBound, kByteBound };

  OutboundQueues() = default;
  explicit OutboundQueues(Limits limits) : limits_(limits) {}

  // Pings; the oldest gives way when 64 wait or their payloads pass the byte bound.
  void PushPriority(OutFrame f);
  // Datagrams; the oldest gives way when 256 wait.
  void PushUDP(OutFrame f);
  // Whether a reliable frame may be queued now. Close frames are exempt from the byte bound.
  Fit CanPushReliable(std::uint8_t type, std::uint32_t id, std::size_t payload_size) const;
  // Queues a reliable frame; the caller asked CanPushReliable first.
  void PushReliable(OutFrame f);
  // The next frame to write: pings, then the first datagram that is not stale (stale ones are
  // discarded on the way), then the next reliable frame of the connection whose turn it is.
  // `reliable_taken` is set when a reliable frame left, which is when room was made for a
  // waiting producer.
  std::optional<OutFrame> Pop(Clock::time_point now, bool* reliable_taken = nullptr);
  // Visits the frames that Pop would give next, in that order, without taking them, until `fn`
  // returns false; stale datagrams are discarded first. Pop with the same `now` then gives the
  // visited frames in the same order.
  template <class Fn>
  void ForEachNext(Clock::time_point now, Fn&& fn) {
    dropStale(now);
    for (const auto& f : priority_) {
      if (!fn(f)) return;
    }
    for (const auto& f : udp_) {
      if (!fn(f)) return;
    }
    // Round by round: the n-th frame of each connection in the order of their turns.
    for (std::size_t round = 0;; ++round) {
      bool any = false;
      for (const ConnFrames* c : turns_) {
        if (round >= c->frames.size()) continue;
        any = true;
        if (!fn(c->frames[round])) return;
      }
      if (!any) return;
    }
  }
  // Empties everything.
  void Reset();

  bool Empty() const { return priority_.empty() && reliable_size_ == 0 && udp_.empty(); }
  std::size_t PrioritySize() const { return priority_.size(); }
  std::size_t ReliableSize() const { return reliable_size_; }
  std::size_t UDPSize() const { return udp_.size(); }
  std::int64_t PendingBytes(std::uint32_t id) const;
  const Limits& limits() const { return limits_; }

 private:
  // Datagrams are queued in time order: the stale ones are at the head.
  void dropStale(Clock::time_point now);

  // The reliable frames of one connection id and their payload bytes.
  struct ConnFrames {
    std::deque<OutFrame> frames;
    std::int64_t bytes = 0;
  };

  Limits limits_;
  std::deque<OutFrame> priority_, udp_;
  std::size_t priority_bytes_ = 0;
  // An entry exists while its connection has frames queued; the map keeps them in place, so
  // the turns can point at them.
  std::unordered_map<std::uint32_t, ConnFrames> reliable_;
  std::deque<ConnFrames*> turns_;  // connections with frames, the next to go first
  std::size_t reliable_size_ = 0;
};

}  // namespace kv::tunnel
