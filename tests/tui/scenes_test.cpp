// The first-run choices, the web-panel redirect, the language picker and the update-required
// notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/version.h"
#include "cli/terminal_panel.h"
#include "fakes.h"
#include "host/host.h"
#include "support/temp_config.h"
#include "tui/language.h"
#include "tui/login.h"
#include "tui/servers.h"
#include "tui/settings.h"
#include "tui/uipref.h"
#include "tui/update.h"
#include "tui_support.h"
#include "webpanel/service.h"

namespace kv::tui {
namespace {

using testing::Cells;
using testing::Plain;
using testing::Yield;

Cmd sceneKey(Scene& s, const std::string& k) { return s.Update(KeyMsg{.key = k}); }

// The scene a command switches to, when it is a T.
template <class T>
std::shared_ptr<T> sceneSwitchedTo(const Cmd& cmd) {
  Msg m = Yield(cmd);
  auto* sw = m.As<SceneSwitchMsg>();
  return sw ? std::dynamic_pointer_cast<T>(sw->next) : nullptr;
}

// --- First-run choices ---

class UIChoiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<UIChoiceScene> Scene() {
    svc_ = fakes_.Make();
    return newUIChoiceScene(svc_, NewStyles());
  }
  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_;
};

TEST_F(UIChoiceTest, StartsFromTheStoredPreferences) {
  const struct {
    std::map<std::string, std::string> prefs;
    int theme, choice;
  } cases[] = {
      {{}, 0, 0},
      {{{"app_theme", "dark"}}, 1, 0},
      {{{"app_theme", "light"}}, 2, 0},
      {{{"app_theme", "Dark"}}, 0, 0},
      {{{"server_panel_mode", "app"}}, 0, 1},
      {{{"ui_pref", "web"}, {"server_panel_mode", "app"}}, 0, 0},
      {{{"ui_pref", "cli"}}, 0, 1},
  };
  for (const auto& c : cases) {
    fakes_ = {};
    for (const auto& [k, v] : c.prefs) fakes_.prefs->Put(k, v);
    auto s = Scene();
    EXPECT_EQ(s->Theme(), c.theme);
    EXPECT_EQ(s->Choice(), c.choice);
    EXPECT_EQ(s->Field(), 0);
  }
}

TEST_F(UIChoiceTest, RowsWrapAndEnterMovesOnWithoutSaving) {
  auto s = Scene();
  (void)sceneKey(*s, "shift+tab");
  EXPECT_EQ(s->Field(), 3);
  (void)sceneKey(*s, "tab");
  EXPECT_EQ(s->Field(), 0);
  (void)sceneKey(*s, "enter");
  EXPECT_EQ(s->Field(), 1);
  (void)sceneKey(*s, "left");  // themes wrap too
  EXPECT_EQ(s->Theme(), 2);
  (void)sceneKey(*s, "j");
  (void)sceneKey(*s, "l");
  EXPECT_EQ(s->Choice(), 1);
  EXPECT_EQ(fakes_.prefs->Sets(), 0);
}

TEST_F(UIChoiceTest, LanguagePreviewIsLiveAndQuitUndoesIt) {
  auto s = Scene();
  const auto langs = fakes_.locale->Languages();
  (void)sceneKey(*s, "left");  // the first language wraps to the last
  EXPECT_EQ(s->LanguageIndex(), static_cast<int>(langs.size()) - 1);
  EXPECT_EQ(fakes_.locale->Current(), langs.back().code);
  for (int i = 0; i < 4; ++i) (void)sceneKey(*s, "right");  // en → pt-PT → pt-BR → de
  EXPECT_EQ(fakes_.locale->Current(), "de");
  (void)s->Update(WindowSizeMsg{.width = 80, .height = 24});
  EXPECT_NE(Plain(s->View()).find("Willkommen bei Kestrova"), std::string::npos);

  EXPECT_TRUE(Yield(sceneKey(*s, "q")).Is<QuitMsg>());
  EXPECT_EQ(fakes_.locale->Current(), "en");
  EXPECT_TRUE(fakes_.locale->Saved().empty());
  EXPECT_EQ(fakes_.prefs->Sets(), 0);
}

TEST_F(UIChoiceTest, ContinueSavesTheFourChoicesAtOnce) {
  auto s = Scene();
  for (const char* k : {"right", "right", "right", "down", "right", "down", "right", "down"}) {
    (void)sceneKey(*s, k);
  }
  EXPECT_EQ(s->Field(), 3);
  Cmd save = sceneKey(*s, "enter");
  Msg saved = Yield(save);
  EXPECT_EQ(fakes_.prefs->Sets(), 1);
  EXPECT_EQ(fakes_.prefs->Values(),
            (std::map<std::string, std::string>{{"ui_pref", "cli"},
                                                {"server_panel_mode", "app"},
                                                {"app_theme", "dark"},
                                                {"ui_language", "de"}}));
  EXPECT_NE(sceneSwitchedTo<ServersScene>(s->Update(saved)), nullptr);
  EXPECT_EQ(fakes_.locale->Current(), "de");
}

TEST_F(UIChoiceTest, FailedSaveStaysWithTheReason) {
  fakes_.prefs->SetFailing(true);
  auto s = Scene();
  (void)s->Update(WindowSizeMsg{.width = 80, .height = 24});
  for (int i = 0; i < 3; ++i) (void)sceneKey(*s, "down");
  EXPECT_FALSE(s->Update(Yield(sceneKey(*s, "enter"))));
  EXPECT_EQ(s->Status(), "prefs.json is locked by another program");
  auto lines = Lines(Plain(s->View()));
  EXPECT_EQ(lines[21], "    ! prefs.json is locked by another program");
  EXPECT_EQ(Cells(s->View()).At(4, 21).fg, Hex("#EF4444"));
  fakes_.prefs->SetFailing(false);
  EXPECT_NE(sceneSwitchedTo<ServersScene>(s->Update(Yield(sceneKey(*s, "enter")))), nullptr);
}

TEST_F(UIChoiceTest, LayoutAt80By24AndNarrow) {
  auto s = Scene();
  (void)s->Update(WindowSizeMsg{.width = 80, .height = 24});
  const std::string v = "v" + std::string(kVersion);
  EXPECT_EQ(Plain(s->View()),
            R"(  Kestrova  /  Welcome                                            …  )" + v + R"(
  ────────────────────────────────────────────────────────────────────────────
      ██╗  ██╗███████╗███████╗████████╗██████╗  ██████╗ ██╗   ██╗ █████╗
      ██║ ██╔╝██╔════╝██╔════╝╚══██╔══╝██╔══██╗██╔═══██╗██║   ██║██╔══██╗
      █████╔╝ █████╗  ███████╗   ██║   ██████╔╝██║   ██║██║   ██║███████║
      ██╔═██╗ ██╔══╝  ╚════██║   ██║   ██╔══██╗██║   ██║╚██╗ ██╔╝██╔══██║
      ██║  ██╗███████╗███████║   ██║   ██║  ██║╚██████╔╝ ╚████╔╝ ██║  ██║
      ╚═╝  ╚═╝╚══════╝╚══════╝   ╚═╝   ╚═╝  ╚═╝ ╚═════╝   ╚═══╝  ╚═╝  ╚═╝

                              Welcome to Kestrova
     Choose your language, theme and how servers open. You can change these
                               later in Settings.

                                  01  Language
                        < 🇬🇧 English (United Kingdom) >

                                 02  Appearance
                                      OLED

                         03  Default server experience
                                   Web panel

  ────────────────────────────────────────────────────────────────────────────
    ↑/↓ navigate   ←/→ choose   Enter Continue   q quit)");
  // The focused row is drawn in NavActive.
  auto cells = Cells(s->View());
  EXPECT_EQ(cells.At(26, 14).bg, Hex("#2563EB"));
  // 30 columns: laid out for 36, where only the plain name fits.
  (void)s->Update(WindowSizeMsg{.width = 30, .height = 24});
  EXPECT_EQ(Lines(Plain(s->View()))[2], "                KESTROVA");
}

// --- Web-panel redirect ---

class RedirectTest : public kv::testing::ConfigTest {
 protected:
  // Without a panel in this process, or with `panel`.
  std::shared_ptr<WebRedirectScene> Scene(int width = 100) {
    return Scene(std::make_shared<NoWebPanel>(), width);
  }
  std::shared_ptr<WebRedirectScene> Scene(Ref<WebPanel> panel, int width = 100) {
    Services s = *fakes_.Make();
    s.panel = std::move(panel);
    svc_ = std::make_shared<const Services>(std::move(s));
    api::Server server{.id = 12, .name = "Demo World"};
    return newWebRedirectScene(svc_, NewStyles(), api::User{.email = "a@b.c"}, server, width, 30);
  }
  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_;
};

TEST_F(RedirectTest, NamesTheLocalAddressOfTheServer) {
  auto s = Scene();
  std::string view = Plain(s->View());
  EXPECT_NE(view.find("Manage this server through http://192.168.1.20:8090/server/12"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find("If you're running locally, use http://192.168.1.20:8090/server/12"),
            std::string::npos);
  EXPECT_NE(view.find("Kestrova  /  Servers / Demo World"), std::string::npos);

  host::Host host(nullptr, nullptr);
  webpanel::Service service(host, 18555);
  cli::TerminalPanel panel(service, host);
  EXPECT_NE(Plain(Scene(panel)->View()).find("http://192.168.1.20:18555/server/12"),
            std::string::npos);
  EXPECT_EQ(webPanelHostURL(*svc_), "http://192.168.1.20:18555");
}

TEST_F(RedirectTest, BackKeysReturnToTheListOthersDoNothing) {
  for (const char* k : {"h", "q", "esc", "left", "backspace"}) {
    EXPECT_NE(sceneSwitchedTo<ServersScene>(sceneKey(*Scene(), k)), nullptr) << k;
  }
  for (const char* k : {"enter", "x", "right"}) EXPECT_FALSE(sceneKey(*Scene(), k)) << k;
}

TEST_F(RedirectTest, NarrowWindowIsLaidOutFor80) {
  auto lines = Lines(Plain(Scene(30)->View()));
  // The server name is centred in 80 columns, inside the frame's two-column margin.
  EXPECT_EQ(lines[9], std::string(2 + (80 - 10) / 2, ' ') + "Demo World");
}

// --- Language picker ---

class LanguageTest : public ::testing::Test {
 protected:
  std::shared_ptr<LanguageScene> Picker(int height, int cursor) {
    svc_ = fakes_.Make();
    parent_ = newGlobalSettingsScene(svc_, NewStyles(), 0, 0, {});
    parent_->SetParentSize(100, height);
    (void)fakes_.locale->Set(fakes_.locale->Languages()[static_cast<size_t>(cursor)].code, false);
    return newLanguageScene(svc_->Shell(), parent_);
  }
  // The labels the picker shows, in order.
  std::vector<std::string> Shown(LanguageScene& s) {
    std::vector<std::string> out;
    for (const auto& line : Lines(Plain(s.View()))) {
      for (const auto& l : fakes_.locale->Languages()) {
        if (line.ends_with(l.flag + " " + l.label)) out.push_back(l.code);
      }
    }
    return out;
  }
  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_;
  std::shared_ptr<GlobalSettingsScene> parent_;
};

TEST_F(LanguageTest, WindowFollowsTheCursor) {
  const auto all = testing::FakeLocale().Languages();
  ASSERT_EQ(all.size(), 15u);
  auto codes = [&](int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(all[static_cast<size_t>(i)].code);
    return out;
  };
  const struct {
    int height, cursor;
    int first, visible;
  } cases[] = {
      {24, 14, 3, 12},  // the last language: rows 4 to 15
      {24, 0, 0, 12},  {24, 7, 1, 12}, {15, 7, 6, 3}, {10, 0, 0, 3}, {40, 9, 0, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "height " << c.height << ", cursor " << c.cursor);
    auto s = Picker(c.height, c.cursor);
    EXPECT_EQ(s->Cursor(), c.cursor);
    EXPECT_EQ(Shown(*s), codes(c.first, c.visible));
  }
}

TEST_F(LanguageTest, MovesStopAtTheEnds) {
  auto s = Picker(24, 14);
  (void)sceneKey(*s, "j");
  EXPECT_EQ(s->Cursor(), 14);
  s = Picker(24, 0);
  (void)sceneKey(*s, "k");
  EXPECT_EQ(s->Cursor(), 0);
  (void)sceneKey(*s, "down");
  EXPECT_EQ(s->Cursor(), 1);
}

TEST_F(LanguageTest, EnterSavesAndReturnsEscLeavesItAlone) {
  auto s = Picker(24, 0);
  (void)sceneKey(*s, "down");
  EXPECT_EQ(sceneSwitchedTo<GlobalSettingsScene>(sceneKey(*s, "esc")),
            parent_);  // the same instance
  EXPECT_TRUE(fakes_.locale->Saved().empty());

  fakes_.locale->FailPersist(true);
  EXPECT_FALSE(s->Update(Yield(sceneKey(*s, "enter"))));
  EXPECT_EQ(s->Status(), "preferences are locked");
  EXPECT_EQ(fakes_.locale->Current(), "en");
  EXPECT_NE(Plain(s->View()).find("! preferences are locked"), std::string::npos);

  fakes_.locale->FailPersist(false);
  EXPECT_EQ(sceneSwitchedTo<GlobalSettingsScene>(s->Update(Yield(sceneKey(*s, "enter")))), parent_);
  EXPECT_EQ(fakes_.locale->Saved(), std::vector<std::string>{"pt-PT"});
  EXPECT_EQ(fakes_.locale->Current(), "pt-PT");
}

TEST_F(LanguageTest, SizeGoesToTheParent) {
  auto s = Picker(24, 0);
  (void)s->Update(WindowSizeMsg{.width = 90, .height = 33});
  EXPECT_EQ(parent_->ParentWidth(), 90);
  EXPECT_EQ(parent_->ParentHeight(), 33);
  EXPECT_EQ(Lines(s->View()).size(), 33u);
}

// --- Update-required notice ---

class UpdateNoticeTest : public ::testing::Test {
 protected:
  std::shared_ptr<UpdateRequiredScene> Notice() {
    svc_ = fakes_.Make();
    return newUpdateRequiredScene(
        *svc_, NewStyles(),
        UpdateInfo{.current = "3.37.8.0", .latest = "3.40.1", .available = true, .required = true});
  }
  testing::TestServices fakes_;
  std::shared_ptr<const Services> svc_;
};

TEST_F(UpdateNoticeTest, CentredBoxWithBothVersions) {
  auto s = Notice();
  // No size yet: laid out in 80 × 24.
  EXPECT_EQ(Plain(s->View()), R"(


            ╭──────────────────────────────────────────────────────╮
            │                                                      │
            │                     New version                      │
            │                                                      │
            │               v3.37.8.0   →   v3.40.1                │
            │                                                      │
            │                    Time to update                    │
            │                                                      │
            │    You're running an older build of the Kestrova     │
            │                         CLI.                         │
            │      Grab the latest version to keep using it.       │
            │                                                      │
            │         ↓ https://kestrova.example/download          │
            │                                                      │
            │                   Press q to quit                    │
            │                                                      │
            ╰──────────────────────────────────────────────────────╯



)");
  auto cells = Cells(s->View());
  EXPECT_EQ(cells.At(28, 7).fg, Hex("#525252"));  // the installed version, dim
  EXPECT_EQ(cells.At(44, 7).fg, Hex("#F5F5F5"));  // the latest, bright and bold
  EXPECT_TRUE(cells.At(44, 7).bold);
  EXPECT_EQ(cells.At(12, 3).fg, Hex("#3B82F6"));  // the border

  for (auto [w, h, lines, width] : {std::tuple{35, 8, 24, 80}, {100, 40, 40, 100}}) {
    (void)s->Update(WindowSizeMsg{.width = w, .height = h});
    EXPECT_EQ(Lines(s->View()).size(), static_cast<size_t>(lines));
    EXPECT_EQ(Width(s->View()), width);
  }
}

TEST_F(UpdateNoticeTest, OnlyQAndEscAct) {
  auto s = Notice();
  for (const char* k : {"enter", "up", "x", "tab"}) EXPECT_FALSE(sceneKey(*s, k)) << k;
  EXPECT_FALSE(s->Update(Msg(ServersLoadedMsg{})));  // a late result of the replaced scene
  EXPECT_TRUE(Yield(sceneKey(*s, "q")).Is<QuitMsg>());
  EXPECT_TRUE(Yield(sceneKey(*s, "esc")).Is<QuitMsg>());
}

}  // namespace
}  // namespace kv::tui
