#include "tui/login.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "platform/browser.h"
#include "tui/localization_ui.h"
#include "tui/logo.h"
#include "tui/servers.h"
#include "tui/style/safe.h"
#include "tui/uipref.h"

namespace kv::tui {

namespace {

constexpr int kFieldLimit = 120;

void setupField(TextInput& in, const std::string& placeholder) {
  in.prompt = "  ";
  in.char_limit = kFieldLimit;
  in.width = 40;
  in.placeholder = placeholder;
}

}  // namespace

Cmd openBrowser(std::shared_ptr<const Services> svc, const std::string& url,
                std::string opened_text) {
  if (!platform::IsWebAddress(url)) {
    return Cmd::Of(BrowserOpenedMsg{
        .status = svc->Format("Only web addresses (http or https) are opened: {address}",
                              {{"address", url}}),
        .err = true});
  }
  return Cmd([svc, url, opened_text = std::move(opened_text)] {
    Status st = svc->desktop->OpenInBrowser(url);
    if (!st) {
      return Msg(BrowserOpenedMsg{
          .status = svc->Format("Could not open the browser: {value1}", {{"value1", st.error()}}),
          .err = true});
    }
    if (opened_text.empty()) return Msg();
    return Msg(BrowserOpenedMsg{.status = svc->Text(opened_text)});
  });
}

LoginScene::LoginScene(std::shared_ptr<const Services> svc, Styles styles)
    : svc_(std::move(svc)), styles_(std::move(styles)) {
  setupField(email_, "you@example.com");
  setupField(pwd_, svc_->Text("password"));
  pwd_.echo = EchoMode::Password;
  pwd_.echo_char = "•";
  std::string stored = svc_->client->Email();
  if (!stored.empty()) {
    email_.SetValue(stored);
    (void)pwd_.Focus();
    focus_ = 1;
  } else {
    (void)email_.Focus();
  }
}

std::shared_ptr<LoginScene> newLoginScene(std::shared_ptr<const Services> svc, Styles styles) {
  return std::make_shared<LoginScene>(std::move(svc), std::move(styles));
}

Cmd LoginScene::Init() { return focused().Blink(); }

Cmd LoginScene::submit() {
  busy_ = true;
  status_ = svc_->Text("Signing in…");
  status_err_ = false;
  std::string email(base::TrimSpace(email_.Value()));
  std::string password = pwd_.Value();
  // The preference read after it may wait for the store's lock.
  return Cmd::Wait([svc = svc_, styles = styles_, email, password] {
    LoginResultMsg out;
    if (email.empty() || password.empty()) {
      out.err = Error(svc->Text("email and password are required"));
      return Msg(std::move(out));
    }
    auto r = svc->client->Login(svc->ctx, email, password);
    if (!r) {
      out.err = r.error();
      return Msg(std::move(out));
    }
    if (r->OK()) {
      // Reading the preference and building the next scene may touch files: not on the loop.
      // A read that fails is no answer: the start screen waits for one.
      auto pref = svc->prefs->Read("ui_pref");
      if (!pref) {
        out.next = newStartScene(svc, styles);
      } else if (!pref->empty()) {
        out.next = newServersScene(svc, styles);
      } else {
        out.next = newUIChoiceScene(svc, styles);
      }
    }
    out.resp = std::move(*r);
    return Msg(std::move(out));
  });
}

Cmd LoginScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    width_ = s->width;
    height_ = s->height;
    int w = std::clamp(width_ - 12, 20, 42);
    email_.width = w;
    pwd_.width = w;
    email_.SetPosition(email_.Position());
    pwd_.SetPosition(pwd_.Position());
    return {};
  }
  if (auto* k = msg.As<KeyMsg>()) {
    const std::string& key = k->key;
    if (key == "up" || key == "down" || key == "tab" || key == "shift+tab") {
      focus_ = (focus_ + 1) % 2;
      (focus_ == 0 ? pwd_ : email_).Blur();
      return focused().Focus();
    }
    if (key == "esc") return quitApp();
    if (key == "enter") return busy_ ? Cmd() : submit();
    if (key == "ctrl+o") {
      return openBrowser(svc_, svc_->site_url + "/register",
                         uiKey("Opened the registration page in your browser."));
    }
    if (key == "ctrl+f") {
      return openBrowser(svc_, svc_->site_url + "/forgot-password",
                         uiKey("Opened the password reset page in your browser."));
    }
    return focused().Update(msg);
  }
  if (auto* b = msg.As<BrowserOpenedMsg>()) {
    status_ = b->status;
    status_err_ = b->err;
    return {};
  }
  if (auto* r = msg.As<LoginResultMsg>()) {
    busy_ = false;
    if (r->err) {
      status_ = r->err->What();
      status_err_ = true;
    } else if (r->resp && r->resp->OK()) {
      return switchScene(r->next);
    } else if (r->resp) {
      std::string text = r->resp->error.empty() ? r->resp->message : r->resp->error;
      if (text.empty()) text = "Request failed.";
      status_ = fmt::format("{} · {}", r->resp->status_code, text);
      status_err_ = true;
    } else {
      status_ = svc_->Text("Empty response from API.");
      status_err_ = true;
    }
    return {};
  }
  return focused().Update(msg);
}

std::string LoginScene::loginPanel(const std::string& text) const {
  return Style().WithBorder(RoundedBorder(), Hex("#262626")).Padding(1, 2).Render(text);
}

std::string LoginScene::View() {
  // In the language of the time: the stored one may come after the screen was built.
  pwd_.placeholder = svc_->Text("password");
  const int w = width_ < 40 ? 80 : width_;
  const int h = height_ < 12 ? 24 : height_;
  std::string top = kestrovaLogo(w, styles_) + "\n" +
                    styles_.mute.Render(svc_->Text("Sign in to manage your servers."));
  std::string form = loginPanel(
      JoinVertical(Pos::Start, {styles_.subtitle.Render(svc_->Text("Email")), email_.View(), "",
                                styles_.subtitle.Render(svc_->Text("Password")), pwd_.View()}));
  std::string status;
  if (!status_.empty()) {
    std::string text = SafeText(status_);  // the account service's refusal, for one
    status = status_err_ ? styles_.err.Render("  ✖ " + text) : styles_.mute.Render("  " + text);
  }
  const Locale& loc = *svc_->locale;
  std::string hints = "  " + styles_.Shortcut(loc, "Tab", "next field") + "   " +
                      styles_.Shortcut(loc, "Enter", "Sign in") + "   " +
                      styles_.Shortcut(loc, "Ctrl-O", "open register page") + "   " +
                      styles_.Shortcut(loc, "Ctrl-F", "forgot password") + "   " +
                      styles_.Shortcut(loc, "Esc", "quit");
  std::string body = JoinVertical(Pos::Center, {top, "", form, "", status, "", hints});
  return Place(w, h, Pos::Center, Pos::Center, body);
}

}  // namespace kv::tui
