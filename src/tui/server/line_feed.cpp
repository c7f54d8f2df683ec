#include "tui/server/line_feed.h"

#include <utility>

namespace kv::tui {

std::shared_ptr<LineFeed> LineFeed::Make(const Context& parent) {
  auto feed = std::make_shared<LineFeed>();
  auto [ctx, cancel] = WithCancel(parent);
  feed->ctx_ = ctx;
  feed->cancel_ = std::move(cancel);
  // The parent may end on any thread, also while the feed goes away.
  std::weak_ptr<LineFeed> weak = feed;
  feed->on_cancel_ = feed->ctx_.OnCancel([weak] {
    if (auto f = weak.lock()) {
      std::lock_guard lk(f->mu_);
      f->cv_.notify_all();
    }
  });
  return feed;
}

LineFeed::~LineFeed() {
  ctx_.RemoveOnCancel(on_cancel_);
  std::function<void()> unsubscribe;
  {
    std::lock_guard lk(mu_);
    unsubscribe = std::move(unsubscribe_);
  }
  if (unsubscribe) unsubscribe();
}

void LineFeed::Offer(const std::string& line) {
  if (ctx_.Done()) return;
  std::lock_guard lk(mu_);
  if (queue_.size() >= kCapacity) {
    ++dropped_;
    return;
  }
  queue_.push_back(line);
  cv_.notify_one();
}

std::optional<std::vector<std::string>> LineFeed::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || ctx_.Done(); });
  if (ctx_.Done()) {
    queue_.clear();
    std::function<void()> unsubscribe = std::move(unsubscribe_);
    unsubscribe_ = nullptr;
    lk.unlock();
    // Ends the subscription off the screen's loop: it takes the process's lock.
    if (unsubscribe) unsubscribe();
    return std::nullopt;
  }
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void LineFeed::Stop() {
  cancel_();
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

bool LineFeed::Attach(std::function<void()> unsubscribe) {
  {
    std::lock_guard lk(mu_);
    attached_ = true;
    if (!ctx_.Done()) {
      unsubscribe_ = std::move(unsubscribe);
      return true;
    }
  }
  if (unsubscribe) unsubscribe();
  return false;
}

bool LineFeed::Attached() const {
  std::lock_guard lk(mu_);
  return attached_;
}

std::uint64_t LineFeed::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

size_t LineFeed::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace kv::tui
