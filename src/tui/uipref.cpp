#include "tui/uipref.h"

#include <array>

#include "host/host.h"
#include "tui/localization_ui.h"
#include "tui/logo.h"
#include "tui/servers.h"
#include "tui/shell.h"
#include "tui/style/safe.h"

namespace kv::tui {

namespace {

constexpr std::array<std::string_view, 3> kThemes = {"oled", "dark", "light"};
constexpr std::array<std::string_view, 3> kThemeLabels = {uiKey("OLED"), uiKey("Dark"),
                                                          uiKey("Light")};

}  // namespace

std::string webPanelHostURL(const Services& svc) {
  return webPanelHostURL(*svc.panel, *svc.desktop);
}

std::string webPanelHostURL(const WebPanel& panel, const Desktop& desktop) {
  std::string lan = desktop.LanIPv4();
  int port = panel.Port();
  return "http://" + (lan.empty() ? std::string("localhost") : lan) + ":" + std::to_string(port);
}

UIChoiceScene::UIChoiceScene(ShellServices shell, Ref<Prefs> prefs, std::function<ScenePtr()> next,
                             Styles styles)
    : shell_(std::move(shell)),
      prefs_(std::move(prefs)),
      next_(std::move(next)),
      styles_(std::move(styles)) {
  languages_ = shell_.locale->Languages();
  initial_language_ = shell_.locale->Current();
  for (size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i].code == initial_language_) {
      language_ = static_cast<int>(i);
      break;
    }
  }
  std::string theme = prefs_->Get("app_theme", "oled");
  for (size_t i = 0; i < kThemes.size(); ++i) {
    if (kThemes[i] == theme) theme_ = static_cast<int>(i);
  }
  std::string ui_pref = prefs_->Get("ui_pref", "");
  if (ui_pref == "cli" || (ui_pref.empty() && prefs_->Get("server_panel_mode", "web") == "app")) {
    choice_ = 1;
  }
}

std::shared_ptr<UIChoiceScene> newUIChoiceScene(std::shared_ptr<const Services> svc,
                                                Styles styles) {
  auto next = [svc, styles]() -> ScenePtr { return newServersScene(svc, styles); };
  return std::make_shared<UIChoiceScene>(svc->Shell(), svc->prefs, std::move(next),
                                         std::move(styles));
}

void UIChoiceScene::selectOption(int delta) {
  switch (field_) {
    case 0: {
      int n = static_cast<int>(languages_.size());
      if (n == 0) return;
      language_ = (language_ + delta + n) % n;
      (void)shell_.locale->Set(languages_[static_cast<size_t>(language_)].code, false);
      break;
    }
    case 1:
      theme_ = (theme_ + delta + 3) % 3;
      break;
    case 2:
      choice_ = (choice_ + delta + 2) % 2;
      break;
    default:
      break;
  }
}

Cmd UIChoiceScene::finish() {
  std::map<std::string, std::string> prefs = {
      {"ui_pref", choice_ == 1 ? "cli" : "web"},
      {"server_panel_mode", choice_ == 1 ? "app" : "web"},
      {"app_theme", std::string(kThemes[static_cast<size_t>(theme_)])},
  };
  if (!languages_.empty()) prefs["ui_language"] = languages_[static_cast<size_t>(language_)].code;
  // The preference file may be locked by another process for a while: not on the loop.
  saving_ = true;
  return Cmd::Wait([store = prefs_, prefs = std::move(prefs)] {
    auto st = store->Set(prefs);
    return Msg(PrefsSavedMsg{st ? std::nullopt : std::optional<Error>(st.error())});
  });
}

Cmd UIChoiceScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    width_ = s->width;
    height_ = s->height;
    return {};
  }
  if (auto* saved = msg.As<PrefsSavedMsg>()) {
    saving_ = false;
    if (saved->err) {
      status_ = saved->err->What();
      return {};
    }
    if (!languages_.empty()) {
      (void)shell_.locale->Set(languages_[static_cast<size_t>(language_)].code, false);
    }
    return switchScene(next_());
  }
  auto* k = msg.As<KeyMsg>();
  if (k == nullptr) return {};
  const std::string& key = k->key;
  if (key == "j" || key == "down" || key == "tab") {
    field_ = (field_ + 1) % 4;
  } else if (key == "k" || key == "up" || key == "shift+tab") {
    field_ = (field_ + 3) % 4;
  } else if (key == "h" || key == "left") {
    selectOption(-1);
  } else if (key == "l" || key == "right") {
    selectOption(1);
  } else if (key == "enter") {
    if (field_ == 3) return saving_ ? Cmd() : finish();
    ++field_;
  } else if (key == "q") {
    (void)shell_.locale->Set(initial_language_, false);
    return quitApp();
  }
  return {};
}

std::string UIChoiceScene::option(int row, const std::string& text) const {
  if (field_ == row) return styles_.nav_active.Render(" < " + text + " > ");
  return styles_.mute.Render("   " + text + "   ");
}

std::string UIChoiceScene::View() {
  const int w = std::max(width_ - 4, 36);
  const ShellServices& svc = shell_;
  std::string language;
  if (!languages_.empty()) {
    const auto& l = languages_[static_cast<size_t>(language_)];
    language = l.flag + " " + l.label;
  }
  std::string intro =
      Style()
          .Width(w - 4)
          .Align(Pos::Center)
          .Render(svc.Text(
              "Choose your language, theme and how servers open. You can change these later in "
              "Settings."));
  std::string experience = svc.Text(choice_ == 1 ? "Command line (this app)" : "Web panel");
  std::vector<std::string> lines = {
      // Drawn for this width already: centring it again would push it off centre.
      kestrovaLogo(w, styles_),
      "",
      centerLine(styles_.card_title.Render(svc.Text("Welcome to Kestrova")), w),
      centerBlock(styles_.mute.Render(intro), w),
      "",
      centerLine("01  " + svc.Text("Language"), w),
      centerLine(option(0, language), w),
      "",
      centerLine("02  " + svc.Text("Appearance"), w),
      centerLine(option(1, svc.Text(kThemeLabels[static_cast<size_t>(theme_)])), w),
      "",
      centerLine("03  " + svc.Text("Default server experience"), w),
      centerLine(option(2, experience), w),
      centerLine(styles_.mute.Render(svc.Text("Choose how a server opens from the server list.")),
                 w),
      "",
      centerLine(option(3, svc.Text("Continue")), w),
  };
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += '\n';
    body += lines[i];
  }
  AppShellParams p{
      .styles = &styles_,
      .crumbs = {svc.Text("Welcome")},
      .user = nullptr,
      .body = std::move(body),
      .status = status_,
      .status_err = !status_.empty(),
      .hints = {{"↑/↓", "navigate"}, {"←/→", "choose"}, {"Enter", "Continue"}, {"q", "quit"}}};
  return renderAppShell(svc, width_, height_, p);
}

std::shared_ptr<WebRedirectScene> newWebRedirectScene(std::shared_ptr<const Services> svc,
                                                      Styles styles, std::optional<api::User> user,
                                                      api::Server server, int width, int height) {
  auto back = [svc, styles]() -> ScenePtr { return newServersScene(svc, styles); };
  return std::make_shared<WebRedirectScene>(svc->Shell(), std::move(back), *svc->panel,
                                            *svc->desktop, std::move(styles), std::move(user),
                                            std::move(server), width, height);
}

WebRedirectScene::WebRedirectScene(ShellServices shell, std::function<ScenePtr()> back,
                                   const WebPanel& panel, const Desktop& desktop, Styles styles,
                                   std::optional<api::User> user, api::Server server, int width,
                                   int height)
    : shell_(std::move(shell)),
      back_(std::move(back)),
      styles_(std::move(styles)),
      user_(std::move(user)),
      server_(std::move(server)),
      width_(width),
      height_(height) {
  const std::string id = std::to_string(server_.id.Int());
  local_ = webPanelHostURL(panel, desktop) + "/server/" + id;
  std::string remote = panel.RemoteURL();
  shown_ = remote.empty() ? local_ : remote + "/server/" + id;
}

Cmd WebRedirectScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    width_ = s->width;
    height_ = s->height;
    return {};
  }
  if (auto* k = msg.As<KeyMsg>()) {
    const std::string& key = k->key;
    if (key == "h" || key == "q" || key == "esc" || key == "left" || key == "backspace") {
      return switchScene(back_());
    }
  }
  return {};
}

std::string WebRedirectScene::View() {
  const ShellServices& svc = shell_;
  const int w = std::max(width_ - 4, 80);
  std::string line_a = styles_.mute.Render(svc.Text("Manage this server through ")) +
                       styles_.accent_bold.Render(SafeLine(shown_));
  std::string line_b = styles_.mute.Render(
      svc.Format("If you're running locally, use {address}", {{"address", SafeLine(local_)}}));
  std::string body =
      JoinVertical(Pos::Start, {kestrovaLogo(w, styles_), "",
                                centerLine(styles_.card_title.Render(SafeLine(server_.name)), w),
                                "", centerLine(line_a, w), "", centerLine(line_b, w)});
  AppShellParams p{.styles = &styles_,
                   .crumbs = {svc.Text("Servers"), server_.name},
                   .user = user_ ? &*user_ : nullptr,
                   .body = std::move(body),
                   .hints = {{"Esc", "back"}}};
  return renderAppShell(svc, width_, height_, p);
}

}  // namespace kv::tui
