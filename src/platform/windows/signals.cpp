// Console control events as signals: Ctrl+C and Ctrl+Break interrupt; closing the console,
// logging off and shutting down terminate.
#include "platform/signals.h"

#include <atomic>

#include "platform/windows/win.h"

namespace kv::platform {

namespace {

std::atomic<SignalQueue*> g_queue{nullptr};

BOOL WINAPI onControl(DWORD event) {
  SignalQueue* q = g_queue.load();
  if (q == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      q->Post(Signal::Interrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      q->Post(Signal::Terminate);
      // The system ends the process as soon as this returns: the time it allows (5 s) goes to
      // the orderly stop, which ends the process itself.
      ::Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

struct SignalQueue::Saved {};

Result<std::unique_ptr<SignalQueue>> SignalQueue::Subscribe() {
  std::unique_ptr<SignalQueue> q(new SignalQueue());
  SignalQueue* expected = nullptr;
  if (!g_queue.compare_exchange_strong(expected, q.get())) {
    return Fail("signals are already subscribed");
  }
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) {
    g_queue.store(nullptr);
    return Fail(win::LastError("console control handler"));
  }
  q->saved_ = std::make_unique<Saved>();
  return q;
}

void SignalQueue::pump(std::stop_token) {}

SignalQueue::~SignalQueue() {
  if (saved_) ::SetConsoleCtrlHandler(onControl, FALSE);
  SignalQueue* mine = this;
  g_queue.compare_exchange_strong(mine, nullptr);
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
