// The common frame of most scenes: a header with the brand word, breadcrumbs and badges, a
// rule, the body, a status line, a rule and a footer of key hints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "tui/services.h"
#include "tui/styles.h"

namespace kv::tui {

// One footer key hint: the key as shown ("Enter", "↑/↓", "Ctrl-K") and its English label.
struct Hint {
  std::string key;
  std::string label;
};

// The crumbs, the e-mail and the status are plain text, drawn through SafeText; the body is the
// scene's styled view.
struct AppShellParams {
  const Styles* styles = nullptr;
  std::vector<std::string> crumbs;  // already translated
  const api::User* user = nullptr;  // only its e-mail is shown
  std::string body;
  std::string status;
  bool status_err = false;
  std::vector<Hint> hints;
};

// The framed screen, exactly `height` lines tall when `height` is at least 10 (laid out for
// 10 lines below that, and for 80 columns below 40).
std::string renderAppShell(const ShellServices& svc, int width, int height,
                           const AppShellParams& p);
// Whether every hint fits in `width` as buildFooter draws them.
bool footerFits(const Locale& loc, const std::vector<Hint>& hints, int width, const Styles& styles);
// The hints that fit in `width`, stopping at the first that does not; " " when none fits.
std::string buildFooter(const Locale& loc, const std::vector<Hint>& hints, int width,
                        const Styles& styles);
// Exactly `n` lines: cut, or padded with empty lines.
std::string fitHeight(std::string_view text, int n);
// The last crumb in AccentBold, the others in MuteDim.
std::vector<std::string> crumbStrs(const std::vector<std::string>& crumbs, const Styles& styles);
// `left`, blanks, `right`: `width` cells, or wider with at least two blanks between.
std::string alignSides(std::string_view left, std::string_view right, int width);
// The display label of a schedule action; any other action unchanged.
std::string scheduleActionLabel(const Locale& loc, std::string_view action);

}  // namespace kv::tui
