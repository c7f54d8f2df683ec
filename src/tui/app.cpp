#include "tui/app.h"

#include "tui/login.h"
#include "tui/servers.h"
#include "tui/uipref.h"
#include "tui/update.h"

namespace kv::tui {

Cmd switchScene(ScenePtr next) { return Cmd::Of(SceneSwitchMsg{std::move(next)}); }

Cmd quitApp() { return Cmd::Of(QuitMsg{}); }

Cmd updateTick() {
  return Tick(kUpdateInterval, [](auto) { return Msg(UpdateTickMsg{}); });
}

Cmd checkUpdateCmd(std::shared_ptr<const Services> svc) {
  if (!svc->check_update) return Cmd::Of(UpdateCheckedMsg{});
  return Cmd([svc] { return Msg(UpdateCheckedMsg{svc->check_update(svc->ctx)}); });
}

Root::Root(std::shared_ptr<const Services> svc) : svc_(std::move(svc)), styles_(NewStyles()) {
  if (svc_->client->Token().empty()) {
    scene_ = newLoginScene(svc_, styles_);
  } else if (!svc_->prefs->Get("ui_pref", "").empty()) {
    scene_ = newServersScene(svc_, styles_);
  } else {
    scene_ = newUIChoiceScene(svc_, styles_);
  }
}

Cmd Root::Init() { return Batch({scene_->Init(), checkUpdateCmd(svc_), updateTick()}); }

Cmd Root::Update(const Msg& msg) {
  if (auto* q = msg.As<QuitMsg>()) {
    if (!q->exit_message.empty()) exit_message_ = q->exit_message;
    return Quit();
  }
  if (msg.Is<UpdateTickMsg>()) {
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
    scene_ = newUpdateRequiredScene(svc_, styles_, u->info);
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
  return scene_->Update(msg);
}

std::string Root::View() { return scene_ ? scene_->View() : ""; }

}  // namespace kv::tui
