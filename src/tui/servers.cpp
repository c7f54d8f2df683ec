#include "tui/servers.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "local/manager.h"
#include "local/process.h"
#include "tui/create.h"
#include "tui/login.h"
#include "tui/logo.h"
#include "tui/shell.h"
#include "tui/uipref.h"

namespace kv::tui {

namespace {

bool owned(const api::Server& s) { return s.role.empty() || base::EqualFold(s.role, "owner"); }

std::vector<api::Server> ownedOnly(const std::vector<api::Server>& list) {
  std::vector<api::Server> out;
  std::copy_if(list.begin(), list.end(), std::back_inserter(out), owned);
  return out;
}

}  // namespace

ServersScene::ServersScene(std::shared_ptr<const Services> svc, Styles styles)
    : svc_(std::move(svc)), styles_(std::move(styles)) {
  table_.keys.page_up = {"pgup"};
  table_.keys.page_down = {"pgdown"};
  table_.keys.half_page_up = {"ctrl+u"};
  table_.keys.half_page_down = {"ctrl+d"};
  table_.keys.goto_top = {"home"};
  table_.keys.goto_bottom = {"end"};
  table_.styles.header = Style()
                             .Foreground(Hex("#737373"))
                             .Padding(0, 1)
                             .WithBorder(NormalBorder(), Hex("#262626"), false, false, true, false);
  table_.styles.cell = Style().Padding(0, 1);
  table_.styles.selected = Style().Foreground(Hex("#000000")).Background(Hex("#3B82F6")).Bold();
  table_.SetHeight(14);
  table_.Focus();
}

std::shared_ptr<ServersScene> newServersScene(std::shared_ptr<const Services> svc, Styles styles) {
  return std::make_shared<ServersScene>(std::move(svc), std::move(styles));
}

Cmd ServersScene::Init() {
  loading_ = true;
  return reload();
}

Cmd ServersScene::reload() {
  return Cmd([svc = svc_] {
    ServersLoadedMsg m;
    if (auto r = svc->client->GetMe(svc->ctx)) {
      m.user = std::move(*r);
    } else {
      m.user_err = r.error();
    }
    if (auto r = svc->client->GetServers(svc->ctx)) {
      m.servers = std::move(*r);
    } else {
      m.servers_err = r.error();
    }
    if (m.servers_err || !m.servers->OK()) m.cache = svc->client->LoadServersCache();
    return Msg(std::move(m));
  });
}

Cmd ServersScene::signOut() {
  // Signing out writes the session file: not on the loop.
  return Cmd([svc = svc_, styles = styles_] {
    (void)svc->client->Logout();  // the sign-in follows either way
    return Msg(SceneSwitchMsg{newLoginScene(svc, styles)});
  });
}

void ServersScene::SetParentSize(int width, int height) {
  width_ = width;
  height_ = height;
  layout();
}

void ServersScene::layout() {
  table_.SetColumns(
      {{"#", 4}, {svc_->Text("Server"), 22}, {svc_->Text("Game"), 16}, {svc_->Text("Status"), 14}});
  table_.SetHeight(std::clamp(height_ - 18, 6, 14));
}

std::string ServersScene::stateText(const api::Server& s) const {
  if (svc_->procs) {
    if (auto p = svc_->procs->Get(s.id.Int()); p && p->IsRunning()) {
      return svc_->Text("● running");
    }
  }
  return svc_->Text(base::EqualFold(s.status, "online") ? "● online" : "○ offline");
}

void ServersScene::rebuildRows() {
  std::vector<Table::Row> rows;
  for (size_t i = 0; i < servers_.size(); ++i) {
    const auto& s = servers_[i];
    std::string game = !s.game_name.empty()   ? s.game_name
                       : !s.game_slug.empty() ? s.game_slug
                                              : "n/a";
    rows.push_back({std::to_string(i + 1), s.name, game, stateText(s)});
  }
  table_.SetRows(std::move(rows));
}

Cmd ServersScene::apply(const ServersLoadedMsg& m) {
  loading_ = false;
  if ((m.user && m.user->status_code == 401) || (m.servers && m.servers->status_code == 401)) {
    return signOut();
  }
  std::vector<std::string> failures;
  if (m.user_err) {
    failures.push_back("GetMe: " + m.user_err->What());
  } else if (m.user && !m.user->OK()) {
    failures.push_back(fmt::format("GetMe {}: {}", m.user->status_code, m.user->ErrText()));
  } else if (m.user && m.user->user) {
    user_ = m.user->user;
  }
  if (m.servers_err || (m.servers && !m.servers->OK())) {
    failures.push_back(m.servers_err ? "GetServers: " + m.servers_err->What()
                                     : fmt::format("GetServers {}: {}", m.servers->status_code,
                                                   m.servers->ErrText()));
    if (!m.cache.empty()) servers_ = ownedOnly(m.cache);
  } else if (m.servers) {
    servers_ = ownedOnly(m.servers->servers);
  }
  status_ = base::Join(failures, "  |  ");
  status_err_ = !failures.empty();
  rebuildRows();
  return {};
}

Cmd ServersScene::Update(const Msg& msg) {
  if (auto* s = msg.As<WindowSizeMsg>()) {
    SetParentSize(s->width, s->height);
    return {};
  }
  if (auto* m = msg.As<ServersLoadedMsg>()) return apply(*m);
  if (auto* k = msg.As<KeyMsg>()) {
    const std::string& key = k->key;
    if (key == "g") return switchScene(newLanguageScene(svc_, shared_from_this()));
    if (key == "r") {
      loading_ = true;
      return reload();
    }
    if (key == "n" || key == "a") {
      return switchScene(newCreateScene(svc_, styles_, user_, width_, height_));
    }
    if (key == "l" || key == "ctrl+l") return signOut();
    if (key == "q") return quitApp();
    if (key == "enter") {
      int i = table_.Cursor();
      if (i >= 0 && i < static_cast<int>(servers_.size())) {
        return switchScene(std::make_shared<WebRedirectScene>(
            svc_, styles_, user_, servers_[static_cast<size_t>(i)], width_, height_));
      }
    }
  }
  return table_.Update(msg);
}

std::string ServersScene::View() {
  layout();
  rebuildRows();
  const Services& svc = *svc_;
  const int logo_w = std::max(width_ - 4, 80);
  const int w = std::max(width_ - 4, 84);
  std::string body = kestrovaLogo(logo_w, styles_) + "\n\n";
  if (loading_) {
    body += centerLine(styles_.mute.Render(svc.Text("loading...")), logo_w);
  } else if (servers_.empty()) {
    body += centerLine(styles_.mute.Render(svc.Text("No owned servers yet.")), w);
  } else {
    body += centerBlock(table_.View(), w);
  }
  AppShellParams p{.styles = &styles_,
                   .crumbs = {svc.Text("Servers")},
                   .user = ParentUser(),
                   .body = std::move(body),
                   .status = status_,
                   .status_err = status_err_,
                   .hints = {{"↑↓/jk", "navigate"},
                             {"↵", "open in web panel"},
                             {"g", "language"},
                             {"r", "refresh"},
                             {"l", "logout"},
                             {"q", "quit"}}};
  return renderAppShell(svc, width_, height_, p);
}

}  // namespace kv::tui
