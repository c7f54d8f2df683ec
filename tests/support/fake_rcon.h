// Remote-console stand-ins on 127.0.0.1 written from the wire protocols: a Source RCON server
// (TCP) and a GoldSrc RCON server (UDP). Each answers with a reply function and records the
// commands it ran. Thread-safe. Each serves on a thread of its own (an Asio loop, so that they
// run on every system).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::testing {

class FakeSourceRcon {
 public:
  struct Options {
    std::string password = "secret";
    // Reply text of a command.
    std::function<std::string(const std::string&)> reply = [](const std::string& c) {
      return "ran " + c;
    };
    size_t split = 0;               // > 0: the reply goes out in pieces of this many bytes
    bool empty_before_auth = true;  // an empty response-value packet before the auth answer
    int ip_version = 4;             // 6 listens on ::1
  };
  FakeSourceRcon() : FakeSourceRcon(Options{}) {}
  explicit FakeSourceRcon(Options opts);
  ~FakeSourceRcon();
  int Port() const { return port_; }
  std::vector<std::string> Commands() const;
  int AuthAttempts() const { return auth_attempts_.load(); }

 private:
  struct Loop;
  struct Connection;
  void accept();
  void readPacket(std::shared_ptr<Connection> c);
  void answer(Connection& c, int id, int type, const std::string& body);
  Options opts_;
  int port_ = 0;
  std::atomic<int> auth_attempts_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::unique_ptr<Loop> loop_;
};

// Raw packet writer for tests that speak Source RCON wrongly on purpose.
std::string SourcePacketBytes(int id, int type, const std::string& body);

// A TCP listener on 127.0.0.1 that sends `bytes` to every connection and then waits for it to
// close.
class RawTcpServer {
 public:
  explicit RawTcpServer(std::string bytes);
  ~RawTcpServer();
  int Port() const { return port_; }

 private:
  struct Loop;
  void accept();
  void drain();
  std::string bytes_;
  int port_ = 0;
  std::unique_ptr<Loop> loop_;
};

class FakeGoldSrcRcon {
 public:
  struct Options {
    std::string password = "secret";
    std::string challenge = "123456789";
    // The datagrams answering a command (the reply function's result gets the plain header).
    std::function<std::vector<std::string>(const std::string&)> datagrams;
  };
  FakeGoldSrcRcon() : FakeGoldSrcRcon(Options{}) {}
  explicit FakeGoldSrcRcon(Options opts);
  ~FakeGoldSrcRcon();
  int Port() const { return port_; }
  std::vector<std::string> Commands() const;
  // FF FF FF FF 'l' + text.
  static std::string Plain(const std::string& text);
  // FE FF FF FF, a 5-byte split header, then `fragment`.
  static std::string Split(const std::string& fragment);

 private:
  struct Loop;
  void receive();
  void answer(const std::string& msg);
  Options opts_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace kv::testing
