#include "tui/language.h"

#include <algorithm>

#include "tui/logo.h"
#include "tui/shell.h"

namespace kv::tui {

LanguageScene::LanguageScene(ShellServices shell, std::shared_ptr<LanguageParent> parent)
    : shell_(std::move(shell)), parent_(std::move(parent)), languages_(shell_.locale->Languages()) {
  std::string current = shell_.locale->Current();
  for (size_t i = 0; i < languages_.size(); ++i) {
    if (languages_[i].code == current) {
      cursor_ = static_cast<int>(i);
      break;
    }
  }
}

std::shared_ptr<LanguageScene> newLanguageScene(ShellServices shell,
                                                std::shared_ptr<LanguageParent> parent) {
  return std::make_shared<LanguageScene>(std::move(shell), std::move(parent));
}

Cmd LanguageScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    parent_->SetParentSize(s->width, s->height);
    return {};
  }
  if (auto* saved = msg.As<LanguageSavedMsg>()) {
    if (saved->err) {
      status_ = saved->err->What();
      return {};
    }
    return switchScene(parent_);
  }
  auto* k = msg.As<KeyMsg>();
  if (k == nullptr) return {};
  const std::string& key = k->key;
  const int n = static_cast<int>(languages_.size());
  if (key == "j" || key == "down") {
    cursor_ = std::min(cursor_ + 1, n - 1);
  } else if (key == "k" || key == "up") {
    cursor_ = std::max(cursor_ - 1, 0);
  } else if (key == "esc") {
    return switchScene(parent_);
  } else if (key == "enter" && n > 0) {
    // Saving waits for the preference file's lock: not on the loop.
    return Cmd::Wait(
        [locale = shell_.locale, code = languages_[static_cast<size_t>(cursor_)].code] {
          auto st = locale->Set(code, true);
          return Msg(LanguageSavedMsg{st ? std::nullopt : std::optional<Error>(st.error())});
        });
  }
  return {};
}

std::string LanguageScene::View() {
  const ShellServices& svc = shell_;
  const Styles& styles = parent_->ParentStyles();
  const int n = static_cast<int>(languages_.size());
  const int visible = std::min(std::max(parent_->ParentHeight() - 12, 3), n);
  const int first = std::max(std::min(cursor_ - visible / 2, n - visible), 0);
  std::string text = styles.card_title.Render(svc.Text("Language"));
  for (int i = first; i < first + visible; ++i) {
    const auto& l = languages_[static_cast<size_t>(i)];
    std::string entry = l.flag + " " + l.label;
    text += '\n';
    text += i == cursor_ ? styles.nav_active.Render("> " + entry) : "  " + entry;
  }
  AppShellParams p{.styles = &styles,
                   .crumbs = {svc.Text("Settings"), svc.Text("Language")},
                   .user = parent_->ParentUser(),
                   .body = centerBlock(text, parent_->ParentWidth()),
                   .status = status_,
                   .status_err = !status_.empty(),
                   .hints = {{"↑/↓", "Language"}, {"Enter", "Apply"}, {"Esc", "Back"}}};
  return renderAppShell(svc, parent_->ParentWidth(), parent_->ParentHeight(), p);
}

}  // namespace kv::tui
