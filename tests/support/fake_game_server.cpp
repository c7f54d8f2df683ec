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
// Arguments: --banner TEXT, --exit-on-start CODE, --ignore-stop, --stop-code N,
// --grandchild (spawn one at start), --flood N (flood at start), --stop-delay MS (a stop, or
// the end of its input, takes that long, as a game saving its world does).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

void spawnGrandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  std::cout << "grandchild " << pid << std::endl;
}

void flood(long n) {
  static const std::string pad(64, 'x');
  for (long i = 0; i < n; ++i) std::cout << "flood line " << i << ' ' << pad << '\n';
  std::cout << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::string banner = "fake game server ready";
  bool ignore_stop = false;
  int stop_code = 0;
  bool grandchild = false;
  long flood_at_start = 0;
  long stop_delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--banner" && i + 1 < argc) banner = argv[++i];
    if (a == "--exit-on-start" && i + 1 < argc) return std::atoi(argv[++i]);
    if (a == "--ignore-stop") ignore_stop = true;
    if (a == "--stop-code" && i + 1 < argc) stop_code = std::atoi(argv[++i]);
    if (a == "--grandchild") grandchild = true;
    if (a == "--flood" && i + 1 < argc) flood_at_start = std::atol(argv[++i]);
    if (a == "--stop-delay" && i + 1 < argc) stop_delay_ms = std::atol(argv[++i]);
  }
  auto stopping = [&] {
    std::cout << "stopping" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_delay_ms));
  };
  std::cout << banner << std::endl;
  std::cerr << "fake game server: logging to stderr" << std::endl;
  if (grandchild) spawnGrandchild();
  if (flood_at_start > 0) flood(flood_at_start);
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
