// Opening a web page in the user's browser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kv::platform {

// True for the only addresses the program opens: "http://" or "https://" (either case), a host
// (a name, an IPv4 address or a bracketed IPv6 one) with an optional port from 1 to 65535, then
// a path, query and fragment of printable ASCII without blanks, quotes, backticks, backslashes
// or angle brackets. A file, a script or anything a shell could act on is not one.
bool IsWebAddress(std::string_view url);

// Hands `url` to the desktop's opener as one argument (never through a shell) and returns
// without waiting for the browser. Errors: not a web address (IsWebAddress), no opener on this
// system, or it could not be started.
Status OpenInBrowser(const std::string& url);

// OpenInBrowser and RevealInFileBrowser, and the collection of what the opener leaves: as the
// root job's reaper of orphans the program inherits the opener, and whatever it started, once
// their starter has ended; they are collected as they end, checked every `every` while any of
// them runs. One per run; Open and Reveal may be called from any thread.
class BrowserOpener {
 public:
  explicit BrowserOpener(std::chrono::milliseconds every = std::chrono::seconds(1));
  // Stops collecting; what still runs is left to whoever reaps after the program.
  ~BrowserOpener();
  BrowserOpener(const BrowserOpener&) = delete;
  BrowserOpener& operator=(const BrowserOpener&) = delete;

  Status Open(const std::string& url);
  Status Reveal(const std::string& path, bool select);

 private:
  void collect();
  Status started(Status st);

  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;  // an opener started since the collector last looked
  bool stop_ = false;
  std::jthread collector_;
};

}  // namespace kv::platform
