#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/posix/fd.h"

namespace kv::platform {

using posix::FdOf;

namespace {
std::atomic<int> g_write_fd{-1};

void onSignal(int sig) {
  int saved = errno;
  int fd = g_write_fd.load();
  unsigned char b = sig == SIGTERM ? 'T' : 'I';
  if (fd >= 0) {
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}
}  // namespace

struct SignalQueue::Saved {
  struct sigaction intr {
  }, term{};
};

Result<std::unique_ptr<SignalQueue>> SignalQueue::Subscribe() {
  std::unique_ptr<SignalQueue> q(new SignalQueue());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return Fail(Error::FromErrno("signal pipe", errno));
  q->read_end_.Reset(fds[0]);
  q->write_end_.Reset(fds[1]);
  int expected = -1;
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    return Fail("signals are already subscribed");
  }
  q->saved_ = std::make_unique<Saved>();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &q->saved_->intr);
  ::sigaction(SIGTERM, &sa, &q->saved_->term);
  q->pump_ = std::jthread([raw = q.get()](std::stop_token st) { raw->pump(st); });
  return q;
}

void SignalQueue::pump(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{FdOf(read_end_), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    unsigned char b;
    while (::read(FdOf(read_end_), &b, 1) == 1) {
      if (b == 'T') Post(Signal::Terminate);
      if (b == 'I') Post(Signal::Interrupt);
    }
  }
}

SignalQueue::~SignalQueue() {
  if (saved_) {
    ::sigaction(SIGINT, &saved_->intr, nullptr);
    ::sigaction(SIGTERM, &saved_->term, nullptr);
  }
  int mine = FdOf(write_end_);
  g_write_fd.compare_exchange_strong(mine, -1);
  pump_.request_stop();
  if (pump_.joinable()) pump_.join();
}

void SignalQueue::Post(Signal s) {
  {
    std::lock_guard lk(mu_);
    if (slot_) return;
    slot_ = s;
  }
  cv_.notify_one();
}

Signal SignalQueue::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return slot_.has_value(); });
  Signal s = *slot_;
  slot_.reset();
  return s;
}

}  // namespace kv::platform
