#include <algorithm>
#include <cctype>
#include <string>

#include "net/detail/url.h"
#include "net/http_server.h"

namespace kv::net {

namespace detail {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

void BodySink::Abort() {
  std::function<void()> fn;
  {
    std::lock_guard lk(abort_mu_);
    if (aborted_) return;
    aborted_ = true;
    fn = abort_;
  }
  if (fn) fn();
}

void BodySink::bindAbort(std::function<void()> abort) {
  bool already;
  {
    std::lock_guard lk(abort_mu_);
    abort_ = abort;
    already = aborted_;
  }
  if (already && abort) abort();
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = detail::PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    // A broken escape in the value reads as the raw text rather than hiding the key.
    auto value = detail::PercentDecode(pair.substr(eq + 1), true);
    return value ? *value : std::string(pair.substr(eq + 1));
  }
  return "";
}

std::string Request::RemoteIP() const {
  std::string_view a = remote_addr;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    return std::string(close == std::string_view::npos ? a.substr(1) : a.substr(1, close - 1));
  }
  // A bare IPv6 address has several colons and no port to strip.
  if (std::count(a.begin(), a.end(), ':') != 1) return std::string(a);
  return std::string(a.substr(0, a.find(':')));
}

}  // namespace kv::net
