#include "tui/app.h"

#include "tui/login.h"
#include "tui/servers.h"
#include "tui/shell.h"
#include "tui/uipref.h"
#include "tui/update.h"

namespace kv::tui {

Cmd switchScene(ScenePtr next) { return Cmd::Of(SceneSwitchMsg{std::move(next)}); }

Cmd quitApp() { return Cmd::Of(QuitMsg{}); }

Cmd updateTick() {
  return Tick(kUpdateInterval, [](auto) { return Msg(UpdateTickMsg{}); });
}

Cmd checkUpdateCmd(std::shared_ptr<const Services> svc) {
  return Cmd([svc] { return Msg(UpdateCheckedMsg{svc->updates->Check(svc->ctx)}); });
}

namespace {

struct StartReadMsg {
  const void* owner = nullptr;
  ScenePtr next;
  std::optional<Error> err;
};
struct StartRetryMsg {
  const void* owner = nullptr;
};
struct LanguageReadMsg {
  bool ok = false;
};
struct LanguageRetryMsg {};

Cmd readLanguage(std::shared_ptr<const Services> svc) {
  return Cmd::Wait([svc] { return Msg(LanguageReadMsg{svc->locale->ReadStored().has_value()}); });
}

}  // namespace

StartScene::StartScene(ShellServices shell, Ref<Prefs> prefs,
                       std::function<ScenePtr(bool chosen)> next, Styles styles)
    : shell_(std::move(shell)),
      prefs_(std::move(prefs)),
      next_(std::move(next)),
      styles_(std::move(styles)) {}

std::shared_ptr<StartScene> newStartScene(std::shared_ptr<const Services> svc, Styles styles) {
  auto next = [svc, styles](bool chosen) -> ScenePtr {
    if (chosen) return newServersScene(svc, styles);
    return newUIChoiceScene(svc, styles);
  };
  return std::make_shared<StartScene>(svc->Shell(), svc->prefs, std::move(next), std::move(styles));
}

Cmd StartScene::read() const {
  // The next scene is built here too: the first-run choices read more of the store, and it
  // is drawn in the stored language.
  return Cmd::Wait([locale = shell_.locale, prefs = prefs_, next = next_,
                    owner = static_cast<const void*>(this)] {
    StartReadMsg m{.owner = owner};
    Result<std::string> pref = Fail("not read");
    if (auto lang = locale->ReadStored(); !lang) {
      pref = Fail(lang.error());
    } else {
      pref = prefs->Read("ui_pref");
    }
    if (!pref) {
      m.err = pref.error();
    } else {
      m.next = next(!pref->empty());
    }
    return Msg(std::move(m));
  });
}

Cmd StartScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    width_ = s->width;
    height_ = s->height;
    return {};
  }
  if (auto* k = msg.As<KeyMsg>(); k && k->key == "q") return quitApp();
  if (auto* r = msg.As<StartRetryMsg>(); r && r->owner == this) return read();
  auto* r = msg.As<StartReadMsg>();
  if (r == nullptr || r->owner != this) return {};
  if (r->err) {
    status_ = shell_.Format("Waiting for your preferences, which another program holds: {value1}",
                            {{"value1", *r->err}});
    status_err_ = true;
    return Tick(kPrefsRetryAfter, [owner = static_cast<const void*>(this)](auto) {
      return Msg(StartRetryMsg{owner});
    });
  }
  return switchScene(r->next);
}

std::string StartScene::View() {
  // Drawn in the language known at the time: the stored one may come while this shows.
  AppShellParams p{.styles = &styles_,
                   .status = status_.empty() ? shell_.Text("Reading your preferences…") : status_,
                   .status_err = status_err_,
                   .hints = {{"q", "quit"}}};
  return renderAppShell(shell_, width_, height_, p);
}

Root::Root(std::shared_ptr<const Services> svc) : svc_(std::move(svc)), styles_(NewStyles()) {
  if (svc_->client->Token().empty()) {
    scene_ = newLoginScene(svc_, styles_);
  } else {
    scene_ = newStartScene(svc_, styles_);
  }
}

Cmd Root::Init() {
  return Batch({scene_->Init(), checkUpdateCmd(svc_), updateTick(), readLanguage(svc_)});
}

Cmd Root::Update(const Msg& msg) {
  changed_ = true;
  if (auto* q = msg.As<QuitMsg>()) {
    if (!q->exit_message.empty()) exit_message_ = q->exit_message;
    return Quit();
  }
  if (auto* l = msg.As<LanguageReadMsg>()) {
    if (l->ok) {
      language_known_ = true;
      return {};
    }
    changed_ = false;
    return Tick(kPrefsRetryAfter, [](auto) { return Msg(LanguageRetryMsg{}); });
  }
  if (msg.Is<LanguageRetryMsg>()) {
    changed_ = false;
    return readLanguage(svc_);
  }
  if (msg.Is<UpdateTickMsg>()) {
    changed_ = false;
    if (update_found_) return {};
    return Batch({checkUpdateCmd(svc_), updateTick()});
  }
  if (auto* k = msg.As<KeyMsg>(); k && (k->key == "ctrl+c" || k->key == "ctrl+q")) return Quit();
  if (auto* s = msg.As<WindowSizeMsg>()) {
    width_ = s->width;
    height_ = s->height;
  }
  if (auto* u = msg.As<UpdateCheckedMsg>()) {
    if (u->info && (u->info->available || u->info->required)) update_found_ = true;
    if (!u->info || !u->info->required) return {};
    scene_ = newUpdateRequiredScene(*svc_, styles_, u->info);
    return scene_->Init();
  }
  if (auto* sw = msg.As<SceneSwitchMsg>()) {
    if (!sw->next) return {};
    scene_ = sw->next;
    Cmd size;
    if (width_ > 0 && height_ > 0) {
      size = scene_->Update(WindowSizeMsg{.width = width_, .height = height_});
    }
    return Batch({size, scene_->Init()});
  }
  Cmd next = scene_->Update(msg);
  changed_ = scene_->Changed();
  return next;
}

std::string Root::View() { return scene_ ? scene_->View() : ""; }

}  // namespace kv::tui
