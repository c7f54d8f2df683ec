// What drawing costs the terminal UI: a whole 200 × 60 frame written from nothing (a start or a
// resize), a frame in which one line changed (the common case: a status, a cursor, a counter),
// and building such a frame from styles before the renderer compares it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tui/logo.h"
#include "tui/shell.h"
#include "tui/styles.h"
#include "tui/term/renderer.h"
#include "tui/widgets/table.h"

namespace kv::tui {
namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 60;

class EnglishLocale : public Locale {
 public:
  std::vector<kv::localization::Language> Languages() const override { return {}; }
  std::string Current() const override { return "en"; }
  kv::Status Set(std::string_view, bool) override { return kv::Ok(); }
  std::string T(std::string_view english) const override { return std::string(english); }
};

class Online : public Connectivity {
 public:
  api::ConnState State() const override { return api::ConnOnline; }
};

// A full screen as the server list draws it: the frame, the logo and a table of 40 servers
// with one selected row; `status` is the one line that changes between two frames.
class Screen {
 public:
  Screen()
      : svc_{.locale = std::make_shared<EnglishLocale>(),
             .updates = std::make_shared<NoUpdates>(),
             .connectivity = std::make_shared<Online>()} {
    table_.SetColumns({{"#", 4}, {"Server", 40}, {"Game", 30}, {"Status", 20}, {"Path", 60}});
    std::vector<Table::Row> rows;
    for (int i = 1; i <= 40; ++i) {
      rows.push_back({std::to_string(i), "Server number " + std::to_string(i), "Minecraft Java",
                      i % 3 == 0 ? "● running" : "○ offline",
                      "/home/user/Kestrova Servers/server-" + std::to_string(i)});
    }
    table_.SetRows(std::move(rows));
    table_.SetHeight(40);
    table_.styles.header = kv::tui::Style().Foreground(Hex("#737373")).Padding(0, 1);
    table_.styles.selected =
        kv::tui::Style().Foreground(Hex("#000000")).Background(Hex("#3B82F6")).Bold();
    table_.SetCursor(7);
  }

  std::string Frame(const std::string& status) {
    AppShellParams p{
        .styles = &styles_,
        .crumbs = {"Servers"},
        .body = kestrovaLogo(kWidth - 4, styles_) + "\n\n" + centerBlock(table_.View(), kWidth - 4),
        .status = status,
        .hints = {{"↑↓/jk", "navigate"}, {"↵", "open"}, {"g", "settings"}, {"q", "quit"}}};
    return renderAppShell(svc_, kWidth, kHeight, p);
  }

 private:
  ShellServices svc_;
  Styles styles_ = NewStyles();
  Table table_;
};

void BM_RenderFullFrame(benchmark::State& state) {
  Screen screen;
  const std::string view = screen.Frame("ready");
  Renderer r;
  r.Resize(kWidth, kHeight);
  size_t bytes = 0;
  for (auto _ : state) {
    r.Invalidate();
    std::string out = r.Render(view);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_out"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}
BENCHMARK(BM_RenderFullFrame);

void BM_RenderOneLineChange(benchmark::State& state) {
  Screen screen;
  const std::string a = screen.Frame("tick 1");
  const std::string b = screen.Frame("tick 2");
  Renderer r;
  r.Resize(kWidth, kHeight);
  (void)r.Render(a);
  size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    std::string out = r.Render(flip ? b : a);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_out"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}
BENCHMARK(BM_RenderOneLineChange);

// The whole cost of one update's frame: building the view from styles, then the diff.
void BM_BuildAndRenderOneLineChange(benchmark::State& state) {
  Screen screen;
  Renderer r;
  r.Resize(kWidth, kHeight);
  (void)r.Render(screen.Frame("tick 0"));
  int n = 0;
  for (auto _ : state) {
    std::string out = r.Render(screen.Frame("tick " + std::to_string(++n)));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildAndRenderOneLineChange);

}  // namespace
}  // namespace kv::tui

BENCHMARK_MAIN();
