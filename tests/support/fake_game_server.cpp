// A stand-in game server for tests: prints a banner on standard output and a line on standard
// error, echoes what it reads, and obeys a few words:
//   "stop", "quit"  end it with the stop code (0 unless --stop-code), unless --ignore-stop
//   "crash"         ends it with exit code 3
//   "exit N"        ends it with exit code N
//   "flood N"       prints N lines of about 85 bytes as fast as it can
//   "err TEXT"      prints TEXT on standard error
//   "env NAME"      prints "env NAME=<value>"
//   "spawn"         starts a grandchild that sleeps until killed and prints "grandchild <pid>"
//   "sleep MS"      pauses
//   "identity"      prints "identity <pid>", on Windows followed by its creation time (the
//                   FILETIME count), which is what running.json's identity token holds
// Arguments: --banner TEXT, --exit-on-start CODE, --ignore-stop, --stop-code N,
// --grandchild (spawn one at start), --flood N (flood at start), --stop-delay MS (a stop, or
// the end of its input, takes that long, as a game saving its world does), --tick-forever
// (after the banner, reads nothing and prints "tick" every 100 ms until it is killed, whether
// or not anyone reads it), --listen PORT
// (players: a TCP port on 127.0.0.1 that greets each connection with "welcome to the demo
// world" and echoes what it is sent; each connection is logged).
// Copied as bedrock_server(.exe) into a stand-in Bedrock release, whose start script passes no
// arguments, it greets with the real server's ready line instead.
// It builds for Windows too, where a start.bat under Wine runs it.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

#ifdef _WIN32
// The grandchild is this program again, told to sleep until it is killed.
void spawnGrandchild() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  std::wstring cmd = L"\"" + self + L"\" --sleep-forever";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi)) {
    std::cerr << "fake game server: cannot start a grandchild" << std::endl;
    return;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::cout << "grandchild " << pi.dwProcessId << std::endl;
}
void printIdentity() {
  FILETIME created{}, exited{}, kernel{}, user{};
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  const unsigned long long t =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  std::cout << "identity " << ::GetCurrentProcessId() << ' ' << t << std::endl;
}
#else
void printIdentity() { std::cout << "identity " << ::getpid() << std::endl; }

void spawnGrandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  std::cout << "grandchild " << pid << std::endl;
}
#endif

void flood(long n) {
  static const std::string pad(64, 'x');
  for (long i = 0; i < n; ++i) std::cout << "flood line " << i << ' ' << pad << '\n';
  std::cout << std::flush;
}

namespace asio = boost::asio;
using asio::ip::tcp;

// One player: the greeting, then every byte it sends comes back.
void echo(std::shared_ptr<tcp::socket> sock, std::shared_ptr<std::array<char, 4096>> buf) {
  sock->async_read_some(asio::buffer(*buf),
                        [sock, buf](boost::system::error_code ec, std::size_t n) {
                          if (ec) return;
                          asio::async_write(*sock, asio::buffer(buf->data(), n),
                                            [sock, buf](boost::system::error_code ec, std::size_t) {
                                              if (!ec) echo(sock, buf);
                                            });
                        });
}

void acceptPlayers(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    std::cout << "player connected" << std::endl;
    static const std::string kGreeting = "welcome to the demo world\n";
    asio::async_write(*sock, asio::buffer(kGreeting),
                      [sock](boost::system::error_code ec, std::size_t) {
                        if (!ec) echo(sock, std::make_shared<std::array<char, 4096>>());
                      });
    acceptPlayers(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::string banner = "fake game server ready";
  if (argc > 0) {
    std::string self = argv[0];
    self = self.substr(self.find_last_of("/\\") + 1);
    if (self == "bedrock_server" || self == "bedrock_server.exe") banner = "[INFO] Server started.";
  }
  bool ignore_stop = false;
  int stop_code = 0;
  bool grandchild = false;
  bool tick_forever = false;
  long flood_at_start = 0;
  long stop_delay_ms = 0;
  int listen_port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--banner" && i + 1 < argc) banner = argv[++i];
    if (a == "--exit-on-start" && i + 1 < argc) return std::atoi(argv[++i]);
    if (a == "--ignore-stop") ignore_stop = true;
    if (a == "--stop-code" && i + 1 < argc) stop_code = std::atoi(argv[++i]);
    if (a == "--grandchild") grandchild = true;
    if (a == "--tick-forever") tick_forever = true;
    if (a == "--flood" && i + 1 < argc) flood_at_start = std::atol(argv[++i]);
    if (a == "--stop-delay" && i + 1 < argc) stop_delay_ms = std::atol(argv[++i]);
    if (a == "--listen" && i + 1 < argc) listen_port = std::atoi(argv[++i]);
    if (a == "--sleep-forever") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::jthread players;
  if (listen_port > 0) {
    boost::system::error_code ec;
    acceptor.emplace(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(listen_port));
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "fake game server: cannot listen on port " << listen_port << ": " << ec.message()
                << std::endl;
      return 4;
    }
    acceptPlayers(*acceptor);
    players = std::jthread([&io] { io.run(); });
  }
  // Players are let go on every way out.
  struct StopPlayers {
    asio::io_context& io;
    ~StopPlayers() { io.stop(); }
  } stop_players{io};
  auto stopping = [&] {
    std::cout << "stopping" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_delay_ms));
  };
  std::cout << banner << std::endl;
  std::cerr << "fake game server: logging to stderr" << std::endl;
  if (grandchild) spawnGrandchild();
  if (flood_at_start > 0) flood(flood_at_start);
  while (tick_forever) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cout.clear();  // its reader may be gone: it goes on all the same
    std::cout << "tick" << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if ((line == "stop" || line == "quit") && !ignore_stop) {
      stopping();
      return stop_code;
    }
    if (line == "crash") {
      std::cerr << "fatal: crash requested" << std::endl;
      return 3;
    }
    if (line.rfind("exit ", 0) == 0) return std::atoi(line.c_str() + 5);
    if (line.rfind("flood ", 0) == 0) {
      flood(std::atol(line.c_str() + 6));
      continue;
    }
    if (line.rfind("err ", 0) == 0) {
      std::cerr << line.substr(4) << std::endl;
      continue;
    }
    if (line.rfind("env ", 0) == 0) {
      const char* v = std::getenv(line.c_str() + 4);
      std::cout << "env " << line.substr(4) << "=" << (v ? v : "") << std::endl;
      continue;
    }
    if (line == "identity") {
      printIdentity();
      continue;
    }
    if (line == "spawn") {
      spawnGrandchild();
      continue;
    }
    if (line.rfind("sleep ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(line.c_str() + 6)));
      continue;
    }
    std::cout << "echo: " << line << std::endl;
  }
  if (stop_delay_ms > 0) stopping();
  return 0;
}
