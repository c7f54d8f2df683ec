// The layer under a server WebSocket that gathers its writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/detail/beast.h"

namespace kv::net::detail {

// Appends one unmasked, unfragmented text frame holding `payload` to `out`.
inline void AppendTextFrame(std::string& out, std::string_view payload) {
  unsigned char head[10];
  size_t head_size = 2;
  head[0] = 0x81;  // FIN, text
  std::uint64_t n = payload.size();
  if (n <= 125) {
    head[1] = static_cast<unsigned char>(n);
  } else if (n <= 0xffff) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(n >> 8);
    head[3] = static_cast<unsigned char>(n);
    head_size = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    head_size = 10;
  }
  out.append(reinterpret_cast<const char*>(head), head_size);
  out.append(payload);
}

// Size of the frame AppendTextFrame makes for a payload of `n` bytes.
inline size_t TextFrameSize(size_t n) { return n + (n <= 125 ? 2 : n <= 0xffff ? 4 : 10); }

// What a WebSocket writes, gathered and handed to the socket in large writes: a burst of small
// messages then costs a few system calls instead of one each. A write completes once its bytes
// are queued; beyond kHighWater queued bytes it waits for the socket. A flush that does not
// finish within the write time-out closes the socket, so a peer that stops reading cannot hold
// a writer for ever. Used on the connection's strand only, like the stream it wraps; Backlog
// may be read from any thread. The TCP stream lives in the shared state, which a write in flight
// keeps: the WebSocket may be freed (its time-out, the server stopping) while a completed write's
// handler still waits in the strand's queue, and that handler goes on writing into the stream.
class CoalescingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  static constexpr size_t kHighWater = 256 * 1024;

  CoalescingStream(beast::tcp_stream&& next, std::chrono::milliseconds write_timeout)
      : state_(std::make_shared<State>(std::move(next))) {
    state_->owner = this;
    state_->write_timeout = write_timeout;
  }
  ~CoalescingStream() {
    auto& st = *state_;
    st.owner = nullptr;
    // Nobody will make room any more: waiting writers learn that the connection is over.
    for (auto& h : st.parked) {
      asio::post(st.next.get_executor(),
                 [h = std::move(h)]() mutable { h(asio::error::operation_aborted); });
    }
    st.parked.clear();
    st.pending.clear();
    // The connection ends with its stream, as it would had the stream been ours alone; a write
    // in flight then ends with an error and lets the state go.
    ErrorCode ignored;
    st.timer.cancel();
    st.next.socket().cancel(ignored);
    st.next.socket().close(ignored);
  }
  CoalescingStream(const CoalescingStream&) = delete;
  CoalescingStream& operator=(const CoalescingStream&) = delete;

  executor_type get_executor() noexcept { return state_->next.get_executor(); }
  next_layer_type& next_layer() noexcept { return state_->next; }
  const next_layer_type& next_layer() const noexcept { return state_->next; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->next.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::size_t n = asio::buffer_size(b);
          auto& st = *state_;
          if (st.failed) return complete(std::move(handler), st.failed, 0);
          const size_t at = st.pending.size();
          st.pending.resize(at + n);
          asio::buffer_copy(asio::buffer(st.pending.data() + at, n), b);
          writePending();
          if (st.pending.size() + st.inflight.size() <= kHighWater) {
            return complete(std::move(handler), ErrorCode(), n);
          }
          st.parked.push_back(
              [h = std::move(handler), n](ErrorCode ec) mutable { std::move(h)(ec, ec ? 0 : n); });
        },
        token, buffers);
  }

  // Queues whole frames. Whole frames are all the queue ever holds between two handlers of the
  // strand (the WebSocket hands each of its frames over in one write, nothing is fragmented or
  // compressed), so frames added here never split one of the WebSocket's own.
  void QueueFrames(std::string_view frames) {
    auto& st = *state_;
    if (st.failed) return;
    st.pending.append(frames);
    st.noteBacklog();
  }
  // QueueFrames of `frames`, which is left empty. When nothing else waits, the buffer itself is
  // taken, and `frames` gets back the empty one it replaces, with its room kept.
  void TakeFrames(std::string& frames) {
    auto& st = *state_;
    if (!st.failed) {
      if (st.pending.empty()) {
        st.pending.swap(frames);
      } else {
        st.pending.append(frames);
      }
      st.noteBacklog();
    }
    frames.clear();
  }
  void QueueTextFrame(std::string_view payload) {
    std::string frame;
    frame.reserve(TextFrameSize(payload.size()));
    AppendTextFrame(frame, payload);
    QueueFrames(frame);
  }

  // Starts writing what is queued; the error that ended the connection, if any.
  ErrorCode Flush() {
    writePending();
    return state_->failed;
  }
  bool Writable() const { return state_->pending.size() + state_->inflight.size() <= kHighWater; }
  // Bytes queued or being written. Any thread.
  size_t Backlog() const { return state_->backlog.load(std::memory_order_relaxed); }

  // Calls `handler` once the queue is back under kHighWater, or with the error that ended the
  // connection.
  template <class Handler>
  void WhenWritable(Handler&& handler) {
    auto& st = *state_;
    writePending();
    if (st.failed || Writable()) return complete(std::forward<Handler>(handler), st.failed, 0);
    st.parked.push_back(
        [h = std::forward<Handler>(handler)](ErrorCode ec) mutable { std::move(h)(ec, 0); });
  }

  // Waits until everything queued reached the socket (or failed to), then tears the TCP
  // connection down as the WebSocket closing handshake expects.
  template <class Handler>
  friend void async_teardown(beast::role_type role, CoalescingStream& s, Handler&& handler) {
    asio::async_initiate<Handler, void(ErrorCode)>(
        [&s, role](auto h) {
          auto& st = *s.state_;
          st.teardown = [h = std::move(h)](ErrorCode ec) mutable { std::move(h)(ec); };
          st.teardown_role = role;
          if ((st.pending.empty() && !st.flushing) || st.failed) s.teardownNow();
        },
        handler);
  }

 private:
  struct State {
    explicit State(beast::tcp_stream&& stream)
        : next(std::move(stream)), timer(next.get_executor()) {}
    void noteBacklog() {
      backlog.store(pending.size() + inflight.size(), std::memory_order_relaxed);
    }
    beast::tcp_stream next;
    CoalescingStream* owner = nullptr;  // null once the stream is gone
    std::chrono::milliseconds write_timeout{0};
    std::string pending;   // queued, not yet handed to the socket
    std::string inflight;  // being written now
    std::atomic<size_t> backlog{0};
    bool flushing = false;
    ErrorCode failed;
    // Writers waiting for room: the WebSocket's own and whole batches of messages.
    std::vector<std::move_only_function<void(ErrorCode)>> parked;
    std::move_only_function<void(ErrorCode)> teardown;  // waits for the last flush
    beast::role_type teardown_role = beast::role_type::server;
    asio::steady_timer timer;
    std::uint64_t flush_seq = 0;
  };

  template <class Handler>
  void complete(Handler&& handler, ErrorCode ec, std::size_t n) {
    asio::post(state_->next.get_executor(),
               beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  void teardownNow() {
    auto h = std::move(state_->teardown);
    state_->teardown = nullptr;
    beast::async_teardown(state_->teardown_role, state_->next,
                          [h = std::move(h), state = state_](ErrorCode ec) mutable { h(ec); });
  }

  void writePending() {
    auto& st = *state_;
    if (st.flushing || st.pending.empty() || st.failed) {
      st.noteBacklog();
      return;
    }
    st.flushing = true;
    st.inflight.swap(st.pending);
    st.pending.clear();
    st.noteBacklog();
    std::uint64_t seq = ++st.flush_seq;
    if (st.write_timeout.count() > 0) {
      st.timer.expires_after(st.write_timeout);
      st.timer.async_wait([state = state_, seq](ErrorCode ec) {
        if (ec || seq != state->flush_seq || !state->flushing || !state->owner) return;
        ErrorCode ignored;
        // Cancelled first: Wine closes a socket without ending the write that waits on it.
        state->next.socket().cancel(ignored);
        state->next.socket().close(ignored);
      });
    }
    asio::async_write(st.next, asio::buffer(st.inflight),
                      [state = state_](ErrorCode ec, std::size_t) { flushed(state, ec); });
  }

  static void flushed(const std::shared_ptr<State>& state, ErrorCode ec) {
    auto& st = *state;
    st.flushing = false;
    ++st.flush_seq;
    st.timer.cancel();
    st.inflight.clear();
    // A burst leaves a large buffer behind; an idle connection should not keep it.
    if (st.inflight.capacity() > 4 * kHighWater) std::string().swap(st.inflight);
    if (ec && !st.failed) st.failed = ec;
    if (st.failed) st.pending.clear();  // nothing more will go out
    st.noteBacklog();
    if (!st.owner) return;
    CoalescingStream& self = *st.owner;
    if (!st.failed) self.writePending();
    if (!st.parked.empty() && (st.failed || self.Writable())) {
      for (auto& h : st.parked) {
        asio::post(st.next.get_executor(),
                   [h = std::move(h), ec = st.failed]() mutable { h(ec); });
      }
      st.parked.clear();
    }
    if (st.teardown && (st.failed || (!st.flushing && st.pending.empty()))) self.teardownNow();
  }

  std::shared_ptr<State> state_;
};

}  // namespace kv::net::detail
