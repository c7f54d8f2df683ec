// Lines of server.properties as the managed rewrite sees them: each line keeps its own
// terminator (CR LF, LF or a lone CR; the last may have none), so splitting and joining again
// never changes a byte.
#pragma once

#include <string_view>
#include <vector>

namespace kv::tunnel::nethernet {

// The lines of `text`, each with its terminator.
std::vector<std::string_view> splitLines(std::string_view text);
// The line without every CR and LF at its end.
std::string_view lineBody(std::string_view line);
// The terminator that ends the line ("" for a last line without one).
std::string_view lineTerminator(std::string_view line);
// Whether the line sets server-udp-ports: "^[ \t]*server-udp-ports[ \t]*=".
bool activeUDPPortsLine(std::string_view line);

}  // namespace kv::tunnel::nethernet
