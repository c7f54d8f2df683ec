// The tunnel node's wire format: the control address, the handshake that opens every control
// link, the 9-byte frame header, an incremental frame reader with its caps, and the short texts
// the tunnel lines use (I/O reasons, byte counts, durations). Pure functions and one
// single-threaded reader; no sockets here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::tunnel {

// Payload bytes. A frame owns its payload; queues move it along without copying.
using Bytes = std::string;

enum MsgType : std::uint8_t {
  kMsgOpen = 1,
  kMsgData = 2,
  kMsgClose = 3,
  kMsgPing = 4,
  kMsgUDP = 5,
};

inline constexpr std::size_t kFrameHeaderSize = 9;
// The length field counts type, id and payload.
inline constexpr std::uint32_t kMinFrameLength = 5;
inline constexpr std::uint32_t kMaxFrameLength = 16 * 1024 * 1024;
inline constexpr int kDefaultControlPort = 9000;
// The largest chunk of local TCP data in one frame, and the largest datagram.
inline constexpr std::size_t kTcpChunk = 16384;
inline constexpr std::size_t kMaxDatagram = 65536;

// host:port to dial for a control host: used as given when it already names a port, else with
// port 9000 (an IPv6 literal in brackets).
std::string ControlAddr(std::string_view host);

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// "host:port" or "[v6]:port"; false when the text does not split that way.
std::optional<HostPort> SplitHostPort(std::string_view addr);
// host and port as one address; an IPv6 literal goes in brackets.
std::string JoinHostPort(std::string_view host, int port);

struct Handshake {
  std::string control_token;  // sent when not blank
  std::string extra_port_id;  // sent when not blank
  std::string protocol;       // "tcp" or "udp"
  int remote_port = 0;        // sent when above 0
  std::string tunnel_id;
};
// Compact JSON with the members in byte order of their names, strings escaped as the node's
// JSON reader expects (<, > and & as \u003c, \u003e, \u0026).
std::string EncodeHandshake(const Handshake& h);

// The header of one frame with `payload_size` bytes of payload.
void PutFrameHeader(char out[kFrameHeaderSize], std::uint8_t type, std::uint32_t id,
                    std::size_t payload_size);

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes payload;
};

// A frame where the reader holds it, so that its payload can be used without a copy.
struct FrameView {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string_view payload;
  // The payload is in a buffer of its own, which Take hands over without a copy.
  bool own_buffer = false;
};

// Reads frames out of a byte stream. Small frames are cut out of one reusable buffer; a frame
// larger than it gets a buffer of its own that grows with the bytes that arrive, never ahead
// of them, so a declared length costs nothing until its bytes are really sent. An invalid
// length is reported as soon as its four bytes are in. Single-threaded.
class FrameReader {
 public:
  explicit FrameReader(std::size_t buffer_size = 256 * 1024);

  // Where the next read should put its bytes; never empty.
  char* ReadPtr();
  std::size_t ReadSize();
  // `n` bytes were read into ReadPtr().
  void Commit(std::size_t n);
  // The next complete frame; nothing when more bytes are needed. An error ("invalid farwire
  // frame length: N") is final: the stream is unusable.
  Result<std::optional<Frame>> Next();
  // As Next, but the frame stays in the reader until Skip or Take. The views of the frames
  // skipped since the last read stay valid until the next ReadPtr, ReadSize or Commit.
  Result<std::optional<FrameView>> Peek();
  // Drops the frame that Peek gave (its payload was used in place).
  void Skip();
  // The frame that Peek gave, as a frame of its own.
  Frame Take();
  // Bytes held for a frame that is not complete yet.
  std::size_t Pending() const;
  // A payload its frame is done with: a later frame's payload goes into it, without a new
  // allocation. A few are kept, until DropSpares.
  void Recycle(Bytes b);
  void DropSpares() { std::vector<Bytes>().swap(spares_); }

 private:
  void compact();
  Bytes payloadBuffer(std::size_t size);

  Bytes buf_;
  std::vector<Bytes> spares_;
  std::size_t beg_ = 0, end_ = 0;
  std::size_t peeked_ = 0;    // bytes of the frame Peek gave, header included
  bool compact_due_ = false;  // before the next read: made room for a frame
  // A large frame being filled directly.
  bool big_ = false;
  Frame big_frame_;
  std::size_t big_want_ = 0;  // payload bytes the large frame declares
  std::size_t big_have_ = 0;  // payload bytes in it so far
};

// The short reason of a close line: "closed" without an error, else from the error text.
std::string IOReason(std::string_view error_text, bool timeout);
std::string IOReason(const Error& err);

// "0B", "1.5KB", "20.0MB".
std::string FmtBytes(std::int64_t n);
// Whole seconds as "45s", "2m0s", "1h2m3s" (rounded to the nearest second).
std::string FmtDuration(std::chrono::nanoseconds d);

}  // namespace kv::tunnel
