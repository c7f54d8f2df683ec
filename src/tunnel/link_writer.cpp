// The way out of a tunnel client: frames are queued (pings, datagrams and reliable frames, see
// queues.h), producers of reliable frames wait while the queue is full, and one writer sends
// what is queued in gather writes of up to a few hundred KiB on the control link, with a
// deadline after which the link counts as lost. The pinger lives here too.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/sockets.h"
#include "tunnel/client.h"

namespace kv::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Frames in one gather write: two buffers each, and two for a frame written in part, within
// the 64 buffers one socket operation takes.
constexpr std::size_t kWriterGatherFrames = 31;
// Gather writes the writer makes before it lets the others run.
constexpr int kWriterTurns = 16;

bool writerWouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::string writerSysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace

void Client::writeFrame(std::uint8_t type, std::uint32_t id, Bytes payload) {
  OutFrame f{.type = type,
             .id = id,
             .payload = std::move(payload),
             .queued_at = Clock::now(),
             .epoch = epoch_};
  if (type == kMsgPing) {
    queues_.PushPriority(std::move(f));
  } else if (type == kMsgUDP) {
    queues_.PushUDP(std::move(f));
  } else {
    Status st;
    (void)writeReliable(type, id, std::move(f.payload), &st, [](Status) {});
    return;
  }
  // A datagram or a ping goes out now when the link has room: a posted writer would run only
  // after every relay that is ready has had its turn.
  if (!writer_running_ && !writing_) {
    kickWriter();
    return;
  }
  if (!writer_running_) {
    writeWhileWaiting();
    return;
  }
  scheduleWriter();
}

void Client::writeWhileWaiting() {
  // The writer waits for room, but the link may have taken some by now: the wake-up that says so
  // is queued behind the relays' turns. Whatever is written in part still goes on first.
  if (!link_ || link_->lost) return;
  writer_running_ = true;
  auto now = Clock::now();
  bool made_room = false;
  error_code ec;
  std::size_t written = writeBatch(now, ec, &made_room);
  writer_running_ = false;
  if (ec && !writerWouldBlock(ec)) {
    writeFailed(link_, ec);
    return;
  }
  if (written > 0) write_deadline_ = now + opts_.write_timeout;
  if (made_room) serviceWaiters();
}

bool Client::writeReliable(std::uint8_t type, std::uint32_t id, Bytes payload, Status* st,
                           std::function<void(Status)> later) {
  if (stopped_.load()) {
    *st = Fail("farwire tunnel stopped");
    return true;
  }
  if (ctx_.Done()) {
    *st = Fail(ctx_.Err().error());
    return true;
  }
  auto now = Clock::now();
  OutFrame f{
      .type = type, .id = id, .payload = std::move(payload), .queued_at = now, .epoch = epoch_};
  auto fit = queues_.CanPushReliable(type, id, f.payload.size());
  if (fit == OutboundQueues::Fit::kYes) {
    queues_.PushReliable(std::move(f));
    scheduleWriter();
    *st = Ok();
    return true;
  }
  std::optional<Clock::time_point> slow;
  if (fit == OutboundQueues::Fit::kByteBound) slow = now;
  waiters_.push_back(Waiter{std::move(f), now, slow, std::move(later)});
  armWaiterTimer();
  return false;
}

void Client::serviceWaiters() {
  if (waiters_.empty()) return;
  auto now = Clock::now();
  std::vector<std::pair<std::function<void(Status)>, Status>> settled;
  bool pushed = false;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto fit = queues_.CanPushReliable(it->frame.type, it->frame.id, it->frame.payload.size());
    if (fit == OutboundQueues::Fit::kYes) {
      queues_.PushReliable(std::move(it->frame));
      settled.emplace_back(std::move(it->later), Ok());
      it = waiters_.erase(it);
      pushed = true;
      continue;
    }
    if (fit == OutboundQueues::Fit::kByteBound) {
      if (!it->slow_since) it->slow_since = now;
      if (now - *it->slow_since >= opts_.slow_consumer_limit) {
        settled.emplace_back(
            std::move(it->later),
            Fail(fmt::format("slow_consumer: conn {} has more than {} MiB pending", it->frame.id,
                             queues_.limits().pending_per_conn / (1024 * 1024))));
        it = waiters_.erase(it);
        continue;
      }
    } else {
      it->slow_since.reset();
    }
    if (now - it->started >= opts_.queue_full_limit) {
      debugf(fmt::format("{}: send_queue_full for {}; forcing control reconnect", target_.key,
                         FmtDuration(opts_.queue_full_limit)));
      forceControlLoss(nullptr);
      settled.emplace_back(std::move(it->later), Fail("send_queue_full"));
      it = waiters_.erase(it);
      continue;
    }
    ++it;
  }
  armWaiterTimer();
  if (pushed) scheduleWriter();
  for (auto& [fn, st] : settled) {
    if (!st) {
      fn(std::move(st));  // a refused producer ends its relay now, before any reconnect
      continue;
    }
    // Admitted producers go on in turns of their own: no recursion through the writer.
    asio::post(strand_, [fn = std::move(fn)]() mutable { fn(Ok()); });
  }
}

void Client::armWaiterTimer() {
  if (waiters_.empty()) {
    if (waiter_timer_armed_) waiter_timer_.cancel();
    return;
  }
  auto earliest = Clock::time_point::max();
  for (const auto& w : waiters_) {
    earliest = std::min(earliest, w.started + opts_.queue_full_limit);
    if (w.slow_since) earliest = std::min(earliest, *w.slow_since + opts_.slow_consumer_limit);
  }
  if (waiter_timer_armed_ && waiter_timer_.expiry() == earliest) return;
  waiter_timer_armed_ = true;
  waiter_timer_.expires_at(earliest);
  auto self = shared_from_this();
  waiter_timer_.async_wait([self](const error_code& ec) {
    if (ec) return;  // re-armed or cancelled
    self->waiter_timer_armed_ = false;
    self->serviceWaiters();
  });
}

void Client::failWaiters(const Error& err) {
  auto waiting = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiting) w.later(Fail(err));
}

void Client::resetWriter() {
  writing_ = false;
  out_pending_ = false;
  out_offset_ = 0;
  out_.payload = Bytes();
}

std::size_t Client::writeBatch(Clock::time_point now, error_code& ec, bool* made_room) {
  // The frame written in part goes on first; after it whatever leaves next, looked at in place
  // and taken off the queues only once written.
  iov_.clear();
  std::size_t bytes = 0;
  if (out_pending_) {
    std::size_t total = kFrameHeaderSize + out_.payload.size();
    if (out_offset_ < kFrameHeaderSize) {
      iov_.push_back(asio::buffer(out_header_ + out_offset_, kFrameHeaderSize - out_offset_));
      iov_.push_back(asio::buffer(out_.payload));
    } else {
      iov_.push_back(asio::buffer(out_.payload) + (out_offset_ - kFrameHeaderSize));
    }
    bytes = total - out_offset_;
  }
  std::size_t frames = 0;
  // Sized once: the buffers point into it.
  if (headers_.size() < kWriterGatherFrames) headers_.resize(kWriterGatherFrames);
  queues_.ForEachNext(now, [&](const OutFrame& f) {
    if (frames == kWriterGatherFrames || (frames > 0 && bytes >= opts_.gather_bytes)) {
      return false;
    }
    PutFrameHeader(headers_[frames].data(), f.type, f.id, f.payload.size());
    iov_.push_back(asio::buffer(headers_[frames]));
    if (!f.payload.empty()) iov_.push_back(asio::buffer(f.payload));
    bytes += kFrameHeaderSize + f.payload.size();
    frames++;
    return true;
  });
  if (iov_.empty()) return 0;
  const std::size_t written = link_->sock.write_some(iov_, ec);
  if (ec) return 0;
  std::size_t left = written;
  if (out_pending_) {
    std::size_t rest = kFrameHeaderSize + out_.payload.size() - out_offset_;
    if (left < rest) {
      out_offset_ += left;
      return written;
    }
    left -= rest;
    out_pending_ = false;
    out_.payload = Bytes();
  }
  for (std::size_t i = 0; i < frames && left > 0; ++i) {
    bool took = false;
    auto f = queues_.Pop(now, &took);
    *made_room = *made_room || took;
    std::size_t size = kFrameHeaderSize + f->payload.size();
    if (left >= size) {
      left -= size;
      if (f->type == kMsgData) recycleBuffer(std::move(f->payload));
      continue;
    }
    // Written in part: this frame goes on before anything else.
    out_ = std::move(*f);
    std::memcpy(out_header_, headers_[i].data(), kFrameHeaderSize);
    out_offset_ = left;
    out_pending_ = true;
    left = 0;
  }
  return written;
}

void Client::scheduleWriter() {
  // What the producers of this turn queue goes out together, in one gather write.
  if (writer_scheduled_) return;
  writer_scheduled_ = true;
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    self->writer_scheduled_ = false;
    self->kickWriter();
  });
}

void Client::kickWriter() {
  if (writing_ || writer_running_ || !link_ || link_->lost) return;
  writer_running_ = true;
  auto now = Clock::now();
  bool made_room = false;
  int turn = 0;
  for (; turn < kWriterTurns; ++turn) {
    if (!out_pending_ && queues_.Empty()) break;
    error_code ec;
    std::size_t written = writeBatch(now, ec, &made_room);
    if (ec && !writerWouldBlock(ec)) {
      writer_running_ = false;
      writeFailed(link_, ec);
      return;
    }
    if (!ec) {
      serveDatagrams(written);
      // A read of the link there may have ended it.
      if (!link_ || link_->lost) break;
    }
    if (!ec && !out_pending_) continue;  // whole frames went: there may be room for more
    // The link is full: go on when it takes more, within the write deadline.
    writing_ = true;
    write_deadline_ = now + opts_.write_timeout;
    write_timed_out_ = false;
    armWriteWatchdog();
    auto self = shared_from_this();
    link_->sock.async_wait(tcp::socket::wait_write, [self, link = link_](const error_code& ec) {
      if (link != self->link_) return;  // the reconnect started afresh
      self->writing_ = false;
      if (ec) {
        self->writeFailed(link, ec);
        return;
      }
      self->kickWriter();
    });
    break;
  }
  if (turn == kWriterTurns) {
    // Let the reader and the relays have a turn before the next frames.
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->kickWriter(); });
  }
  writer_running_ = false;
  if (made_room) serviceWaiters();
}

void Client::writeFailed(const LinkPtr& link, const error_code& ec) {
  bool timed_out = write_timed_out_;
  write_timed_out_ = false;
  if (link != link_ || stopped_.load()) return;
  if (link->lost && !timed_out) return;  // closed on purpose; the reconnect follows
  resetWriter();
  std::string why = timed_out ? "write: i/o timeout" : "write: " + writerSysText(ec);
  debugf(fmt::format("{}: writer_timeout/control_link_lost: {}", target_.key, why));
  forceControlLoss(link.get());
}

void Client::armWriteWatchdog() {
  if (write_timer_armed_) return;
  write_timer_armed_ = true;
  write_timer_.expires_at(write_deadline_);
  auto self = shared_from_this();
  write_timer_.async_wait([self](const error_code& ec) {
    self->write_timer_armed_ = false;
    if (ec || !self->writing_ || !self->link_) return;
    if (Clock::now() >= self->write_deadline_) {
      // The pending wait ends with the link's close and reports the time-out.
      self->write_timed_out_ = true;
      auto link = self->link_;
      self->writing_ = false;
      self->writeFailed(link, asio::error::timed_out);
      return;
    }
    self->armWriteWatchdog();
  });
}

void Client::schedulePing(std::chrono::milliseconds after) {
  ping_timer_.expires_after(after);
  auto self = shared_from_this();
  ping_timer_.async_wait([self](const error_code& ec) {
    if (ec || self->ctx_.Done() || self->reader_ended_) return;
    self->writeFrame(kMsgPing, 0, Bytes());
    self->schedulePing(self->opts_.ping_every);
  });
}

}  // namespace kv::tunnel
