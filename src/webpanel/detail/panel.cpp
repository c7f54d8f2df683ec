#include "webpanel/detail/panel.h"

#include <algorithm>
#include <cstdio>

#include "base/crypto.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/cachedir.h"
#include "platform/folders.h"
#include "host/servers.h"

namespace kv::webpanel::detail {

namespace {

bool replaceAll(std::string& s, std::string_view from, std::string_view to) {
  bool any = false;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
    any = true;
  }
  return any;
}

// Every value of the header, split at commas, trimmed.
std::vector<std::string> headerTokens(const net::Request& req, std::string_view name) {
  std::vector<std::string> out;
  for (auto [it, end] = req.headers.equal_range(name); it != end; ++it) {
    for (auto& part : base::Split(it->second, ',')) out.emplace_back(base::TrimSpace(part));
  }
  return out;
}

bool hasToken(const net::Request& req, std::string_view header, std::string_view token) {
  auto tokens = headerTokens(req, header);
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return base::EqualFold(t, token); });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool cookieValueByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && u != '"' && u != ',' && u != ';' && u != '\\';
}

std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A byte offset: decimal digits that fit a signed 64-bit number.
Result<std::uint64_t> rangeNumber(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return Fail("invalid range");
  auto v = base::ParseInt(s);
  if (!v) return Fail("invalid range");
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

std::string encodeJSON(const base::OrderedJson& value) {
  std::string out = base::DumpJson(value);
  // The same text can be pasted into an HTML page without opening a tag or an entity.
  replaceAll(out, "<", "\\u003c");
  replaceAll(out, ">", "\\u003e");
  replaceAll(out, "&", "\\u0026");
  replaceAll(out, "\xE2\x80\xA8", "\\u2028");
  replaceAll(out, "\xE2\x80\xA9", "\\u2029");
  out += '\n';
  return out;
}

void writeJSON(net::ResponseWriter& w, int status, const base::OrderedJson& value) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(encodeJSON(value));
}

void writeError(net::ResponseWriter& w, int status, std::string_view text) {
  base::OrderedJson j = base::OrderedJson::object();
  j["error"] = text;
  writeJSON(w, status, j);
}

void writeOK(net::ResponseWriter& w) { writeJSON(w, 200, {{"ok", true}}); }

std::string_view contentType(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = base::ToLower(last.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

PanelOrigin panelOrigin(const net::Request& req) {
  std::string origin = req.Header("Origin");
  if (origin.empty()) return {.acceptable = true};
  PanelOrigin refused;
  if (std::any_of(origin.begin(), origin.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return refused;
  }
  auto colon = origin.find(':');
  if (colon == std::string::npos || !validScheme(std::string_view(origin).substr(0, colon))) {
    return refused;
  }
  std::string scheme = base::ToLower(std::string_view(origin).substr(0, colon));
  if (scheme != "http" && scheme != "https") return refused;
  std::string_view rest = std::string_view(origin).substr(colon + 1);
  if (!rest.starts_with("//")) return refused;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (host.empty() || host.find('@') != std::string_view::npos) return refused;
  if (tail.find_first_of("?#") != std::string_view::npos) return refused;
  if (!tail.empty() && tail != "/") return refused;
  if (!base::EqualFold(host, req.Header("Host"))) return refused;
  // The panel speaks plain HTTP only, so every request is judged as one that did not come
  // over TLS.
  return {.acceptable = true, .scheme = scheme};
}

bool securePanelRequest(const net::Request& req) {
  auto o = panelOrigin(req);
  return o.acceptable && o.scheme == "https";
}

bool isBrowserOperation(const net::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return true;
  return hasToken(req, "Connection", "upgrade") && hasToken(req, "Upgrade", "websocket");
}

std::string cookieValue(const net::Request& req, std::string_view name) {
  for (auto [it, end] = req.headers.equal_range("Cookie"); it != end; ++it) {
    for (const auto& part : base::Split(it->second, ';')) {
      std::string_view pair = base::TrimSpace(part);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!std::all_of(value.begin(), value.end(), cookieValueByte)) continue;
      return std::string(value);
    }
  }
  return "";
}

base::OrderedJson lenientBody(const net::Request& req) {
  // Nesting and value count are bounded: a small body must not cost a large tree.
  auto j = base::ParseOrderedJsonBounded(req.body);
  if (!j || !j->is_object()) return base::OrderedJson::object();
  return std::move(*j);
}

std::string bodyText(const base::OrderedJson& body, std::string_view key) {
  std::string out;
  if (!body.is_object()) return out;
  for (const auto& [k, v] : body.items()) {
    if (base::EqualFold(k, key) && v.is_string()) out = v.get<std::string>();
  }
  return out;
}

std::optional<std::int64_t> bodyInt(const base::OrderedJson& body, std::string_view key) {
  std::optional<std::int64_t> out;
  if (!body.is_object()) return out;
  for (const auto& [k, v] : body.items()) {
    if (!base::EqualFold(k, key)) continue;
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
    } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
               std::abs(v.get<double>()) < 1e15) {
      out = static_cast<std::int64_t>(v.get<double>());
    } else {
      out.reset();
    }
  }
  return out;
}

bool bodyBool(const base::OrderedJson& body, std::string_view key) {
  bool out = false;
  if (!body.is_object()) return out;
  for (const auto& [k, v] : body.items()) {
    if (base::EqualFold(k, key)) out = v.is_boolean() && v.get<bool>();
  }
  return out;
}

Result<std::string> strictBodyText(const base::OrderedJson& body, std::string_view key) {
  std::string out;
  for (const auto& [k, v] : body.items()) {
    if (!base::EqualFold(k, key)) continue;
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (!v.is_null()) {
      return Fail("\"" + std::string(key) + "\" is not text");
    }
  }
  return out;
}

bool panelSessionAlive(std::chrono::system_clock::time_point at,
                       std::chrono::system_clock::time_point now) {
  if (at == std::chrono::system_clock::time_point{} || at > now) return false;
  return now - at < std::chrono::seconds(604800);
}

std::string publicServerAddress(const std::string& record_ip, const std::string& detected_ip,
                                std::int64_t port) {
  const std::string& ip = host::IsIPAddress(record_ip) ? record_ip : detected_ip;
  if (!host::IsIPAddress(ip)) return "";
  if (port < 1 || port > 65535) return ip;
  if (ip.find(':') == std::string::npos) return ip + ":" + std::to_string(port);
  return "[" + ip + "]:" + std::to_string(port);
}

Status waitForStopped(const Context& ctx, const std::function<bool()>& running,
                      std::chrono::milliseconds timeout) {
  if (ctx.Done()) return ctx.Err();
  if (!running()) return Ok();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(25), left);
    if (step.count() > 0 && ctx.WaitFor(step)) return ctx.Err();
    if (ctx.Done()) return ctx.Err();
    if (!running()) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Error(ErrDeadlineExceeded));
  }
}

std::string browserErrorText(std::string text, std::string_view server_folder) {
  // Addresses (a signed storage or download address among them) up to the next blank.
  for (std::string scheme : {"https://", "http://"}) {
    for (std::size_t at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at)) {
      std::size_t end = text.find_first_of(" \t\n\"'", at);
      if (end == std::string::npos) end = text.size();
      while (end > at && std::string_view(".,;:)]").find(text[end - 1]) != std::string_view::npos) {
        --end;
      }
      text.replace(at, end - at, "the download address");
    }
  }
  const std::string temp = platform::TempDir();
  auto app = platform::AppDataDir();
  const std::string config = app ? *app : std::string();
  text = withoutPaths(std::move(text), {{server_folder, "the server folder"},
                                        {temp, "the temporary folder"},
                                        {config, "the configuration folder"}});
  constexpr std::string_view kNotArchive = "Unrecognized archive format";
  if (auto at = text.find(kNotArchive); at != std::string::npos) {
    text.replace(at, kNotArchive.size(), "the file is not an archive Kestrova can open");
  }
  return text;
}

std::string unreachableWords(const Error& e) {
  if (Is(e, net::ErrDNS)) return "its address could not be found";
  if (Is(e, net::ErrConnect)) return "no connection could be made";
  if (Is(e, net::ErrTLS)) return "no secure connection could be made";
  if (Is(e, net::ErrTimeout) || Is(e, ErrDeadlineExceeded)) return "it did not answer in time";
  if (Is(e, net::ErrBodyTooLarge)) return "its reply was too large";
  if (Is(e, ErrCanceled)) return "the request was cancelled";
  return "the connection failed";
}

std::string withoutPaths(std::string text, std::initializer_list<PathWords> paths) {
  std::vector<PathWords> order;
  for (auto p : paths) {
    while (p.path.size() > 1 && (p.path.back() == '/' || p.path.back() == '\\')) {
      p.path.remove_suffix(1);
    }
    if (!p.path.empty()) order.push_back(p);
  }
  std::ranges::stable_sort(order, std::greater<>{}, [](const PathWords& p) { return p.path.size(); });
  for (const auto& p : order) {
    for (std::size_t at = text.find(p.path); at != std::string::npos;
         at = text.find(p.path, at + p.words.size())) {
      text.replace(at, p.path.size(), p.words);
    }
  }
  return text;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto day = std::chrono::floor<std::chrono::days>(ns);
  std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
  auto in_day = ns - day;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(in_day);
  long long frac = (in_day - secs).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(secs.count() / 3600),
                static_cast<long long>(secs.count() / 60 % 60),
                static_cast<long long>(secs.count() % 60));
  std::string out = buf;
  if (frac > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  auto year = digits(s, 0, 4);
  auto month = digits(s, 5, 2);
  auto day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2);
  auto minute = digits(s, 14, 2);
  auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(*month),
                                  std::chrono::day(*day)};
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    long long v = 0;
    int n = 0;
    while (pos < s.size() && isDigit(s[pos])) {
      if (n < 9) {
        v = v * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; n < 9; ++n) v *= 10;
    frac = std::chrono::nanoseconds(v);
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2);
    auto om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::minutes(*oh * 60 + *om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second) + frac - offset;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

Result<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return Fail("invalid range");
  auto parts = base::Split(header.substr(kPrefix.size()), ',');
  // Beyond a few ranges the part headers outweigh the parts: the whole body serves better.
  if (std::count_if(parts.begin(), parts.end(), [](const auto& p) {
        return !base::TrimSpace(p).empty();
      }) > static_cast<std::ptrdiff_t>(kMaxRanges)) {
    return ranges;
  }
  bool no_overlap = false;
  for (const auto& part : parts) {
    std::string_view ra = base::TrimSpace(part);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return Fail("invalid range");
    std::string_view start = base::TrimSpace(ra.substr(0, dash));
    std::string_view end = base::TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // A suffix: the last `end` bytes.
      auto n = rangeNumber(end);
      if (!n) return Fail(n.error());
      std::uint64_t take = std::min(*n, size);
      if (take == 0) {
        no_overlap = true;
        continue;
      }
      r.start = size - take;
      r.length = take;
    } else {
      auto first = rangeNumber(start);
      if (!first) return Fail(first.error());
      if (*first >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *first;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto last = rangeNumber(end);
        if (!last || r.start > *last) return Fail("invalid range");
        std::uint64_t l = std::min(*last, size - 1);
        r.length = l - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (no_overlap && ranges.empty()) return Fail(Error(ErrNoOverlap));
  return ranges;
}

void serveContent(net::Request& req, net::ResponseWriter& w, std::string_view content_type,
                  std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  std::string range_header = req.Header("Range");
  // Without a validator an If-Range can never match, so such a request gets the whole file.
  if (!req.Header("If-Range").empty() && (req.method == "GET" || req.method == "HEAD")) {
    range_header.clear();
  }
  auto ranges = parseRanges(range_header, size);
  if (!ranges) {
    if (Is(ranges.error(), ErrNoOverlap)) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    }
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.Reply(416, ranges.error().What() + "\n");
    return;
  }
  std::uint64_t total = 0;
  for (const auto& r : *ranges) total += r.length;
  // More bytes asked for than the file holds: an attack or a confused client; send it whole.
  if (total > size) ranges->clear();

  int status = 200;
  std::string body;
  std::string_view send = bytes;
  auto contentRange = [&](const ByteRange& r) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
  };
  if (ranges->size() == 1) {
    const auto& r = ranges->front();
    status = 206;
    send = bytes.substr(r.start, r.length);
    w.SetHeader("Content-Range", contentRange(r));
    w.SetHeader("Content-Type", content_type);
  } else if (ranges->size() > 1) {
    status = 206;
    std::string boundary = base::HexLower(base::RandomBytes(30));
    for (size_t i = 0; i < ranges->size(); ++i) {
      const auto& r = (*ranges)[i];
      body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      body += "Content-Range: " + contentRange(r) + "\r\n";
      body += "Content-Type: " + std::string(content_type) + "\r\n\r\n";
      body.append(bytes.substr(r.start, r.length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    send = body;
    w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    w.SetHeader("Content-Type", content_type);
  }
  w.SetHeader("Accept-Ranges", "bytes");
  w.SetHeader("Content-Length", std::to_string(send.size()));
  w.WriteHeader(status);
  if (req.method != "HEAD") w.Write(send);
}

}  // namespace kv::webpanel::detail
