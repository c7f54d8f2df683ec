#include "tunnel/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "platform/sockets.h"

namespace kv::tunnel {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint32_t getBE32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

void putBE32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = addr.substr(close + 2);
    if (!allDigits(port)) return std::nullopt;
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(port)};
  }
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view port = addr.substr(colon + 1);
  if (!allDigits(port)) return std::nullopt;
  return HostPort{std::string(addr.substr(0, colon)), std::string(port)};
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string ControlAddr(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (SplitHostPort(h)) return std::string(h);
  return JoinHostPort(h, kDefaultControlPort);
}

std::string EncodeHandshake(const Handshake& h) {
  std::string out = "{";
  auto member = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, name);
    out += ':';
  };
  if (!base::TrimSpace(h.control_token).empty()) {
    member("control_token");
    base::AppendJSONString(out, h.control_token);
  }
  if (!base::TrimSpace(h.extra_port_id).empty()) {
    member("extra_port_id");
    base::AppendJSONString(out, h.extra_port_id);
  }
  member("protocol");
  base::AppendJSONString(out, h.protocol);
  if (h.remote_port > 0) {
    member("remote_port");
    out += std::to_string(h.remote_port);
  }
  member("tunnel_id");
  base::AppendJSONString(out, h.tunnel_id);
  out += '}';
  return out;
}

void PutFrameHeader(char out[kFrameHeaderSize], std::uint8_t type, std::uint32_t id,
                    std::size_t payload_size) {
  putBE32(out, static_cast<std::uint32_t>(payload_size + kMinFrameLength));
  out[4] = static_cast<char>(type);
  putBE32(out + 5, id);
}

FrameReader::FrameReader(std::size_t buffer_size)
    : buf_(std::max<std::size_t>(buffer_size, 64), '\0') {}

char* FrameReader::ReadPtr() {
  if (big_) return big_frame_.payload.data() + big_have_;
  if (compact_due_ || end_ == buf_.size()) compact();
  return buf_.data() + end_;
}

std::size_t FrameReader::ReadSize() {
  if (big_) {
    if (big_have_ == big_frame_.payload.size()) {
      // Grow with what arrived: double, at most up to the declared size.
      std::size_t grown = std::max<std::size_t>(big_have_ * 2, buf_.size());
      big_frame_.payload.resize(std::min(big_want_, grown));
    }
    return big_frame_.payload.size() - big_have_;
  }
  if (compact_due_ || end_ == buf_.size()) compact();
  return buf_.size() - end_;
}

void FrameReader::Commit(std::size_t n) {
  if (big_) {
    big_have_ += n;
  } else {
    end_ += n;
  }
}

void FrameReader::compact() {
  compact_due_ = false;
  if (beg_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
  end_ -= beg_;
  beg_ = 0;
}

void FrameReader::Recycle(Bytes b) {
  constexpr std::size_t kKept = 8;
  if (spares_.size() >= kKept || b.capacity() < 1024) return;
  spares_.push_back(std::move(b));
}

Bytes FrameReader::payloadBuffer(std::size_t size) {
  for (std::size_t i = spares_.size(); i-- > 0;) {
    // Not a large buffer for a small payload: it would hold on to the memory while it waits.
    if (spares_[i].capacity() >= size && spares_[i].capacity() <= 2 * size) {
      Bytes b = std::move(spares_[i]);
      spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(i));
      return b;
    }
  }
  return Bytes();
}

std::size_t FrameReader::Pending() const {
  return big_ ? big_have_ + kFrameHeaderSize : end_ - beg_;
}

Result<std::optional<Frame>> FrameReader::Next() {
  auto view = Peek();
  if (!view) return Fail(view.error());
  if (!*view) return std::optional<Frame>();
  return std::optional<Frame>(Take());
}

Result<std::optional<FrameView>> FrameReader::Peek() {
  if (big_) {
    if (big_have_ < big_want_) return std::optional<FrameView>();
    return std::optional<FrameView>(FrameView{.type = big_frame_.type,
                                              .id = big_frame_.id,
                                              .payload = big_frame_.payload,
                                              .own_buffer = true});
  }
  std::size_t have = end_ - beg_;
  if (have < 4) return std::optional<FrameView>();
  std::uint32_t length = getBE32(buf_.data() + beg_);
  if (length < kMinFrameLength || length > kMaxFrameLength) {
    return Fail(fmt::format("invalid farwire frame length: {}", length));
  }
  std::size_t total = 4 + std::size_t{length};
  if (have >= total) {
    peeked_ = total;
    return std::optional<FrameView>(FrameView{
        .type = static_cast<std::uint8_t>(buf_[beg_ + 4]),
        .id = getBE32(buf_.data() + beg_ + 5),
        .payload =
            std::string_view(buf_.data() + beg_ + kFrameHeaderSize, total - kFrameHeaderSize)});
  }
  // Memory moves only before the next read: the frames skipped so far may still be in use.
  if (total <= buf_.size()) {
    // Fits the buffer once the rest arrives; make room behind it.
    if (buf_.size() - beg_ < total) compact_due_ = true;
    return std::optional<FrameView>();
  }
  // Larger than the buffer: once its header is in, the frame continues in its own buffer.
  if (have < kFrameHeaderSize) {
    compact_due_ = true;
    return std::optional<FrameView>();
  }
  big_ = true;
  big_frame_ = Frame{};
  big_frame_.type = static_cast<std::uint8_t>(buf_[beg_ + 4]);
  big_frame_.id = getBE32(buf_.data() + beg_ + 5);
  big_want_ = length - kMinFrameLength;
  std::size_t already = have - kFrameHeaderSize;
  big_frame_.payload.assign(buf_.data() + beg_ + kFrameHeaderSize, already);
  big_have_ = already;
  beg_ = end_ = 0;
  return std::optional<FrameView>();
}

void FrameReader::Skip() {
  if (big_) {
    big_ = false;
    big_have_ = big_want_ = 0;
    Recycle(std::move(big_frame_.payload));
    big_frame_ = Frame{};
    return;
  }
  beg_ += peeked_;
  peeked_ = 0;
  if (beg_ == end_) beg_ = end_ = 0;
}

Frame FrameReader::Take() {
  if (big_) {
    big_ = false;
    big_have_ = big_want_ = 0;
    return std::move(big_frame_);
  }
  Frame f;
  f.type = static_cast<std::uint8_t>(buf_[beg_ + 4]);
  f.id = getBE32(buf_.data() + beg_ + 5);
  f.payload = payloadBuffer(peeked_ - kFrameHeaderSize);
  f.payload.assign(buf_.data() + beg_ + kFrameHeaderSize, peeked_ - kFrameHeaderSize);
  Skip();
  return f;
}

std::string IOReason(std::string_view error_text, bool timeout) {
  if (timeout) return "i/o timeout";
  std::string lower = base::ToLower(error_text);
  if (lower.find("reset") != std::string::npos ||
      lower.find("forcibly closed") != std::string::npos) {
    return "connection reset by peer";
  }
  if (lower.find("broken pipe") != std::string::npos) return "broken pipe";
  if (lower.find("closed") != std::string::npos) return "connection closed";
  return "i/o error";
}

std::string IOReason(const Error& err) {
  return IOReason(err.What(), Is(err, platform::ErrTimeout));
}

std::string FmtBytes(std::int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f}MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.1f}KB", static_cast<double>(n) / 1024.0);
}

std::string FmtDuration(std::chrono::nanoseconds d) {
  long long s = (d.count() + 500'000'000) / 1'000'000'000;
  if (s < 0) s = 0;
  long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

}  // namespace kv::tunnel
