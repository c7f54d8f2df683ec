// fake_bedrock_server: the stand-in for the NetherNet side of a Bedrock dedicated server
// (FakeBedrock) as a program, for tests that run the real kestrova: its signalling endpoint on
// 127.0.0.1 and the UDP socket its answers name. Prints "BEDROCK_HTTP_PORT=port",
// "BEDROCK_UDP_PORT=port" and "fake_bedrock_server: ready", then serves until interrupted.
#include <exception>
#include <iostream>

#include "platform/signals.h"
#include "support/fake_bedrock.h"

int main() {
  auto signals = kv::platform::SignalQueue::Subscribe();
  if (!signals) {
    std::cerr << "fake_bedrock_server: " << signals.error().What() << "\n";
    return 1;
  }
  try {
    kv::testing::FakeBedrock bds;
    std::cout << "BEDROCK_HTTP_PORT=" << bds.HttpPort() << "\n"
              << "BEDROCK_UDP_PORT=" << bds.UdpPort() << "\n"
              << "fake_bedrock_server: ready" << std::endl;
    (*signals)->Wait();
  } catch (const std::exception& e) {
    std::cerr << "fake_bedrock_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
