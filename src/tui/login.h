// The sign-in scene: e-mail and password, signing in through the account client, and links to
// the registration and password-reset pages of the maker's web site.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/error.h"
#include "tui/app.h"
#include "tui/widgets/text_input.h"

namespace kv::tui {

struct LoginResultMsg {
  std::optional<api::LoginResp> resp;
  std::optional<Error> err;
  ScenePtr next;  // where a successful sign-in goes, built off the loop
};

// The result of opening a page in the browser: the status text to show.
struct BrowserOpenedMsg {
  std::string status;
  bool err = false;
};

class LoginScene : public Scene {
 public:
  LoginScene(std::shared_ptr<const Services> svc, Styles styles);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  const TextInput& Email() const { return email_; }
  const TextInput& Password() const { return pwd_; }
  int FocusIndex() const { return focus_; }
  bool Busy() const { return busy_; }
  const std::string& Status() const { return status_; }
  bool StatusErr() const { return status_err_; }

 private:
  Cmd submit();
  TextInput& focused() { return focus_ == 0 ? email_ : pwd_; }
  std::string loginPanel(const std::string& text) const;

  std::shared_ptr<const Services> svc_;
  Styles styles_;
  TextInput email_;
  TextInput pwd_;
  int focus_ = 0;
  std::string status_;
  bool status_err_ = false;
  bool busy_ = false;
  int width_ = 0;
  int height_ = 0;
};

std::shared_ptr<LoginScene> newLoginScene(std::shared_ptr<const Services> svc, Styles styles);

// Opens `url` in the browser in the background and yields a BrowserOpenedMsg with
// `opened_text` (translated; none when empty), or with why not. Every address the terminal UI
// opens comes here, and only those that platform::IsWebAddress accepts are opened.
Cmd openBrowser(std::shared_ptr<const Services> svc, const std::string& url,
                std::string opened_text);

}  // namespace kv::tui
