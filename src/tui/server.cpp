#include "tui/server.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "base/strings.h"
#include "local/manager.h"
#include "local/process.h"
#include "tui/servers.h"
#include "tui/shell.h"
#include "tui/style/safe.h"

namespace kv::tui {

std::pair<std::string, bool> LocalActionResultMsg::StatusLine(const Services& svc) const {
  std::string word = svc.Text(action);
  if (err) {
    return {svc.Format("{value1} failed: {value2}", {{"value1", word}, {"value2", err->What()}}),
            true};
  }
  return {svc.Format("{value1} complete.", {{"value1", word}}), false};
}

namespace {

constexpr auto kRefresh = std::chrono::milliseconds(500);

}  // namespace

ServerScene::ServerScene(std::shared_ptr<const Services> svc, Styles styles, int width, int height,
                         api::Server server)
    : svc_(std::move(svc)),
      styles_(std::move(styles)),
      width_(width),
      height_(height),
      server_(std::move(server)) {
  if (svc_->procs) {
    (void)svc_->procs->GetOrCreate(server_.id.Int(), server_.path, server_.game_slug,
                                   static_cast<int>(server_.port.Int()));
  }
}

std::shared_ptr<ServerScene> newServerScene(std::shared_ptr<const Services> svc, Styles styles,
                                            int width, int height, api::Server server) {
  return std::make_shared<ServerScene>(std::move(svc), std::move(styles), width, height,
                                       std::move(server));
}

Cmd ServerScene::Init() { return Batch({readState(), tick()}); }

int ServerScene::consoleRoom() const {
  // The frame takes five lines; the heading, its sub-line, a blank and the console's title four.
  return std::max(std::max(height_, 10) - 5 - 4, 1);
}

Cmd ServerScene::readState() {
  if (SceneJob::Busy(state_job_)) return {};
  return Cmd::Wait([procs = svc_->procs, id = server_.id.Int(), room = consoleRoom(),
                    owner = static_cast<const void*>(this), job = SceneJob::Start(state_job_)] {
    ServerStateMsg m{.owner = owner};
    if (auto p = procs ? procs->Get(id) : nullptr) {
      m.running = p->IsRunning();
      m.tail = p->Tail(room);
    }
    job->End();
    return Msg(std::move(m));
  });
}

Cmd ServerScene::tick() const {
  return Tick(kRefresh,
              [owner = static_cast<const void*>(this)](auto) { return Msg(ServerTickMsg{owner}); });
}

Cmd ServerScene::power(const std::string& action) {
  busy_ = true;
  status_ = svc_->Format("{value1}…", {{"value1", svc_->Text(action)}});
  status_err_ = false;
  // A stop waits for the server's grace period, and in front of a daemon both wait for it.
  return Cmd::Wait([procs = svc_->procs, id = server_.id.Int(), action] {
    LocalActionResultMsg out{.server_id = id, .action = action};
    auto p = procs ? procs->Get(id) : nullptr;
    if (!p) {
      out.err = Error("the server is not registered on this PC");
    } else if (auto st = action == "start" ? p->Start() : p->Stop(); !st) {
      out.err = st.error();
    }
    return Msg(std::move(out));
  });
}

Cmd ServerScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    width_ = s->width;
    height_ = s->height;
    return {};
  }
  if (auto* t = msg.As<ServerTickMsg>()) {
    // Only this instance's timer keeps itself going, and not once the screen is left.
    if (t->owner != this || stopped_) return {};
    return Batch({readState(), tick()});
  }
  if (auto* st = msg.As<ServerStateMsg>()) {
    if (st->owner != this) return {};
    running_ = st->running;
    tail_ = st->tail;
    return {};
  }
  if (auto* r = msg.As<LocalActionResultMsg>()) {
    if (r->server_id != server_.id.Int()) return {};
    busy_ = false;
    std::tie(status_, status_err_) = r->StatusLine(*svc_);
    return {};
  }
  auto* k = msg.As<KeyMsg>();
  if (k == nullptr) return {};
  if (k->key == "esc") {
    stopped_ = true;
    return switchScene(newServersScene(svc_, styles_));
  }
  if (busy_) return {};
  if (k->key == "s") return power("start");
  if (k->key == "x") return power("stop");
  return {};
}

std::string ServerScene::View() {
  const Services& svc = *svc_;
  std::string state = running_ ? styles_.ok.Render(svc.Text("● running"))
                               : styles_.mute.Render(svc.Text("○ offline"));
  std::string head = styles_.card_title.Render(SafeLine(server_.name)) + "   " + state;
  std::string sub = styles_.mute.Render(SafeLine(base::Join(
      {server_.game_name.empty() ? server_.game_slug : server_.game_name, server_.path}, "  ·  ")));
  // The newest lines that fit: a window made smaller since the read shows fewer.
  const int room = consoleRoom();
  const size_t from = tail_.size() > static_cast<size_t>(room) ? tail_.size() - room : 0;
  const int w = width_ < 40 ? 76 : width_ - 4;
  std::string console;
  for (size_t i = from; i < tail_.size(); ++i) {
    if (!console.empty()) console += '\n';
    // The server's own output: plain text, whatever escapes it printed.
    console += Truncate(SafeLine(tail_[i]), w);
  }
  if (tail_.empty()) console = styles_.mute.Render(svc.Text("No console output yet."));
  std::string body =
      head + "\n" + sub + "\n\n" + styles_.mute.Render(svc.Text("Console")) + "\n" + console;
  AppShellParams p{.styles = &styles_,
                   .crumbs = {svc.Text("Servers"), server_.name},
                   .body = std::move(body),
                   .status = status_,
                   .status_err = status_err_,
                   .hints = {{"s", "start"}, {"x", "stop"}, {"Esc", "back"}}};
  return renderAppShell(svc, width_, height_, p);
}

}  // namespace kv::tui
