// Prints N numbered lines of 85 bytes (newline included) to standard output as fast as it can.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string buf;
  buf.reserve(1 << 20);
  char line[128];
  for (long i = 0; i < n; ++i) {
    int len = std::snprintf(line, sizeof line,
                            "[12:00:00] [Server thread/INFO]: flood line %09ld the quick brown fox "
                            "jumps over\n",
                            i);
    buf.append(line, static_cast<size_t>(len));
    if (buf.size() >= (1 << 20) - 128 || i + 1 == n) {
      size_t off = 0;
      while (off < buf.size()) {
        ssize_t w = ::write(1, buf.data() + off, buf.size() - off);
        if (w <= 0) return 1;
        off += static_cast<size_t>(w);
      }
      buf.clear();
    }
  }
  return 0;
}
