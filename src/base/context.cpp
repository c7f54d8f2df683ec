#include "base/context.h"

#include <algorithm>

namespace kv {

struct Context::Node {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<Node>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_id = 1;
};

namespace {

void cancelNode(const std::shared_ptr<Context::Node>& n) {
  std::vector<std::weak_ptr<Context::Node>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lk(n->mu);
    if (n->cancelled) return;
    n->cancelled = true;
    children.swap(n->children);
    callbacks.swap(n->callbacks);
  }
  n->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelNode(c);
  }
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

bool Context::Done() const { return !Err().has_value(); }

Status Context::Err() const {
  std::lock_guard lk(node_->mu);
  if (node_->cancelled) return Fail(Error(ErrCanceled));
  if (node_->deadline && Clock::now() >= *node_->deadline) return Fail(Error(ErrDeadlineExceeded));
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(node_->mu);
  return node_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(node_->mu);
  auto until = Clock::now() + d;
  if (node_->deadline) until = std::min(until, *node_->deadline);
  node_->cv.wait_until(lk, until, [&] { return node_->cancelled; });
  if (node_->cancelled) return true;
  return node_->deadline && Clock::now() >= *node_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(node_->mu);
  if (node_->deadline) {
    node_->cv.wait_until(lk, *node_->deadline, [&] { return node_->cancelled; });
  } else {
    node_->cv.wait(lk, [&] { return node_->cancelled; });
  }
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lk(node_->mu);
  if (node_->cancelled) {
    lk.unlock();
    fn();
    return 0;
  }
  auto id = node_->next_id++;
  node_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void Context::RemoveOnCancel(std::uint64_t id) const {
  std::lock_guard lk(node_->mu);
  std::erase_if(node_->callbacks, [id](const auto& cb) { return cb.first == id; });
}

void CancelFunc::operator()() const {
  if (node_) cancelNode(node_);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  bool parent_cancelled;
  {
    std::lock_guard lk(parent.node_->mu);
    n->deadline = parent.node_->deadline;
    parent_cancelled = parent.node_->cancelled;
    if (!parent_cancelled) {
      std::erase_if(parent.node_->children, [](const auto& w) { return w.expired(); });
      parent.node_->children.push_back(n);
    }
  }
  if (parent_cancelled) n->cancelled = true;
  return {Context(n), CancelFunc(n)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point d) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(ctx.node_->mu);
    if (!ctx.node_->deadline || d < *ctx.node_->deadline) ctx.node_->deadline = d;
  }
  return {std::move(ctx), std::move(cancel)};
}

}  // namespace kv
