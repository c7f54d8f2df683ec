// The root model of the terminal UI and the scenes it switches between. The root owns exactly
// one current scene, forwards every event to it, lets scenes hand control to each other through
// one message, ends the program on request, and runs the hourly update check, which replaces
// the screen with the update-required notice when an update must be installed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tui/runtime/msg.h"
#include "tui/runtime/program.h"
#include "tui/services.h"
#include "tui/styles.h"

namespace kv::tui {

// A screen: a model the root holds as its current one, whose Init runs when it becomes current.
// It hands control to another only through switchScene, and is never reused once control has
// left it (the language picker's return to its parent excepted).
using Scene = Model;
using ScenePtr = std::shared_ptr<Scene>;

struct SceneSwitchMsg {
  ScenePtr next;
};
struct QuitMsg {
  std::string exit_message;  // printed after the UI has ended ("" for none)
};
struct UpdateTickMsg {};
struct UpdateCheckedMsg {
  std::optional<UpdateInfo> info;
};

inline constexpr auto kUpdateInterval = std::chrono::hours(1);

// Makes `next` the current scene.
Cmd switchScene(ScenePtr next);
// Ends the program.
Cmd quitApp();

// A background call's outcome into the two fields of a message: its value, or its error.
template <class T>
void putResult(Result<T> r, std::optional<T>& value, std::optional<Error>& err) {
  if (r) {
    value = std::move(*r);
  } else {
    err = r.error();
  }
}
// The one-hour timer of the update check.
Cmd updateTick();
// One update check in the background.
Cmd checkUpdateCmd(std::shared_ptr<const Services> svc);

// What the root shows first once signed in, drawn at once: the frame, while how servers open
// (ui_pref) is read off the loop; then the server list, or the first-run choices when nothing
// was ever chosen. A read that fails (another program holds the store's lock past its wait) is
// no answer: the screen says so and reads again, and the keys still answer meanwhile.
class StartScene : public Scene {
 public:
  // `next` makes what follows, off the loop: the server list when a choice was stored
  // (`chosen`), else the first-run choices.
  StartScene(ShellServices shell, Ref<Prefs> prefs, std::function<ScenePtr(bool chosen)> next,
             Styles styles);
  Cmd Init() override { return read(); }
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  const std::string& Status() const { return status_; }

 private:
  Cmd read() const;

  ShellServices shell_;
  Ref<Prefs> prefs_;
  std::function<ScenePtr(bool chosen)> next_;
  Styles styles_;
  int width_ = 0;
  int height_ = 0;
  std::string status_;
  bool status_err_ = false;
};

// The start screen over `svc`.
std::shared_ptr<StartScene> newStartScene(std::shared_ptr<const Services> svc, Styles styles);

// The pause before a failed read of the preferences is made again.
inline constexpr auto kPrefsRetryAfter = std::chrono::seconds(1);

class Root : public Model {
 public:
  // Chooses the first scene: the sign-in without a token, else the start screen, which reads
  // the preference ui_pref off the loop and then shows the server list when it is set, else the
  // first-run choices. The stored language is read off the loop too, again every
  // kPrefsRetryAfter while the store is held, and the screen is drawn again once it is known.
  explicit Root(std::shared_ptr<const Services> svc);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  bool Changed() const override { return changed_; }

  // The farewell text printed after the UI has ended ("" for none).
  const std::string& ExitMessage() const { return exit_message_; }

  Scene* Current() const { return scene_.get(); }
  // True once the stored language was read (or none had to be).
  bool LanguageKnown() const { return language_known_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool UpdateFound() const { return update_found_; }

 private:
  std::shared_ptr<const Services> svc_;
  Styles styles_;
  int width_ = 0;
  int height_ = 0;
  ScenePtr scene_;
  bool update_found_ = false;
  bool language_known_ = false;
  bool changed_ = true;
  std::string exit_message_;
};

}  // namespace kv::tui
