// The root model: the first scene, quit keys, scene switches and the update check.
#include "tui/root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "fakes.h"
#include "platform/files.h"
#include "session/store.h"
#include "support/temp_config.h"
#include "tui/app.h"
#include "tui/login.h"
#include "tui/servers.h"
#include "tui/uipref.h"
#include "tui/update.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using testing::Flatten;
using testing::Plain;
using testing::Yield;
using namespace std::chrono_literals;

struct Marker {
  std::string name;
};

// A scene that notes what reaches it and answers with marker commands.
class RecordingScene : public Scene {
 public:
  explicit RecordingScene(std::string name) : name_(std::move(name)) {}
  Cmd Init() override {
    seen.push_back("init");
    return Cmd::Of(Marker{name_ + " init"});
  }
  Cmd Update(const Msg& msg) override {
    if (auto* s = msg.As<WindowSizeMsg>()) {
      seen.push_back("size " + std::to_string(s->width) + "x" + std::to_string(s->height));
      return Cmd::Of(Marker{name_ + " size"});
    }
    if (auto* k = msg.As<KeyMsg>()) seen.push_back("key " + k->key);
    if (msg.Is<UpdateCheckedMsg>()) seen.push_back("update checked");
    return {};
  }
  std::string View() override { return name_; }

  std::vector<std::string> seen;

 private:
  std::string name_;
};

std::vector<std::string> markers(const Cmd& cmd) {
  std::vector<std::string> out;
  for (const auto& c : Flatten(cmd)) {
    Msg m = Yield(c);
    if (auto* mk = m.As<Marker>()) out.push_back(mk->name);
  }
  return out;
}

class RootTest : public kv::testing::ConfigTest {
 protected:
  Root MakeRoot(const std::string& token = "tok", const std::string& ui_pref = "cli") {
    fakes_.prefs->Put("ui_pref", ui_pref);
    svc_ = fakes_.Make(testing::TestClient("ana@example.com", token));
    return Root(svc_);
  }
  // Makes `scene` current through the switch message.
  Cmd SwitchTo(Root& root, std::shared_ptr<Scene> scene) {
    return root.Update(Yield(switchScene(std::move(scene))));
  }

  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_;
};

// The root's first scene; for the start screen, the one its read of ui_pref leads to.
std::string firstScene(Root& root) {
  if (dynamic_cast<LoginScene*>(root.Current())) return "sign-in";
  auto* start = dynamic_cast<StartScene*>(root.Current());
  if (start == nullptr) return "?";
  Msg m = Yield(start->Update(Yield(start->Init())));
  auto* sw = m.As<SceneSwitchMsg>();
  if (sw == nullptr) return "no switch";
  return std::dynamic_pointer_cast<ServersScene>(sw->next)    ? "servers"
         : std::dynamic_pointer_cast<UIChoiceScene>(sw->next) ? "first-run choices"
                                                              : "?";
}

TEST_F(RootTest, FirstScene) {
  const struct {
    const char* token;
    const char* ui_pref;
    const char* scene;
  } cases[] = {
      {"", "cli", "sign-in"},           {"", "", "sign-in"},
      {"tok", "cli", "servers"},        {"tok", "web", "servers"},
      {"tok", "", "first-run choices"},
  };
  for (const auto& c : cases) {
    Root root = MakeRoot(c.token, c.ui_pref);
    EXPECT_EQ(firstScene(root), c.scene) << "token '" << c.token << "', ui_pref '" << c.ui_pref
                                         << "'";
  }
}

TEST_F(RootTest, TheStartScreenDrawsAtOnceAndAFailedReadIsNoChoice) {
  // Another program holds the store: the root is made and draws without waiting for it.
  fakes_.prefs->Put("ui_pref", "cli");
  fakes_.prefs->Hold();
  svc_ = fakes_.Make(testing::TestClient("ana@example.com", "tok"));
  auto drawn = std::async(std::launch::async, [&] {
    Root root(svc_);
    (void)root.Update(WindowSizeMsg{.width = 80, .height = 24});
    return Plain(root.View());
  });
  const bool at_once = drawn.wait_for(5s) == std::future_status::ready;
  fakes_.prefs->Release();
  ASSERT_TRUE(at_once);
  EXPECT_NE(drawn.get().find("Reading your preferences…"), std::string::npos);

  // A read that fails is no answer: not the first-run choices, but a wait and another read.
  fakes_.prefs->SetFailing(true);
  Root root(svc_);
  auto* start = dynamic_cast<StartScene*>(root.Current());
  ASSERT_NE(start, nullptr);
  Cmd read = start->Init();
  EXPECT_TRUE(read.Waits());
  Msg again = Yield(start->Update(Yield(read)));
  EXPECT_EQ(start->Status(),
            "Waiting for your preferences, which another program holds: prefs.json is locked by "
            "another program");
  auto* timer = again.As<TimerMsg>();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->after, kPrefsRetryAfter);
  fakes_.prefs->SetFailing(false);
  Cmd retry = start->Update(timer->fire(std::chrono::steady_clock::now()));
  Msg switched = Yield(start->Update(Yield(retry)));
  auto* sw = switched.As<SceneSwitchMsg>();
  ASSERT_NE(sw, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ServersScene>(sw->next), nullptr);
}

TEST_F(RootTest, QuitKeysEndTheProgramBeforeTheSceneSeesThem) {
  Root root = MakeRoot();
  auto scene = std::make_shared<RecordingScene>("a");
  (void)SwitchTo(root, scene);
  for (const char* key : {"ctrl+c", "ctrl+q"}) {
    EXPECT_TRUE(Yield(root.Update(KeyMsg{.key = key})).Is<ProgramQuitMsg>()) << key;
  }
  EXPECT_TRUE(Yield(root.Update(Yield(quitApp()))).Is<ProgramQuitMsg>());
  (void)root.Update(KeyMsg{.key = "q", .text = true});
  EXPECT_EQ(scene->seen, (std::vector<std::string>{"init", "key q"}));
}

TEST_F(RootTest, SwitchGivesTheSizeBeforeInitAndOnlyOnceKnown) {
  Root root = MakeRoot();
  auto a = std::make_shared<RecordingScene>("a");
  // No size reported yet: the new scene only gets its Init.
  EXPECT_EQ(markers(SwitchTo(root, a)), std::vector<std::string>{"a init"});
  EXPECT_EQ(a->seen, std::vector<std::string>{"init"});

  (void)root.Update(WindowSizeMsg{.width = 100, .height = 30});
  EXPECT_EQ(a->seen.back(), "size 100x30");  // the scene sees the size too

  auto b = std::make_shared<RecordingScene>("b");
  EXPECT_EQ(markers(SwitchTo(root, b)), (std::vector<std::string>{"b size", "b init"}));
  EXPECT_EQ(b->seen, (std::vector<std::string>{"size 100x30", "init"}));
  EXPECT_EQ(a->seen.size(), 2u);  // the old scene is not told
  EXPECT_EQ(root.View(), "b");
}

TEST_F(RootTest, InitStartsTheSceneTheCheckTheHourlyTimerAndTheLanguageRead) {
  Root root = MakeRoot("");  // the sign-in starts its cursor blinking
  auto cmds = Flatten(root.Init());
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_LT(Yield(cmds[0]).As<TimerMsg>()->after, std::chrono::seconds(1));
  EXPECT_TRUE(Yield(cmds[1]).Is<UpdateCheckedMsg>());
  EXPECT_EQ(fakes_.checks, 1);
  EXPECT_EQ(Yield(cmds[2]).As<TimerMsg>()->after, std::chrono::hours(1));
  EXPECT_TRUE(cmds[3].Waits());
  EXPECT_FALSE(root.LanguageKnown());
  EXPECT_FALSE(root.Update(Yield(cmds[3])));
  EXPECT_TRUE(root.LanguageKnown());
}

// The program's own translator over a store another program holds: the root draws at once in
// the fallback language, reads the stored one again while the store is held, and draws in it
// once it comes.
TEST_F(RootTest, TheStoredLanguageIsReadOffTheLoopAndAppliedWhenItComes) {
  auto store = std::make_shared<session::Store>(
      session::Store::Options{.lock_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(store->SetPrefs({{"ui_language", "de"}}));
  auto translator = std::make_shared<localization::Translator>(
      store, localization::Translator::Options{.read_on_first_use = false});
  Services s = *fakes_.Make(testing::TestClient("ana@example.com", ""));
  s.locale = CatalogueLocale(translator);
  auto svc = std::make_shared<const Services>(std::move(s));
  auto lock = platform::FileLock::Acquire(config_.ConfigDir() + "/prefs.json.lock");
  ASSERT_TRUE(lock.has_value()) << lock.error().What();

  Root root(svc);
  (void)root.Update(WindowSizeMsg{.width = 100, .height = 30});
  EXPECT_NE(Plain(root.View()).find("Sign in to manage your servers."), std::string::npos);
  Cmd read = Flatten(root.Init()).back();
  ASSERT_TRUE(read.Waits());
  // The read fails while the store is held, and is made again after a pause.
  Msg again = Yield(root.Update(Yield(read)));
  auto* timer = again.As<TimerMsg>();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->after, kPrefsRetryAfter);
  EXPECT_FALSE(root.LanguageKnown());
  EXPECT_EQ(translator->CurrentLanguage(), "en");

  *lock = platform::FileLock();
  Cmd retry = root.Update(timer->fire(std::chrono::steady_clock::now()));
  ASSERT_TRUE(retry.Waits());
  EXPECT_FALSE(root.Update(Yield(retry)));
  EXPECT_TRUE(root.LanguageKnown());
  EXPECT_NE(Plain(root.View()).find("Melde dich an, um deine Server zu verwalten."),
            std::string::npos)
      << Plain(root.View());
}

TEST_F(RootTest, UpdateCheckResults) {
  UpdateInfo available{.current = "3.37.8.0", .latest = "3.40.0", .available = true};
  UpdateInfo required = available;
  required.required = true;

  {
    SCOPED_TRACE("nothing new: the next hour checks again");
    Root root = MakeRoot();
    auto scene = std::make_shared<RecordingScene>("a");
    (void)SwitchTo(root, scene);
    EXPECT_FALSE(root.Update(UpdateCheckedMsg{}));
    EXPECT_FALSE(root.UpdateFound());
    auto next = Flatten(root.Update(UpdateTickMsg{}));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_TRUE(Yield(next[0]).Is<UpdateCheckedMsg>());
    EXPECT_EQ(Yield(next[1]).As<TimerMsg>()->after, std::chrono::hours(1));
    EXPECT_EQ(scene->seen, std::vector<std::string>{"init"});  // the scene never sees a check
  }
  {
    SCOPED_TRACE("available: noted, no scene change, no more checks");
    Root root = MakeRoot();
    auto scene = std::make_shared<RecordingScene>("a");
    (void)SwitchTo(root, scene);
    EXPECT_FALSE(root.Update(UpdateCheckedMsg{available}));
    EXPECT_TRUE(root.UpdateFound());
    EXPECT_EQ(root.Current(), scene.get());
    EXPECT_FALSE(root.Update(UpdateTickMsg{}));
  }
  {
    SCOPED_TRACE("required: the notice replaces whatever is open, laid out for 80 x 24");
    Root root = MakeRoot();
    (void)root.Update(WindowSizeMsg{.width = 120, .height = 40});
    EXPECT_FALSE(root.Update(UpdateCheckedMsg{required}));
    EXPECT_NE(dynamic_cast<UpdateRequiredScene*>(root.Current()), nullptr);
    EXPECT_TRUE(root.UpdateFound());
    auto lines = Lines(root.View());
    EXPECT_EQ(lines.size(), 24u);
    EXPECT_EQ(Width(root.View()), 80);
    EXPECT_FALSE(root.Update(UpdateTickMsg{}));
  }
}

}  // namespace
}  // namespace kv::tui
