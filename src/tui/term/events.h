// What the terminal reports: keys, mouse, pasted text and the window size.
#pragma once

#include <string>

namespace kv::tui {

// One key. `key` is its name: lower case, modifiers joined with "+" in the order ctrl, alt,
// shift ("ctrl+c", "alt+x", "shift+tab", "ctrl+shift+up"); named keys "enter", "esc", "tab",
// "backspace", "delete", "up", "down", "left", "right", "home", "end", "pgup", "pgdown",
// "insert", "f1"…"f12"; the space bar is " "; a printable key is its character, and then `text`
// is set.
struct KeyMsg {
  std::string key;
  bool text = false;

  bool operator==(const KeyMsg&) const = default;
};

enum class MouseAction { Press, Release, Motion };

// A mouse event at cell (x, y), both from 0 at the top left. `button` is "left", "middle",
// "right", "wheel up", "wheel down", "wheel left", "wheel right", or "none" for motion without
// a button.
struct MouseMsg {
  int x = 0;
  int y = 0;
  std::string button;
  MouseAction action = MouseAction::Press;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;

  bool operator==(const MouseMsg&) const = default;
};

// Text pasted while bracketed paste is on, exactly as it came.
struct PasteMsg {
  std::string text;

  bool operator==(const PasteMsg&) const = default;
};

// The window's size in cells.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;

  bool operator==(const WindowSizeMsg&) const = default;
};

}  // namespace kv::tui
