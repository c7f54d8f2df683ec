// The first-run choices (interface language with a live preview, the web front-end's theme,
// and whether servers open in the web panel or in this app), and the notice that a server is
// managed in the web panel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "localization/localization.h"
#include "tui/app.h"

namespace kv::tui {

// The result of saving the first-run choices.
struct PrefsSavedMsg {
  std::optional<Error> err;
};

class UIChoiceScene : public Scene {
 public:
  // `next` makes the screen that follows once the choices are saved.
  UIChoiceScene(ShellServices shell, Ref<Prefs> prefs, std::function<ScenePtr()> next,
                Styles styles);

  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  int Field() const { return field_; }
  int Choice() const { return choice_; }
  int Theme() const { return theme_; }
  int LanguageIndex() const { return language_; }
  const std::string& Status() const { return status_; }

 private:
  void selectOption(int delta);
  Cmd finish();
  std::string option(int row, const std::string& text) const;

  ShellServices shell_;
  Ref<Prefs> prefs_;
  std::function<ScenePtr()> next_;
  Styles styles_;
  int width_ = 0;
  int height_ = 0;
  int choice_ = 0;  // 0 web panel, 1 this app
  int field_ = 0;   // 0 language, 1 theme, 2 experience, 3 Continue
  int language_ = 0;
  int theme_ = 0;  // oled, dark, light
  std::vector<localization::Language> languages_;
  std::string initial_language_;
  std::string status_;
  bool saving_ = false;
};

// The choices over `svc`, followed by the server list.
std::shared_ptr<UIChoiceScene> newUIChoiceScene(std::shared_ptr<const Services> svc, Styles styles);

class WebRedirectScene : public Scene {
 public:
  // Asks the panel for its addresses (which may wait for a daemon or the preference store):
  // build it off the loop.
  // `back` makes the screen that Esc returns to.
  WebRedirectScene(ShellServices shell, std::function<ScenePtr()> back, const WebPanel& panel,
                   const Desktop& desktop, Styles styles, std::optional<api::User> user,
                   api::Server server, int width, int height);

  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override;
  std::string View() override;

 private:
  ShellServices shell_;
  std::function<ScenePtr()> back_;
  Styles styles_;
  std::optional<api::User> user_;
  api::Server server_;
  int width_ = 0;
  int height_ = 0;
  std::string local_;  // the server's page on this PC's panel
  std::string shown_;  // the same through the panel's public address, when it has one
};

// "http://" + this PC's LAN address (or "localhost") + ":" + the web panel's port (8090 without
// a panel).
std::string webPanelHostURL(const WebPanel& panel, const Desktop& desktop);
std::string webPanelHostURL(const Services& svc);

// The redirect over `svc`, whose way back is the server list. Built off the loop, as the
// scene is.
std::shared_ptr<WebRedirectScene> newWebRedirectScene(std::shared_ptr<const Services> svc,
                                                      Styles styles, std::optional<api::User> user,
                                                      api::Server server, int width, int height);

}  // namespace kv::tui
