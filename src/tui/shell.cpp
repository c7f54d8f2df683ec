#include "tui/shell.h"

#include <algorithm>

#include "base/strings.h"
#include "base/version.h"
#include "tui/localization_ui.h"
#include "tui/style/safe.h"

namespace kv::tui {

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string renderAppShell(const ShellServices& svc, int width, int height,
                           const AppShellParams& p) {
  const Styles& st = *p.styles;
  const Locale& loc = *svc.locale;
  const int w = width < 40 ? 76 : width - 4;
  const int h = height < 10 ? 10 : height;

  std::string left = st.title.Render("Kestrova");
  if (!p.crumbs.empty()) {
    left += st.mute.Render("  /  ") + join(crumbStrs(p.crumbs, st), st.mute.Render(" / "));
  }

  std::string right;
  if (auto cached = svc.updates->Cached(); cached && cached->available && !cached->required) {
    std::string badge = cached->latest.empty() ? uiText(loc, " ⬇ Update available ")
                                               : uiFormat(loc, " ⬇ Update available · v{value1} ",
                                                          {{"value1", SafeLine(cached->latest)}});
    right += st.ok.Render(badge) + "  ";
  }
  switch (svc.connectivity->State()) {
    case api::ConnDegraded:
      right += st.err.Render(uiText(loc, " ● MAINTENANCE ")) + "  ";
      break;
    case api::ConnOffline:
      right += st.err.Render(uiText(loc, " ● OFFLINE ")) + "  ";
      break;
    case api::ConnOnline:
      break;
  }
  bool has_email = p.user != nullptr && !p.user->email.empty();
  right += st.mute_dim.Render(has_email ? SafeLine(p.user->email) : "…");
  right += "  ";
  right += st.mute_dim.Render("v" + std::string(kVersion));

  const std::string rule = st.mute_dim.Render(repeat("─", w));
  std::string status = " ";
  if (!p.status.empty()) {
    // Statuses carry replies and errors from outside.
    std::string text = SafeText(p.status);
    status = p.status_err ? st.err.Render("  ! " + text) : st.ok.Render("  " + text);
  }
  std::string framed =
      JoinVertical(Pos::Start, {alignSides(left, right, w), rule, fitHeight(p.body, h - 5), status,
                                rule, buildFooter(loc, p.hints, w, st)});
  return Style().Padding(0, 2).Render(framed);
}

bool footerFits(const Locale& loc, const std::vector<Hint>& hints, int width, const Styles& styles) {
  int used = 2;
  for (size_t i = 0; i < hints.size(); ++i) {
    used += Width(styles.Shortcut(loc, hints[i].key, hints[i].label)) + (i == 0 ? 0 : 3);
  }
  return used <= width;
}

std::string buildFooter(const Locale& loc, const std::vector<Hint>& hints, int width,
                        const Styles& styles) {
  int used = 2;
  std::string drawn;
  bool first = true;
  for (const auto& h : hints) {
    std::string s = base::EqualFold(h.key, "Ctrl-K") ? styles.DangerShortcut(loc, h.key, h.label)
                                                     : styles.Shortcut(loc, h.key, h.label);
    int need = Width(s) + (first ? 0 : 3);
    if (used + need > width) break;
    if (!first) drawn += "   ";
    drawn += s;
    used += need;
    first = false;
  }
  return first ? " " : "  " + drawn;
}

std::string fitHeight(std::string_view text, int n) {
  auto lines = Lines(text);
  lines.resize(static_cast<size_t>(std::max(n, 0)));
  return join(lines, "\n");
}

std::vector<std::string> crumbStrs(const std::vector<std::string>& crumbs, const Styles& styles) {
  std::vector<std::string> out;
  for (size_t i = 0; i < crumbs.size(); ++i) {
    std::string crumb = SafeLine(crumbs[i]);  // a server's name, for one
    out.push_back(i + 1 == crumbs.size() ? styles.accent_bold.Render(crumb)
                                         : styles.mute_dim.Render(crumb));
  }
  return out;
}

std::string alignSides(std::string_view left, std::string_view right, int width) {
  int gap = std::max(2, width - Width(left) - Width(right));
  return std::string(left) + Spaces(gap) + std::string(right);
}

std::string scheduleActionLabel(const Locale& loc, std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"stop", uiKey("Stop server")},
      {"start", uiKey("Start server")},
      {"restart", uiKey("Restart server")},
      {"command", uiKey("Send a command")},
      {"backup", uiKey("Backup")},
      {"backup_cloud", uiKey("Cloud backup")},
      {"backup_local", uiKey("Local backup")},
  };
  for (const auto& [a, label] : kLabels) {
    if (a == action) return uiText(loc, label);
  }
  return std::string(action);
}

}  // namespace kv::tui
