// The buffers from the node that wait for one local server, in arrival order. Holds no memory
// until used and little once empty, so that an idle relay or UDP session costs little.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "tunnel/frame.h"

namespace kv::tunnel {

class InboundQueue {
 public:
  bool Empty() const { return head_ == items_.size(); }
  std::size_t Size() const { return items_.size() - head_; }
  std::size_t Bytes() const { return bytes_; }
  // The i-th waiting buffer, 0 being the oldest.
  const tunnel::Bytes& At(std::size_t i) const { return items_[head_ + i]; }
  void Push(tunnel::Bytes b) {
    bytes_ += b.size();
    items_.push_back(std::move(b));
  }
  // Takes the oldest buffer out; the queue must not be empty.
  tunnel::Bytes Pop() {
    tunnel::Bytes b = std::move(items_[head_++]);
    bytes_ -= b.size();
    if (head_ == items_.size()) {
      Clear();
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return b;
  }
  // Drops everything, and the memory of a long queue with it.
  void Clear() {
    if (items_.capacity() > 32) {
      std::vector<tunnel::Bytes>().swap(items_);
    } else {
      items_.clear();
    }
    head_ = 0;
    bytes_ = 0;
  }

 private:
  std::vector<tunnel::Bytes> items_;
  std::size_t head_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace kv::tunnel
