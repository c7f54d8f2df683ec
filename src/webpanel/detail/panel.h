// Helpers shared by the panel's handlers: replies, the browser guard's origin test, cookies,
// request bodies, byte ranges and the small per-server rules of the replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"

namespace kv::webpanel::detail {

// The panel's JSON reply: Content-Type "application/json", the status, the value and a line
// feed, with "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
void writeJSON(net::ResponseWriter& w, int status, const base::OrderedJson& value);
// {"error": text}
void writeError(net::ResponseWriter& w, int status, std::string_view text);
// The refusal of what only the owner may do.
inline constexpr const char* kOwnerOnly = "Owner only.";
// 200 {"ok": true}
void writeOK(net::ResponseWriter& w);
// The JSON text writeJSON sends.
std::string encodeJSON(const base::OrderedJson& value);

// `text` with every mention of a folder of this PC replaced by the words the user knows it by
// ({path, words}, the longest path first), for errors shown in the browser: a reader of the
// panel, maybe through a tunnel, never learns where the PC keeps its files.
struct PathWords {
  std::string_view path;
  std::string_view words;
};
std::string withoutPaths(std::string text, std::initializer_list<PathWords> paths);

// An error's text for the browser: this PC's folders (the server's `server_folder`, the
// temporary and the configuration folder) in the user's words, web addresses left out, and an
// archive that is none said plainly.
std::string browserErrorText(std::string text, std::string_view server_folder = {});

// Why an outside service could not be reached, in the user's words ("it did not answer in
// time"), from the kind of the transport error; never the address or the library's text.
std::string unreachableWords(const Error& e);

// Content-Type of a front-end file by the extension of its last path element.
std::string_view contentType(std::string_view name);

struct PanelOrigin {
  bool acceptable = false;
  std::string scheme;  // of a present, acceptable Origin; "" without one
};
// The request's Origin header judged against its Host: absent is acceptable; otherwise an
// http(s) origin of exactly the request's host and port, with nothing after it but "/".
PanelOrigin panelOrigin(const net::Request& req);
// The browser reached the panel over https (through its tunnel).
bool securePanelRequest(const net::Request& req);
// A method other than GET and HEAD, or a WebSocket upgrade.
bool isBrowserOperation(const net::Request& req);

// The first cookie of that name with a well-formed value, or "".
std::string cookieValue(const net::Request& req, std::string_view name);

// The request body as a JSON object in the order it was sent; anything else (also a body nested
// deeper than 64 levels or holding more than 100,000 values) reads as an empty object.
base::OrderedJson lenientBody(const net::Request& req);
// The text under `key` matched without regard to case (the last such text wins); "" when it is
// missing or not text.
std::string bodyText(const base::OrderedJson& body, std::string_view key);
// A lenient body's whole number under `key` (letter case ignored, the last one wins); nothing
// when it is missing, null or not a number.
std::optional<std::int64_t> bodyInt(const base::OrderedJson& body, std::string_view key);
// True only for a JSON true under `key` (letter case ignored, the last one wins).
bool bodyBool(const base::OrderedJson& body, std::string_view key);
// Like bodyText, but a value that is neither text nor null is an error.
Result<std::string> strictBodyText(const base::OrderedJson& body, std::string_view key);

// Sign-in time set, not in the future, and less than seven days old.
bool panelSessionAlive(std::chrono::system_clock::time_point at,
                       std::chrono::system_clock::time_point now);
// "ip:port" ("[ip]:port" for IPv6) of the record's IP, else of the detected one; the bare
// address for a port outside 1..65535; "" when neither is an IP address.
std::string publicServerAddress(const std::string& record_ip, const std::string& detected_ip,
                                std::int64_t port);
// Polls `running` every 25 ms until it says false: success, the context's error, or
// ErrDeadlineExceeded after `timeout`.
Status waitForStopped(const Context& ctx, const std::function<bool()>& running,
                      std::chrono::milliseconds timeout);

// RFC 3339 with fractional seconds when present, in UTC ("Z").
std::string formatTime(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text);

// Byte ranges of a static reply.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
inline constexpr ErrorKind ErrNoOverlap{"invalid range: failed to overlap"};
// More ranges than this in one header: the whole body instead.
inline constexpr std::size_t kMaxRanges = 16;
// The ranges of a Range header for a body of `size` bytes; none for an empty header or one of
// more than kMaxRanges ranges. A malformed header (also a number beyond 64-bit offsets) fails
// with "invalid range", one that selects nothing (also an empty suffix, "-0") with ErrNoOverlap.
Result<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size);

// The bytes of a front-end file with the usual static-content handling: Content-Length, byte
// ranges (206 and 416), headers only for HEAD.
void serveContent(net::Request& req, net::ResponseWriter& w, std::string_view content_type,
                  std::string_view bytes);

}  // namespace kv::webpanel::detail
