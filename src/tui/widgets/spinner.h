// A spinner: one frame of a short animation, advanced by its own timer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tui/runtime/msg.h"
#include "tui/style/style.h"

namespace kv::tui {

struct SpinnerTickMsg {
  const void* owner = nullptr;
  int tag = 0;
};

class Spinner {
 public:
  Spinner();

  std::vector<std::string> frames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  std::chrono::milliseconds interval{100};
  Style style;

  // Starts the animation; a second start replaces the first chain.
  Cmd Start();
  // Stops at the current frame.
  void Stop() { ++tag_; }
  // Its own tick: the next frame and the next tick.
  Cmd Update(const Msg& msg);
  std::string View() const;
  size_t Frame() const { return frame_; }

 private:
  Cmd next();

  size_t frame_ = 0;
  int tag_ = 0;
  std::shared_ptr<int> token_;
};

}  // namespace kv::tui
