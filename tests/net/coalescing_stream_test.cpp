#include "net/detail/coalescing_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace kv::net::detail {
namespace {

using namespace std::chrono_literals;

struct Connected {
  asio::io_context io;
  tcp::socket peer{io};
  std::unique_ptr<CoalescingStream> stream;

  Connected() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket ours(io);
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
    stream = std::make_unique<CoalescingStream>(beast::tcp_stream(std::move(ours)), 30s);
  }
};

// The WebSocket above this layer can be freed while a write it queued is half done and the
// completion of its first part already waits in the queue (a time-out, the server stopping):
// that completion goes on writing, and must find a stream, then end the connection.
TEST(CoalescingStreamTest, AStreamFreedWithAWriteHalfDoneEndsTheConnection) {
  for (size_t size : {size_t{64} << 20, size_t{1} << 10}) {
    SCOPED_TRACE(size);
    Connected c;
    // More than the socket's buffers hold while the peer reads nothing: the first part is
    // written at once and its completion queued, the rest is left for later.
    c.stream->QueueFrames(std::string(size, 'x'));
    EXPECT_FALSE(c.stream->Flush());
    c.stream.reset();
    c.io.run();  // no handler may be left waiting, or this never returns

    std::string got(1 << 16, '\0');
    size_t total = 0;
    ErrorCode ec;
    while (!ec) total += c.peer.read_some(asio::buffer(got), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_LE(total, size);
  }
}

// Everything queued reaches the peer, in order, when the stream outlives its writes.
TEST(CoalescingStreamTest, QueuedFramesArriveWholeAndInOrder) {
  Connected c;
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    std::string payload(static_cast<size_t>(i) * 97 % 3000, static_cast<char>('a' + i % 26));
    std::string frame;
    AppendTextFrame(frame, payload);
    EXPECT_EQ(frame.size(), TextFrameSize(payload.size()));
    c.stream->QueueTextFrame(payload);
    sent += frame;
  }
  EXPECT_FALSE(c.stream->Flush());
  std::string got(sent.size(), '\0');
  std::thread reader([&] { asio::read(c.peer, asio::buffer(got)); });
  c.io.run();
  reader.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(c.stream->Backlog(), 0u);
}

}  // namespace
}  // namespace kv::net::detail
