#include "tunnel/queues.h"

namespace kv::tunnel {

void OutboundQueues::PushPriority(OutFrame f) {
  while (!priority_.empty() && (priority_.size() >= limits_.priority ||
                                priority_bytes_ + f.payload.size() > limits_.priority_bytes)) {
    priority_bytes_ -= priority_.front().payload.size();
    priority_.pop_front();
  }
  priority_bytes_ += f.payload.size();
  priority_.push_back(std::move(f));
}

void OutboundQueues::PushUDP(OutFrame f) {
  while (udp_.size() >= limits_.udp && !udp_.empty()) udp_.pop_front();
  udp_.push_back(std::move(f));
}

OutboundQueues::Fit OutboundQueues::CanPushReliable(std::uint8_t type, std::uint32_t id,
                                                    std::size_t payload_size) const {
  bool fits_bytes =
      type == kMsgClose ||
      PendingBytes(id) + static_cast<std::int64_t>(payload_size) <= limits_.pending_per_conn;
  if (!fits_bytes) return Fit::kByteBound;
  if (reliable_size_ >= limits_.reliable_frames) return Fit::kFrameBound;
  return Fit::kYes;
}

void OutboundQueues::PushReliable(OutFrame f) {
  auto [it, added] = reliable_.try_emplace(f.id);
  ConnFrames& c = it->second;
  // A connection that has nothing queued waits for one frame of each that has.
  if (added) turns_.push_back(&c);
  c.bytes += static_cast<std::int64_t>(f.payload.size());
  c.frames.push_back(std::move(f));
  reliable_size_++;
}

std::int64_t OutboundQueues::PendingBytes(std::uint32_t id) const {
  auto it = reliable_.find(id);
  return it == reliable_.end() ? 0 : it->second.bytes;
}

void OutboundQueues::dropStale(Clock::time_point now) {
  while (!udp_.empty() && now - udp_.front().queued_at > limits_.udp_stale) udp_.pop_front();
}

std::optional<OutFrame> OutboundQueues::Pop(Clock::time_point now, bool* reliable_taken) {
  if (reliable_taken) *reliable_taken = false;
  if (!priority_.empty()) {
    OutFrame f = std::move(priority_.front());
    priority_.pop_front();
    priority_bytes_ -= f.payload.size();
    return f;
  }
  dropStale(now);
  if (!udp_.empty()) {
    OutFrame f = std::move(udp_.front());
    udp_.pop_front();
    return f;
  }
  if (!turns_.empty()) {
    ConnFrames* c = turns_.front();
    turns_.pop_front();
    OutFrame f = std::move(c->frames.front());
    c->frames.pop_front();
    c->bytes -= static_cast<std::int64_t>(f.payload.size());
    reliable_size_--;
    if (c->frames.empty()) {
      reliable_.erase(f.id);
    } else {
      turns_.push_back(c);
    }
    if (reliable_taken) *reliable_taken = true;
    return f;
  }
  return std::nullopt;
}

void OutboundQueues::Reset() {
  priority_.clear();
  priority_bytes_ = 0;
  turns_.clear();
  reliable_.clear();
  reliable_size_ = 0;
  udp_.clear();
}

}  // namespace kv::tunnel
