#include "tui/styles.h"

#include "tui/localization_ui.h"

namespace kv::tui {

Styles NewStyles() {
  const Style s;
  Styles out;
  out.title = s.Foreground(Hex("#F5F5F5")).Bold();
  out.subtitle = s.Foreground(Hex("#737373"));
  out.mute = s.Foreground(Hex("#737373"));
  out.mute_dim = s.Foreground(Hex("#525252"));
  out.accent = s.Foreground(Hex("#2563EB"));
  out.accent_bold = s.Foreground(Hex("#60A5FA")).Bold();
  out.ok = s.Foreground(Hex("#22C55E"));
  out.warn = s.Foreground(Hex("#F59E0B"));
  out.err = s.Foreground(Hex("#EF4444"));
  out.panel = s.WithBorder(RoundedBorder(), Hex("#262626")).Padding(0, 1);
  out.status_bar = s.Background(Hex("#0A0A0A"));
  out.shortcut_key = s.Foreground(Hex("#3B82F6")).Bold();
  out.shortcut_lbl = s.Foreground(Hex("#737373"));
  out.selected = s.Foreground(Hex("#3B82F6")).Bold();
  out.nav_item = s.Foreground(Hex("#737373")).Padding(0, 1);
  out.nav_active = s.Foreground(Hex("#F5F5F5")).Background(Hex("#2563EB")).Bold().Padding(0, 1);
  out.card_title = s.Foreground(Hex("#60A5FA")).Bold();
  return out;
}

std::string Styles::Shortcut(const Locale& loc, std::string_view key,
                             std::string_view label) const {
  return shortcut_key.Render(key) + " " + shortcut_lbl.Render(uiText(loc, label));
}

std::string Styles::DangerShortcut(const Locale& loc, std::string_view key,
                                   std::string_view label) const {
  return err.Bold().Render(key) + " " + shortcut_lbl.Render(uiText(loc, label));
}

}  // namespace kv::tui
