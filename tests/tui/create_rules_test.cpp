// The create-server wizard's rules that need no scene: which games it offers and in which order,
// default ports, the rows per game, small texts, drive roots and the progress queue.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tui/create.h"
#include "tui_support.h"

namespace kv::tui {
namespace {

using namespace std::chrono_literals;
using testing::Plain;

TEST(CreateRules, GamesAreFilteredAndOrdered) {
  auto g = [](std::string name, std::string slug, int order) {
    api::Game x;
    x.name = std::move(name);
    x.slug = std::move(slug);
    x.order = order;
    return x;
  };
  // A Discord bot is offered: the install entry point has its installer.
  auto sorted = sortCreateGames({g("Zed", "minecraft", 0), g("Last", "minecraft_bedrock", 1000),
                                 g("Nope", "notagame", 1), g("Alpha", "webserver", 0),
                                 g("First", "minecraft", 3), g("Bot", "discordbot", 4)});
  std::vector<std::string> names;
  for (const auto& x : sorted) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Bot", "Alpha", "Zed", "Last"}));
}

TEST(CreateRules, DefaultPorts) {
  const struct {
    std::string slug;
    int account;
    int want;
  } cases[] = {
      {"webserver", 80, 8080},          {"webserver", 81, 81},
      {"webserver", 0, 8080},           {"minecraft", 0, 25565},
      {"minecraft", 25570, 25570},      {"minecraft_bedrock", 0, 19132},
      {"minecraft_bedrock", -1, 19132}, {"valheim", 0, 25565},
      {"valheim", 70000, 70000},
  };
  for (const auto& c : cases) {
    api::Game g;
    g.slug = c.slug;
    g.default_port = c.account;
    EXPECT_EQ(defaultCreatePort(g), c.want) << c.slug << " " << c.account;
  }
}

TEST(CreateRules, RowsPerGame) {
  using F = CreateField;
  const struct {
    std::string slug;
    bool modpack;
    std::vector<F> rows;
  } cases[] = {
      {"discordbot", false, {F::Game, F::Name, F::BotToken, F::Create}},
      {"fivem", false, {F::Game, F::Name, F::Path, F::FxEdition, F::CfxKey, F::TxAdmin, F::Create}},
      {"redm", false, {F::Game, F::Name, F::Path, F::CfxKey, F::TxAdmin, F::Create}},
      {"minecraft",
       false,
       {F::Game, F::Name, F::Path, F::Modpack, F::Loader, F::Version, F::Create}},
      {"minecraft", true, {F::Game, F::Name, F::Path, F::Modpack, F::Create}},
      {"webserver", false, {F::Game, F::Name, F::Path, F::Framework, F::Create}},
      {"Minecraft", false, {F::Game, F::Name, F::Path, F::Create}},
      {"", false, {F::Game, F::Name, F::Path, F::Create}},
  };
  for (const auto& c : cases) EXPECT_EQ(createFields(c.slug, c.modpack), c.rows) << c.slug;
}

TEST(CreateRules, SmallTexts) {
  EXPECT_EQ(formatDownloads(999), "999");
  EXPECT_EQ(formatDownloads(1000), "1.0k");
  EXPECT_EQ(formatDownloads(1500), "1.5k");
  EXPECT_EQ(formatDownloads(999999), "1000.0k");
  EXPECT_EQ(formatDownloads(1000000), "1.0M");
  EXPECT_EQ(formatDownloads(2500000), "2.5M");

  const std::vector<std::string> fw = {"php", "nodejs", "svelte"};
  EXPECT_EQ(cycleChoice(fw, "flask", +1), "nodejs");
  EXPECT_EQ(cycleChoice(fw, "flask", -1), "svelte");
  EXPECT_EQ(cycleChoice(fw, "SVELTE", +1), "php");
  EXPECT_EQ(cycleChoice({}, "x", +1), "x");

  auto styles = NewStyles();
  EXPECT_EQ(Plain(progressBar(8, 0.5, styles)), "======------- " + std::string(" 50%"));
  EXPECT_EQ(Plain(progressBar(30, 2.0, styles)), std::string(23, '=') + " 100%");
  EXPECT_EQ(Plain(progressBar(0, -1, styles)), std::string(13, '-') + "   0%");
}

TEST(CreateRules, DriveRoots) {
  const std::pair<std::string, bool> cases[] = {
      {"C:", true},
      {"C:\\", true},
      {"c:/", true},
      {"C:\\\\", true},
      {"C:\\Servers\\..", true},
      {"C:\\Servers", false},
      {"C:Servers", false},
      {"\\", true},
      {"/", true},
      {"/srv/..", true},
      {"/srv", false},
      {"\\\\nas\\share", true},
      {"\\\\nas\\share\\", true},
      {"\\\\nas\\share\\games", false},
      {"", false},
      {"servers", false},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(isDriveRoot(path), root) << path;
}

// The installer fills the queue faster than anyone reads it: what does not fit is dropped, and
// the installer is never held up.
TEST(CreateProgressQueue, DropsWhenFullAndWakesOnClose) {
  ProgressQueue q;
  int kept = 0;
  for (int i = 0; i < 300; ++i) kept += q.TryPush({.percent = i / 300.0, .text = "x"});
  EXPECT_EQ(kept, 128);
  EXPECT_EQ(q.Size(), 128u);
  EXPECT_EQ(q.Pop()->percent, 0.0);  // first in, first out
  // A wait for room that can never be met ends with the context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(q.Push(ctx, {.percent = 0.98}));
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(q.Push(ctx, {.percent = 0.99}));
  stopper.join();
  // A reader waiting on an empty queue wakes when it is closed.
  ProgressQueue empty;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    empty.Close();
  });
  EXPECT_FALSE(empty.Pop().has_value());
  closer.join();
  EXPECT_FALSE(empty.TryPush({.percent = 1}));
}

}  // namespace
}  // namespace kv::tui
