#include "tui/server/console_scene.h"

#include <algorithm>

#include "base/strings.h"
#include "host/server_control.h"
#include "local/manager.h"
#include "local/process.h"
#include "tui/localization_ui.h"
#include "tui/server/power.h"
#include "tui/server/scene.h"
#include "tui/shell.h"
#include "tui/style/safe.h"
#include "tui/style/text.h"

namespace kv::tui {

namespace {

ConsoleRead readConsole(local::Manager& procs, const api::Server& server) {
  ConsoleRead out;
  auto p = procs.GetOrCreate(server.id.Int(), server.path, server.game_slug,
                              static_cast<int>(server.port.Int()));
  out.lines = p->Tail(kConsoleTailLines);
  out.running = p->IsRunning();
  return out;
}

}  // namespace

ConsoleScene::ConsoleScene(std::shared_ptr<const Services> svc, Styles styles, int width,
                           int height, api::Server server, std::optional<api::User> user)
    : svc_(std::move(svc)),
      styles_(std::move(styles)),
      server_(std::move(server)),
      user_(std::move(user)),
      width_(width),
      height_(height) {
  input_.prompt = "› ";
  input_.placeholder = svc_->Text("type a command and press Enter (e.g. say hello, help, stop)");
  input_.char_limit = 4096;
  input_.width = 60;
  vp_.width = 80;
  vp_.height = 12;
  refreshViewport();
}

ConsoleScene::~ConsoleScene() { stopLineSub(); }

std::shared_ptr<ConsoleScene> newConsoleScene(std::shared_ptr<const Services> svc,
                                              const Styles& styles, int width, int height,
                                              const api::Server& server,
                                              const std::optional<api::User>& user) {
  return std::make_shared<ConsoleScene>(std::move(svc), styles, width, height, server, user);
}

Cmd ConsoleScene::Init() {
  feed_ = LineFeed::Make(svc_->ctx);
  return Batch({input_.Blink(), syncFromProcess(), waitLine()});
}

void ConsoleScene::stopLineSub() {
  if (feed_) feed_->Stop();
}

Cmd ConsoleScene::syncFromProcess() {
  return Cmd([procs = svc_->procs, server = server_, owner = static_cast<const void*>(this)] {
    return Msg(ConsoleSyncMsg{.owner = owner, .read = readConsole(*procs, server)});
  });
}

Cmd ConsoleScene::waitLine() {
  if (!feed_ || stopped_) return {};
  // Waits as long as the server is quiet: a wait of its own, ended by leaving or by the end of
  // the program. The subscription only offers lines to the feed, so the server never waits.
  return Cmd::Wait([feed = feed_, procs = svc_->procs, server = server_,
                    owner = static_cast<const void*>(this)] {
    if (!feed->Attached()) {
      std::weak_ptr<LineFeed> weak = feed;
      auto p = procs->GetOrCreate(server.id.Int(), server.path, server.game_slug,
                                  static_cast<int>(server.port.Int()));
      feed->Attach(p->OnLine([weak](const std::string& line) {
        if (auto f = weak.lock()) f->Offer(line);
      }));
    }
    if (!feed->Wait()) return Msg(ConsoleClosedMsg{owner});
    return Msg(ConsoleLineMsg{.owner = owner, .read = readConsole(*procs, server)});
  });
}

void ConsoleScene::apply(const ConsoleRead& read) {
  lines_ = read.lines;
  running_ = read.running;
  refreshViewport();
}

void ConsoleScene::refreshViewport() {
  std::string content;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) content += '\n';
    content += colorizeConsoleLine(SafeLine(lines_[i]), styles_);
  }
  if (lines_.empty()) {
    content = styles_.mute_dim.Render(svc_->Text(
        "Console is empty. Start the server from the detail screen, then output will appear "
        "here."));
  }
  vp_.SetContent(content);
  // Every refresh follows the newest line; scrolling back holds until the next one.
  vp_.GotoBottom();
}

void ConsoleScene::resize(int width, int height) {
  // The frame's margins take four columns and the panel's border and padding four more.
  vp_.width = std::max(width - 8, 20);
  // The frame takes five rows and the lines around the panel eight: the command line stays on
  // screen.
  vp_.height = std::max(height - 13, 4);
  input_.width = vp_.width - 4;
}

Cmd ConsoleScene::localPower(const std::string& action) {
  Cmd cmd = localPowerCmd(svc_, server_, action);
  if (!cmd) {
    status_ = svc_->Text("A power action is already running for this server.");
    status_err_ = true;
    return {};
  }
  status_ = svc_->Format("{value1} requested...", {{"value1", svc_->Text(action)}});
  status_err_ = false;
  return cmd;
}

Cmd ConsoleScene::leave() {
  stopped_ = true;
  stopLineSub();
  return switchScene(newServerScene(svc_, styles_, width_, height_, server_));
}

Cmd ConsoleScene::Update(const Msg& msg) {
  if (auto* ws = msg.As<WindowSizeMsg>()) {
    width_ = ws->width;
    height_ = ws->height;
    resize(width_, height_);
    return {};
  }
  if (auto* l = msg.As<ConsoleLineMsg>()) {
    if (l->owner != this || stopped_) return {};
    apply(l->read);
    return waitLine();
  }
  if (auto* s = msg.As<ConsoleSyncMsg>()) {
    if (s->owner == this && !stopped_) apply(s->read);
    return {};
  }
  if (msg.Is<ConsoleClosedMsg>()) return {};
  if (auto* r = msg.As<LocalActionResultMsg>()) {
    if (r->server_id != server_.id.Int() || stopped_) return {};
    std::tie(status_, status_err_) = r->StatusLine(*svc_);
    return syncFromProcess();
  }
  if (auto* s = msg.As<ConsoleSentMsg>()) {
    if (s->owner != this || stopped_) return {};
    if (s->err) {
      status_ = svc_->Format("send failed: {value1}", {{"value1", *s->err}});
      status_err_ = true;
    } else {
      status_.clear();
      status_err_ = false;
    }
    return syncFromProcess();
  }
  if (auto* k = msg.As<KeyMsg>()) return onKey(*k, msg);
  if (input_mode_) return input_.Update(msg);  // its blink and pastes
  return {};
}

Cmd ConsoleScene::onKey(const KeyMsg& k, const Msg& msg) {
  if (input_mode_) return inputKey(k, msg);
  const std::string& key = k.key;
  if (key == "s") return localPower("start");
  if (key == "x") return localPower("stop");
  if (key == "ctrl+r") return localPower("restart");
  if (key == "ctrl+k") return localPower("kill");
  if (key == "m") {
    input_mode_ = true;
    return input_.Focus();
  }
  if (key == "q" || key == "esc") return leave();
  if (key == "home") {
    vp_.GotoTop();
  } else if (key == "end") {
    vp_.GotoBottom();
  } else if (key == "pgup" || key == "ctrl+u") {
    if (vp_.YOffset() > 0) vp_.LineUp(vp_.height / 2);
  } else if (key == "pgdown" || key == "ctrl+d") {
    vp_.HalfPageDown();
  }
  return {};
}

Cmd ConsoleScene::inputKey(const KeyMsg& k, const Msg& msg) {
  if (k.key == "esc") {
    input_mode_ = false;
    input_.Blur();
    input_.SetValue("");
    status_.clear();
    status_err_ = false;
    return {};
  }
  if (k.key != "enter") return input_.Update(msg);
  const std::string text(base::TrimSpace(input_.Value()));
  input_.SetValue("");
  input_.Blur();
  input_mode_ = false;
  if (text.empty()) return {};
  // RCON and the daemon's control channel may take their time: never on the loop.
  return Cmd::Wait([procs = svc_->procs, control = svc_->control, server = server_, text,
                    owner = static_cast<const void*>(this)] {
    ConsoleSentMsg out{.owner = owner};
    (void)procs->GetOrCreate(server.id.Int(), server.path, server.game_slug,
                             static_cast<int>(server.port.Int()));
    if (auto st = control->SendCommand(server.id.Int(), text); !st) out.err = st.error();
    return Msg(std::move(out));
  });
}

std::string ConsoleScene::View() {
  resize(width_, height_);
  const Locale& loc = *svc_->locale;
  const std::string state = running_ ? styles_.ok.Render(svc_->Text("● running"))
                                     : styles_.mute.Render(svc_->Text("○ stopped"));
  const std::string header = "  " + state + "   " + styles_.mute_dim.Render(SafeLine(server_.path));
  const std::string panel = styles_.panel.Render(vp_.View());
  const std::string power = "  " + styles_.Shortcut(loc, "s", "start") + "   " +
                            styles_.Shortcut(loc, "x", "stop") + "   " +
                            styles_.Shortcut(loc, "Ctrl-R", "restart") + "   " +
                            styles_.DangerShortcut(loc, "Ctrl-K", "kill");
  const std::string input =
      "  " + (input_mode_ ? input_.View() : styles_.Shortcut(loc, "m", "send command"));
  // Built one by one: GCC 12 at -O2 misreads two initializer lists under a conditional.
  std::vector<Hint> hints;
  if (input_mode_) {
    hints.push_back(Hint{"↵", uiKey("send")});
    hints.push_back(Hint{"Esc", uiKey("cancel")});
  } else {
    hints.push_back(Hint{"m", uiKey("send command")});
    hints.push_back(Hint{"PgUp/PgDn", uiKey("scroll")});
    hints.push_back(Hint{"End", uiKey("jump to bottom")});
    hints.push_back(Hint{"s/x", uiKey("power")});
    hints.push_back(Hint{"Ctrl-K", uiKey("kill")});
    hints.push_back(Hint{"Esc", uiKey("back")});
  }
  AppShellParams p{.styles = &styles_,
                   .crumbs = {svc_->Text("Servers"), server_.name, svc_->Text("Console")},
                   .user = user_ ? &*user_ : nullptr,
                   .body = JoinVertical(Pos::Start, {header, "", panel, "", power, "", input}),
                   .status = status_,
                   .status_err = status_err_,
                   .hints = std::move(hints)};
  return renderAppShell(svc_->Shell(), width_, height_, p);
}

}  // namespace kv::tui
