// A private tmux server with one window, for running a program in a real terminal: keys go in
// with send-keys, the screen comes back with capture-pane. Tests skip when tmux is missing.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/spawn.h"

namespace kv::tui::testing {

class Tmux {
 public:
  static std::string Binary() { return platform::LookPath("tmux"); }

  // Starts `command` (a shell command line) in a `cols` × `rows` window.
  Tmux(int cols, int rows, const std::string& command)
      : socket_("kvtui-" + std::to_string(platform::CurrentPID()) + "-" + std::to_string(++made_)) {
    Run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y",
         std::to_string(rows), command});
  }
  ~Tmux() { Run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", socket_});
    auto out = platform::RunCaptured({.program = Binary(), .args = std::move(args)},
                                     std::chrono::seconds(10));
    return out ? *out : "";
  }

  // The visible screen, trailing blanks of each line removed by tmux.
  std::string Capture() const {
    std::string s = Run({"capture-pane", "-p"});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The screen with everything scrolled off it above.
  std::string CaptureHistory() const { return Run({"capture-pane", "-p", "-S", "-"}); }
  // A tmux format of the pane, such as "#{alternate_on}".
  std::string Format(const std::string& fmt) const {
    std::string s = Run({"display-message", "-p", fmt});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Key names as tmux spells them ("Enter", "Down", "C-c").
  void Keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  // Text typed as it is.
  void Type(const std::string& text) const { Run({"send-keys", "-l", text}); }

  // Waits until the screen contains `text`; the last screen either way.
  bool WaitFor(const std::string& text, std::string* screen = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string s;
    for (;;) {
      s = Capture();
      if (s.find(text) != std::string::npos) break;
      if (std::chrono::steady_clock::now() > end) {
        if (screen) *screen = s;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (screen) *screen = s;
    return true;
  }

 private:
  // A server told to stop may still answer on its socket for a moment: one new name per window,
  // so a window made right after another never joins the one going away.
  static inline std::atomic<unsigned> made_{0};
  std::string socket_;
};

}  // namespace kv::tui::testing
