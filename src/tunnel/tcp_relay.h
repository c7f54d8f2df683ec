// One remote player's TCP connection as this PC sees it: the connection to the local server
// (dialled where the tunnel's host state says), the data from the node waiting for that
// server, and the pumps both ways. Runs on its client's strand; every handler keeps the relay
// and its client alive.
//
// A relay whose local server falls behind holds the control link's reader (256 buffers or
// 8 MiB waiting) until the server has taken all but a quarter; it ends when its server takes
// nothing for the local write deadline, or holds the link beyond the hold limit.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/relay_ports.h"
#include "tunnel/client.h"
#include "tunnel/inbound_queue.h"

namespace kv::tunnel {

class TcpRelay : public std::enable_shared_from_this<TcpRelay> {
 public:
  // Made for a slot of the client's relay budget, which Close gives back.
  TcpRelay(Client& client, std::uint32_t id);
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint32_t id() const { return id_; }
  bool closed() const { return closed_; }
  std::size_t QueuedBytes() const { return in_.Bytes(); }
  std::int64_t BytesIn() const { return bytes_in_; }
  std::int64_t BytesOut() const { return bytes_out_; }
  Clock::time_point Created() const { return created_; }

  // Dials the local server; the pumps start once it answers.
  void Begin();
  // Data from the remote player, kept until the local server takes it; may hold the reader.
  void Deliver(Bytes payload);
  // Whether data can go to the local server now, ahead of nothing.
  bool CanWriteNow() const { return connected_ && !closed_ && !writing_ && in_.Empty(); }
  // Writes payloads that lie in the reader's buffer; keeps a copy of what the server did not
  // take. Only when CanWriteNow.
  void WriteDirect(std::span<const std::string_view> payloads);
  // Closes the local connection and drops what waits; gives back the hold and the budget
  // slot. Runs once.
  void Close();
  // The remote player hung up: nothing more is read from the local server, and the relay
  // closes once the server has taken what waits for it (or at once when nothing does).
  void CloseWhenWritten();

 private:
  enum class Stage { kExplicit, kCached, kProbe, kFallback };
  using error_code = boost::system::error_code;

  // Picks the next address to try (explicit host, cached host, probes, 127.0.0.1).
  void dialNext();
  // Every connection a relay makes to its local target starts here.
  void dialLocalTarget(const std::string& host, std::chrono::milliseconds timeout);
  void dialed(const std::string& host);
  void dialFailed(const Error& err);

  // Queues a payload for the local server; false when that ended the relay.
  bool enqueue(Bytes payload);
  void writeNext();
  void awaitWritable();
  void writeFailed(const Error& err);
  void readReady();
  void awaitReadable();
  // The relay's own ending: its line, and a close frame when it was still current.
  void end(const std::string& reason, const std::string& side);

  void holdLink();
  void releaseIfCaughtUp();
  // One timer watches the dial, the write deadline and the hold limit.
  void armTimer();
  void onTimer();

  Client& c_;
  const std::uint32_t id_;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer timer_;
  InboundQueue in_;
  std::size_t front_offset_ = 0;  // bytes of the oldest buffer already written
  const Clock::time_point created_;
  std::int64_t bytes_in_ = 0;
  std::int64_t bytes_out_ = 0;

  bool closed_ = false;
  bool connected_ = false;
  bool writing_ = false;  // waiting for room toward the local server
  bool write_scheduled_ = false;
  Clock::time_point write_deadline_{};
  bool holding_ = false;
  bool held_out_ = false;       // held the link for the hold limit; backlogged since
  bool remote_closed_ = false;  // closes once what waits is written
  Client::ReaderHold hold_ = 0;
  Clock::time_point hold_since_{};
  bool timer_armed_ = false;
  Clock::time_point timer_at_{};

  Stage stage_ = Stage::kExplicit;
  std::vector<std::string> probes_;
  std::size_t next_probe_ = 0;
  bool dialing_ = false;
  Clock::time_point dial_deadline_{};
  bool dial_timed_out_ = false;
  platform::RelayPortMark relay_mark_;  // tells the panel this connection is a visitor's
};

}  // namespace kv::tunnel
