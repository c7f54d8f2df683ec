#include "tui/settings.h"

#include "tui/servers.h"
#include "tui/shell.h"

namespace kv::tui {

namespace {

// Until the settings rows are built: a screen that says so and leads back to the list.
class SettingsScene : public Scene {
 public:
  SettingsScene(std::shared_ptr<const Services> svc, Styles styles, int width, int height)
      : svc_(std::move(svc)), styles_(std::move(styles)), width_(width), height_(height) {}
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    if (auto* s = msg.As<WindowSizeMsg>()) {
      width_ = s->width;
      height_ = s->height;
    } else if (auto* k = msg.As<KeyMsg>(); k && (k->key == "esc" || k->key == "q")) {
      return switchScene(newServersScene(svc_, styles_));
    }
    return {};
  }
  std::string View() override {
    AppShellParams p{.styles = &styles_,
                     .crumbs = {svc_->Text("Servers"), svc_->Text("Settings")},
                     .body = svc_->Text("Settings are not available here yet."),
                     .hints = {{"Esc", "back"}}};
    return renderAppShell(*svc_, width_, height_, p);
  }

 private:
  std::shared_ptr<const Services> svc_;
  Styles styles_;
  int width_;
  int height_;
};

}  // namespace

ScenePtr newGlobalSettingsScene(std::shared_ptr<const Services> svc, Styles styles, int width,
                                int height) {
  return std::make_shared<SettingsScene>(std::move(svc), std::move(styles), width, height);
}

}  // namespace kv::tui
