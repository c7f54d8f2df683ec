#include "platform/browser.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/strings.h"
#include "platform/detach.h"
#include "platform/reveal.h"

namespace kv::platform {

namespace {

bool browserHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// host, [v6] or either with ":port".
bool browserAuthority(std::string_view a) {
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    auto end = a.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    std::string_view inner = a.substr(1, end - 1);
    if (!std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        })) {
      return false;
    }
    host = a.substr(0, end + 1);
    std::string_view rest = a.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    if (auto colon = a.find(':'); colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), browserHostChar)) return false;
  }
  if (!port.empty()) {
    auto p = base::ParseInt(port);
    if (!p || *p < 1 || *p > 65535 || !std::all_of(port.begin(), port.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsWebAddress(std::string_view url) {
  // Printable ASCII only, and none of the characters that quote or escape something.
  if (!std::none_of(url.begin(), url.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b >= 0x7f || c == '"' || c == '\'' || c == '`' || c == '\\' ||
               c == '<' || c == '>';
      })) {
    return false;
  }
  std::string_view rest;
  if (base::StartsWithFold(url, "https://")) {
    rest = url.substr(8);
  } else if (base::StartsWithFold(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  return browserAuthority(rest.substr(0, rest.find_first_of("/?#")));
}

BrowserOpener::BrowserOpener(std::chrono::milliseconds every)
    : every_(every), collector_([this] { collect(); }) {}

BrowserOpener::~BrowserOpener() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

Status BrowserOpener::Open(const std::string& url) { return started(OpenInBrowser(url)); }

Status BrowserOpener::Reveal(const std::string& path, bool select) {
  return started(RevealInFileBrowser(path, select));
}

Status BrowserOpener::started(Status st) {
  if (st) {
    std::lock_guard lk(mu_);
    opened_ = true;
  }
  cv_.notify_all();
  return st;
}

void BrowserOpener::collect() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Idle until something was opened: no checks while nothing can be left.
    cv_.wait(lk, [this] { return opened_ || stop_; });
    if (stop_) return;
    opened_ = false;
    // The list of children can miss one for a moment while an ended opener's child is handed
    // to this process, so nothing running must hold for a few passes before the checks stop.
    const auto quiet_passes = std::max<std::int64_t>(
        3, std::chrono::milliseconds(500) / std::max(every_, std::chrono::milliseconds(1)));
    std::int64_t quiet = 0;
    for (;;) {
      lk.unlock();
      const int running = CollectDetached();
      lk.lock();
      quiet = running == 0 && !opened_ ? quiet + 1 : 0;
      if (quiet >= quiet_passes) break;
      if (cv_.wait_for(lk, every_, [this] { return stop_; })) return;
    }
  }
}

}  // namespace kv::platform
