#include "tui/runtime/program.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace kv::tui {

namespace {

template <class T>
bool later(const T& a, const T& b) {
  return a.at != b.at ? a.at > b.at : a.seq > b.seq;
}

}  // namespace

Program::Program(Model& model, Console& console, ProgramOptions opts)
    : model_(model), console_(console), opts_(opts) {
  std::lock_guard lk(mu_);
  for (int i = 0; i < std::max(1, opts_.workers); ++i) addWorker(false);
  for (int i = 0; i < std::max(1, opts_.wait_workers); ++i) addWorker(true);
}

void Program::addWorker(bool waits) {
  if (waits) ++wait_workers_;
  workers_.emplace_back([this, waits] { workerLoop(waits); });
}

Program::~Program() {
  close();
  std::vector<std::thread> workers;
  {
    // Closed: no worker is added any more.
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  jobs_cv_.notify_all();
  waits_cv_.notify_all();
  for (auto& w : workers) w.join();
}

void Program::Send(Msg msg) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(msg));
  }
  console_.Wake();
}

void Program::submit(std::function<void()> job, bool waits) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    (waits ? waits_ : jobs_).push_back(std::move(job));
    const int most = std::max({1, opts_.wait_workers, opts_.max_wait_workers});
    if (waits && std::cmp_greater(waits_.size(), idle_waits_) && wait_workers_ < most) {
      addWorker(true);
    }
  }
  (waits ? waits_cv_ : jobs_cv_).notify_one();
}

void Program::workerLoop(bool waits) {
  auto& queue = waits ? waits_ : jobs_;
  auto& cv = waits ? waits_cv_ : jobs_cv_;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      if (waits) ++idle_waits_;
      cv.wait(lk, [&] { return closed_ || !queue.empty(); });
      if (waits) --idle_waits_;
      if (closed_) return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    job();
  }
}

void Program::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  queue_.clear();
  jobs_.clear();
  waits_.clear();
}

void Program::exec(const Cmd& cmd) {
  if (!cmd) return;
  if (cmd.Immediate()) {
    handle(cmd.Run());
    return;
  }
  submit(
      [this, cmd] {
        if (Msg m = cmd.Run()) Send(std::move(m));
      },
      cmd.Waits());
}

void Program::handle(const Msg& msg) {
  if (!msg || quit_) return;
  if (msg.Is<ProgramQuitMsg>()) {
    quit_ = true;
    return;
  }
  if (auto* b = msg.As<BatchMsg>()) {
    for (const auto& c : b->cmds) exec(c);
    return;
  }
  if (auto* s = msg.As<SequenceMsg>()) {
    const bool waits =
        std::any_of(s->cmds.begin(), s->cmds.end(), [](const Cmd& c) { return c.Waits(); });
    submit(
        [this, cmds = s->cmds] {
          for (const auto& c : cmds) {
            if (Msg m = c.Run()) Send(std::move(m));
          }
        },
        waits);
    return;
  }
  if (auto* t = msg.As<TimerMsg>()) {
    timers_.push_back(Timer{Clock::now() + t->after, timer_seq_++, t->fire});
    std::push_heap(timers_.begin(), timers_.end(), later<Timer>);
    return;
  }
  Cmd next = model_.Update(msg);
  if (model_.Changed()) dirty_ = true;
  exec(next);
}

void Program::render(Clock::time_point now) {
  std::string out = renderer_.Render(model_.View());
  if (!out.empty()) (void)console_.Write(out);  // a terminal that went away ends the input too
  last_frame_ = now;
  dirty_ = false;
}

void Program::resize() {
  auto size = console_.Size();
  if (!size) return;
  renderer_.Resize(size->cols, size->rows);
  dirty_ = true;
  handle(WindowSizeMsg{.width = size->cols, .height = size->rows});
}

Status Program::Run() {
  exec(model_.Init());
  resize();
  while (!quit_) {
    for (;;) {
      Msg m;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) break;
        m = std::move(queue_.front());
        queue_.pop_front();
      }
      handle(m);
      if (quit_) break;
    }
    if (quit_) break;

    auto now = Clock::now();
    while (!timers_.empty() && timers_.front().at <= now && !quit_) {
      std::pop_heap(timers_.begin(), timers_.end(), later<Timer>);
      Timer t = std::move(timers_.back());
      timers_.pop_back();
      handle(t.fire(now));
    }
    if (quit_) break;

    now = Clock::now();
    if (dirty_ && (!last_frame_ || now >= *last_frame_ + opts_.frame)) render(now);

    std::optional<Clock::time_point> deadline;
    auto sooner = [&](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    if (!timers_.empty()) sooner(timers_.front().at);
    if (dirty_) sooner(last_frame_ ? *last_frame_ + opts_.frame : now);
    if (decoder_.Pending()) sooner(last_input_ + opts_.esc_wait);
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) sooner(now);
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      timeout = std::max(left, std::chrono::milliseconds(0));
    }

    auto ev = console_.Wait(timeout);
    if (!ev) {
      close();
      return Fail(ev.error());
    }
    if (!ev->input.empty()) {
      last_input_ = Clock::now();
      for (auto& e : decoder_.Feed(ev->input)) {
        std::visit([this](auto&& v) { handle(Msg(std::move(v))); }, e);
      }
    }
    if (decoder_.Pending() && Clock::now() >= last_input_ + opts_.esc_wait) {
      for (auto& e : decoder_.Timeout()) {
        std::visit([this](auto&& v) { handle(Msg(std::move(v))); }, e);
      }
    }
    if (ev->resized) resize();
    if (ev->ended || ev->stop) quit_ = true;
  }
  close();
  return Ok();
}

}  // namespace kv::tui
