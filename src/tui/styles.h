// The one palette of the terminal UI: named styles every scene draws with.
#pragma once

#include <string>
#include <string_view>

#include "tui/services.h"
#include "tui/style/style.h"

namespace kv::tui {

struct Styles {
  Style title;
  Style subtitle;
  Style mute;
  Style mute_dim;
  Style accent;
  Style accent_bold;
  Style ok;
  Style warn;
  Style err;
  Style panel;
  Style status_bar;
  Style shortcut_key;
  Style shortcut_lbl;
  Style selected;
  Style nav_item;
  Style nav_active;
  Style card_title;

  // The key in ShortcutKey, a blank and the translated label in ShortcutLbl.
  std::string Shortcut(const Locale& loc, std::string_view key, std::string_view label) const;
  // The same with the key in bold Err: for keys that destroy something.
  std::string DangerShortcut(const Locale& loc, std::string_view key, std::string_view label) const;
};

Styles NewStyles();

}  // namespace kv::tui
