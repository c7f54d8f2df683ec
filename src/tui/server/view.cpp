// Drawing the server screen: the frame, the menu column with the server's card, the section
// pane (the console pane here), and the prompt's panel. Draws only from the model.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tui/server/scene.h"
#include "tui/servers.h"
#include "tui/style/cluster.h"
#include "tui/style/safe.h"

namespace kv::tui {

namespace {

// Side by side from this body width; stacked below it.
constexpr int kViewSideBySide = 118;
constexpr int kViewMenuSide = 27;
// The narrowest body: an 80-column terminal less the frame's margins.
constexpr int kViewMinBody = 76;
// Lines of the console pane beside its output: border, title, blank, blank, "Controls", the
// controls, border; the folder line for servers other than bots.
constexpr int kViewConsoleFixed = 7;
// The prompt's panel under the body: a blank, then border, title, input, border.
constexpr int kViewInputPanel = 5;
// Fewer console lines than this under the full menu column: the column shrinks to its card.
constexpr int kViewMinConsole = 3;

const char* const kViewSpinnerFrames[] = {"|", "/", "-", "\\"};

// `text` cut to `width` cells with "…" when longer.
std::string viewCut(std::string_view text, int width) {
  if (width <= 0) return "";
  if (Width(text) <= width) return std::string(text);
  return Truncate(text, width - 1) + "…";
}

// `items` in lines of at most `width` cells after `indent`, broken between items.
std::vector<std::string> wrapItems(const std::vector<std::string>& items, int width,
                                   std::string_view gap, std::string_view indent) {
  std::vector<std::string> out;
  std::string line;
  for (const auto& item : items) {
    std::string it = viewCut(item, width);
    if (!line.empty() && Width(line) + Width(gap) + Width(it) > width) {
      out.push_back(std::string(indent) + line);
      line.clear();
    }
    line += (line.empty() ? "" : std::string(gap)) + it;
  }
  if (!line.empty()) out.push_back(std::string(indent) + line);
  return out;
}

}  // namespace

std::string cutConsoleLine(std::string_view line, int max_bytes, int keep_bytes) {
  std::string plain = SafeLine(line);
  if (max_bytes <= 0 || static_cast<int>(plain.size()) <= max_bytes) return plain;
  // Whole characters only: a wide or combined character that would straddle the cut goes.
  size_t end = 0;
  while (end < plain.size()) {
    Cluster c = NextCluster(plain, end);
    if (end + c.len > static_cast<size_t>(std::max(keep_bytes, 0))) break;
    end += c.len;
  }
  return plain.substr(0, end) + "…";
}

std::string renderTaggedLine(std::string_view line, std::string_view tag, Color color) {
  if (line.starts_with(tag)) line.remove_prefix(tag.size());
  return Style().Foreground(color).Bold().Render(tag) + std::string(line);
}

std::string colorizeConsoleLine(std::string_view line, const Styles& styles) {
  auto tagged = [&](std::string_view tag, Color color) {
    return renderTaggedLine(line, tag, color);
  };
  if (line.starts_with("[err]")) return styles.err.Render(line);
  if (line.starts_with("[kestrova]")) return tagged("[kestrova]", Hex("#0858F5"));
  if (line.starts_with("[farwire] [waiting]")) {
    return Style().Foreground(Hex("#F97316")).Bold().Render("[farwire]") +
           Style()
               .Foreground(Hex("#F59E0B"))
               .Bold()
               .Render(line.substr(std::string_view("[farwire] [waiting]").size()));
  }
  if (line.starts_with("[farwire]")) return tagged("[farwire]", Hex("#F97316"));
  if (line.starts_with("> ")) return styles.accent_bold.Render(line);
  return std::string(line);
}

std::string ServerScene::spinner() const {
  return kViewSpinnerFrames[((m_.spinner_tick % 4) + 4) % 4];
}

int ServerScene::bodyWidth() const { return std::max(m_.width - 4, kViewMinBody); }

int ServerScene::consoleFixed(int width) const {
  return kViewConsoleFixed - 1 + static_cast<int>(controlLines(width).size()) + (bot() ? 0 : 1);
}

int ServerScene::stackedRoom(bool compact) const {
  const int body = std::max(m_.height, 10) - 5;
  const int input = m_.input_mode.empty() || m_.form ? 0 : kViewInputPanel;
  const int menu = Height(stackedMenuView(bodyWidth(), compact));
  const int fixed = consoleFixed(bodyWidth());
  return body - input - menu - 1 - fixed;
}

int ServerScene::consoleRowsMost() const { return std::max(m_.height - 22, 10); }

int ServerScene::consoleRows() const {
  const int wanted = consoleRowsMost();
  const int w = bodyWidth();
  // A bot's pane is preceded by its web panel card and a blank line.
  const int card = bot() ? Height(discordManageCard(styles_, *svc_->locale, w, bot_panel_)) + 1 : 0;
  if (w >= kViewSideBySide) {
    // Beside the menu the pane has the whole body, less the prompt's panel.
    const int body = std::max(m_.height, 10) - 5;
    const int input = m_.input_mode.empty() || m_.form ? 0 : kViewInputPanel;
    const int fixed = consoleFixed(w - kViewMenuSide - 2);
    return std::clamp(body - input - fixed - card, 1, wanted);
  }
  int room = stackedRoom(false);
  if (room < kViewMinConsole) room = stackedRoom(true);
  return std::clamp(room - card, 1, wanted);
}

std::vector<Hint> ServerScene::hints() const {
  if (m_.form) {
    return {{"↑/↓", "choose"}, {"Space", "toggle"}, {"Enter", "next"}, {"Esc", "cancel"}};
  }
  if (!m_.input_mode.empty()) return {{"Enter", "save"}, {"Esc", "cancel"}};
  std::vector<Hint> all = {{"Tab/1-8", "section"}, {"↑↓", "select"},   {"Enter", "open"},
                           {"a", "add"},           {"Space", "toggle"}, {"m", "command"},
                           {"c", "console"},       {"w", "web panel"},  {"s/x", "power"},
                           {"Ctrl-K", "kill"},     {"q", "back"}};
  const int w = m_.width < 40 ? 76 : m_.width - 4;
  if (footerFits(*svc_->locale, all, w, styles_)) return all;
  // Narrower: the menu and the console pane name the console, web panel, power and command
  // keys already, and the way back and the kill key must stay in view.
  return {{"Tab/1-8", "section"}, {"↑↓", "select"},   {"Enter", "open"},
          {"a", "add"},           {"Ctrl-K", "kill"}, {"q", "back"}};
}

std::string ServerScene::View() {
  AppShellParams p{.styles = &styles_,
                   .crumbs = {svc_->Text("Servers"), m_.server.name},
                   .user = m_.user ? &*m_.user : nullptr,
                   .body = bodyView(),
                   .status = m_.status,
                   .status_err = m_.status_err,
                   .hints = hints()};
  return renderAppShell(svc_->Shell(), m_.width, m_.height, p);
}

std::string ServerScene::bodyView() const {
  const int w = bodyWidth();
  const int body_h = std::max(m_.height, 10) - 5;
  const bool input = !m_.input_mode.empty() && !m_.form;
  const int rows = consoleRows();
  const int below = body_h - (input ? kViewInputPanel : 0);
  std::string main;
  if (w < kViewSideBySide) {
    // Under the whole menu and the blank line after it, unless the section then does not fit.
    std::string menu = stackedMenuView(w, false);
    const int room = below - Height(menu) - 1;
    const bool console = m_.guild_landing || m_.section == kSectionConsole;
    std::string section;
    bool compact = console && room - consoleFixed(w) < kViewMinConsole;
    if (!console) {
      section = sectionView(w, rows, std::max(room, 1));
      compact = Height(section) > room;
    }
    if (compact) {
      menu = stackedMenuView(w, true);
      section = sectionView(w, rows, std::max(below - Height(menu) - 1, 1));
    } else if (console) {
      section = sectionView(w, rows, std::max(room, 1));
    }
    main = JoinVertical(Pos::Start, {menu, "", section});
  } else {
    const int pane = w - kViewMenuSide - 2;
    const std::string menu = menuView(kViewMenuSide, false);
    const std::string section = sectionView(pane, rows, std::max(below, 1));
    main = JoinHorizontal(Pos::Start,
                          {Place(kViewMenuSide, Height(menu), Pos::Start, Pos::Start, menu), "  ",
                           Place(pane, Height(section), Pos::Start, Pos::Start, section)});
  }
  if (m_.form) {
    // The form stays in view under the body: what does not fit above it is cut.
    const std::string form = formView(w);
    std::vector<std::string> lines = Lines(main);
    const int keep = std::max(body_h - Height(form) - 1, 0);
    if (static_cast<int>(lines.size()) > keep) lines.resize(static_cast<size_t>(keep));
    return base::Join(lines, "\n") + "\n\n" + form;
  }
  if (!input) return main;
  // The prompt stays in view: what does not fit above it is cut.
  std::vector<std::string> lines = Lines(main);
  const int keep = std::max(body_h - kViewInputPanel, 0);
  if (static_cast<int>(lines.size()) > keep) lines.resize(static_cast<size_t>(keep));
  std::string panel = styles_.panel.Width(w - 2).Render(
      styles_.card_title.Render(svc_->Text(inputTitle(m_.input_mode))) + "\n" + m_.input.View());
  return base::Join(lines, "\n") + "\n\n" + panel;
}

std::string ServerScene::stateText(bool pane) const {
  if (!m_.busy.empty() || !m_.power.empty()) {
    std::string label = !m_.busy.empty()
                            ? (m_.busy_label.empty() ? svc_->Text(m_.busy) : m_.busy_label)
                            : svc_->Text(m_.power);
    std::string busy = styles_.warn.Render(spinner() + " " + SafeLine(label));
    if (pane) return busy;
    std::string state = m_.running ? styles_.ok.Render(svc_->Text("running"))
                                   : styles_.mute.Render(svc_->Text("offline"));
    return state + "   " + busy;
  }
  if (pane) {
    return m_.running ? styles_.ok.Render(svc_->Text("● running"))
                      : styles_.mute.Render(svc_->Text("○ stopped"));
  }
  return m_.running ? styles_.ok.Render(svc_->Text("running"))
                    : styles_.mute.Render(svc_->Text("offline"));
}

std::vector<std::string> ServerScene::controlLines(int width) const {
  const Locale& loc = *svc_->locale;
  const std::vector<std::string> keys = {
      styles_.Shortcut(loc, "s", "start"),        styles_.Shortcut(loc, "x", "stop"),
      styles_.Shortcut(loc, "Ctrl-R", "restart"), styles_.DangerShortcut(loc, "Ctrl-K", "kill"),
      styles_.Shortcut(loc, "m", "send command"), styles_.Shortcut(loc, "c", "full")};
  // Closer together before they take a second line.
  auto lines = wrapItems(keys, width - 6, "   ", "  ");
  if (lines.size() > 1) lines = wrapItems(keys, width - 6, "  ", "  ");
  return lines;
}

std::string ServerScene::cardAddress() const {
  if (!base::TrimSpace(m_.tunnel_addr).empty()) return "farwire " + SafeLine(m_.tunnel_addr);
  const auto port = m_.configured_port > 0 ? m_.configured_port : m_.server.port.Int();
  return svc_->Format("port {value1}", {{"value1", port}});
}

std::string ServerScene::cardStateLine(int width) const {
  const std::string game =
      SafeLine(coalesce({m_.server.game_name, m_.server.game_slug, "unknown"}));
  return viewCut(styles_.mute.Render(viewCut(game, width / 3)) + "   " + stateText(false) + "   " +
                     styles_.mute_dim.Render(cardAddress()),
                 width);
}

std::string ServerScene::stackedMenuView(int width, bool compact) const {
  const int inner = width - 4;
  std::vector<std::string> lines;
  if (!compact)
    lines.push_back(styles_.card_title.Render(viewCut(SafeLine(m_.server.name), inner)));
  lines.push_back(cardStateLine(inner));
  auto wrapped = [&](const std::vector<std::string>& items, std::string_view gap) {
    for (auto& l : wrapItems(items, inner, gap, "")) lines.push_back(std::move(l));
  };
  std::vector<std::string> sections;
  for (int i = 0; i < kSectionCount; ++i) {
    if (!sectionVisible(m_.server, i)) continue;
    const Style& st = i == m_.section ? styles_.nav_active : styles_.nav_item;
    sections.push_back(
        st.Render(fmt::format("{} {}", i + 1, svc_->Text(kSectionLabels[static_cast<size_t>(i)]))));
  }
  wrapped(sections, " ");
  if (!compact) {
    const Locale& loc = *svc_->locale;
    std::vector<std::string> keys = {styles_.Shortcut(loc, "c", "full console"),
                                     styles_.Shortcut(loc, "s/x", "start/stop")};
    if (bot()) keys.push_back(styles_.Shortcut(loc, "d", "discord servers"));
    keys.push_back(styles_.Shortcut(loc, "w", "web panel ↗"));
    wrapped(keys, "   ");
  }
  return styles_.panel.Width(width - 2).Render(base::Join(lines, "\n"));
}

std::string ServerScene::menuView(int width, bool compact) const {
  const int inner = width - 4;
  const std::string addr = cardAddress();
  const std::string game =
      SafeLine(coalesce({m_.server.game_name, m_.server.game_slug, "unknown"}));
  std::vector<std::string> lines = {
      styles_.card_title.Render(viewCut(SafeLine(m_.server.name), inner)),
      viewCut(styles_.mute.Render(viewCut(game, inner / 2)) + "   " + stateText(false), inner),
      styles_.mute_dim.Render(viewCut(addr, inner))};
  if (!compact) {
    lines.emplace_back("");
    for (int i = 0; i < kSectionCount; ++i) {
      if (!sectionVisible(m_.server, i)) continue;
      std::string label = svc_->Text(kSectionLabels[static_cast<size_t>(i)]);
      label += Spaces(std::max(10 - Width(label), 0));
      const Style& st = i == m_.section ? styles_.nav_active : styles_.nav_item;
      lines.push_back(
          st.Width(width - 4).Render(viewCut(fmt::format("{}  {}", i + 1, label), width - 6)));
    }
    lines.emplace_back("");
    const Locale& loc = *svc_->locale;
    lines.push_back(styles_.Shortcut(loc, "c", "full console"));
    lines.push_back(styles_.Shortcut(loc, "s/x", "start/stop"));
    if (bot()) lines.push_back(styles_.Shortcut(loc, "d", "discord servers"));
    lines.push_back(styles_.Shortcut(loc, "w", "web panel ↗"));
  }
  return styles_.panel.Width(width - 2).Render(base::Join(lines, "\n"));
}

std::string ServerScene::sectionView(int width, int rows, int room) const {
  if (m_.guild_landing) return guildLandingView(width);
  switch (m_.section) {
    case kSectionFiles:
      return filesView(width);
    case kSectionPlugins:
      return pluginsView(width);
    case kSectionSchedules:
      return schedulesView(width);
    case kSectionUsers:
      return usersView(width);
    case kSectionWebhooks:
      return webhooksView(width);
    case kSectionBackups:
      return backupsView(width);
    case kSectionSettings:
      return settingsView(width, room);
    default:
      return consoleView(width, rows);
  }
}

std::string ServerScene::consoleView(int width, int rows) const {
  std::vector<std::string> lines = {styles_.card_title.Render(svc_->Text("Console")) + "  " +
                                    stateText(true)};
  if (!bot())
    lines.push_back(styles_.mute_dim.Render(viewCut(SafeLine(m_.server.path), width - 4)));
  lines.emplace_back("");
  const size_t n = static_cast<size_t>(std::max(rows, 0));
  const size_t from = m_.tail.size() > n ? m_.tail.size() - n : 0;
  for (size_t i = from; i < m_.tail.size(); ++i) {
    lines.push_back(colorizeConsoleLine(cutConsoleLine(m_.tail[i], width - 6, width - 7), styles_));
  }
  if (m_.tail.empty()) {
    lines.push_back(styles_.mute_dim.Render(
        svc_->Text("No output yet. Start the server or open the full console.")));
  }
  const Locale& loc = *svc_->locale;
  lines.emplace_back("");
  lines.push_back(styles_.card_title.Render(svc_->Text("Controls")));
  for (auto& l : controlLines(width)) lines.push_back(std::move(l));
  std::string pane = styles_.panel.Width(width - 2).Render(base::Join(lines, "\n"));
  if (!bot()) return pane;
  return JoinVertical(Pos::Start, {discordManageCard(styles_, loc, width, bot_panel_), "", pane});
}

}  // namespace kv::tui
