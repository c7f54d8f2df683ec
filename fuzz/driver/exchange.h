// One TCP exchange with a local server for the targets that reach a decoder through a socket:
// connect to 127.0.0.1:port, send the bytes, end the sending side, and read what comes back
// until the server closes or the time is up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kv::fuzz {

struct Exchanged {
  std::string reply;
  bool closed = false;  // the server ended the connection (false: the time ran out)
};

Exchanged Exchange(int port, std::string_view bytes, std::chrono::milliseconds limit);

}  // namespace kv::fuzz
