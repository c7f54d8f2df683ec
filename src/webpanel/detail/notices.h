// Notices of the panel's own background work in a server's console, and byte counts for people.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

namespace kv::webpanel::detail {

// Writes "[kestrova] " + text to the server's console stream (buffer, console log and every
// subscriber), making the server's runtime record when it has none yet but is in the host's
// catalogue. Nothing happens for a server the host does not know.
void emitServerSystem(host::Host& host, std::int64_t id, const std::string& text);

}  // namespace kv::webpanel::detail
