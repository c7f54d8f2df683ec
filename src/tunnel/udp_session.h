// One remote UDP peer as this PC sees it: a UDP socket connected to the local server (a fresh
// source port per session), the datagrams from the node waiting for it, and the pumps both
// ways. Runs on its client's strand; every handler keeps the session and its client alive.
// A full queue drops its oldest datagram: a datagram never holds the control link back.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "tunnel/client.h"
#include "tunnel/inbound_queue.h"

namespace kv::tunnel {

class UdpSession : public std::enable_shared_from_this<UdpSession> {
 public:
  // Made for a slot of the client's session budget, which Close gives back.
  UdpSession(Client& client, std::uint32_t id);
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  std::uint32_t id() const { return id_; }
  // A socket connected to `host` and the client's local port.
  Status Open(const std::string& host);
  // Starts reading what the local server answers.
  void Start();
  // A datagram of the remote peer for the local server.
  void Deliver(Bytes payload);
  // Takes what the local server has sent now, without waiting; the session's own reads go on.
  void Poll();
  // Closes the socket and drops what waits; gives back the budget slot. Runs once.
  void Close();
  Clock::time_point LastActivity() const { return last_activity_; }
  // Whether the local server has sent anything back on this session yet.
  bool Answered() const { return answered_; }
  bool Closed() const { return closed_; }
  // A send that the system has kept waiting since this time, if one does.
  std::optional<Clock::time_point> SendingSince() const;

 private:
  using error_code = boost::system::error_code;
  void sendNext();
  enum class Took { kAll, kMore, kClosed };
  // Reads a few datagrams without waiting and queues them for the node.
  Took receiveSome();
  void readReady();
  void awaitReadable();
  // Ends the session on a failure of its socket (silently: UDP has no close frame).
  void fail();

  Client& c_;
  const std::uint32_t id_;
  boost::asio::ip::udp::socket sock_;
  InboundQueue in_;
  bool closed_ = false;
  bool sending_ = false;  // waiting for room toward the local server
  bool answered_ = false;
  Clock::time_point send_started_{};
  Clock::time_point last_activity_{};
};

}  // namespace kv::tunnel
