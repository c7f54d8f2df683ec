#include "tui/servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "base/strings.h"
#include "base/task_group.h"
#include "games/catalogue.h"
#include "host/server_control.h"
#include "local/delete.h"
#include "local/manager.h"
#include "local/process.h"
#include "tui/app.h"
#include "tui/create.h"
#include "tui/local_state.h"
#include "tui/localization_ui.h"
#include "tui/login.h"
#include "tui/logo.h"
#include "tui/server/scene.h"
#include "tui/settings.h"
#include "tui/shell.h"
#include "tui/style/safe.h"
#include "tui/tunnel_status.h"
#include "tui/uipref.h"

namespace kv::tui {

namespace {

constexpr auto kPreviewEvery = std::chrono::milliseconds(500);
constexpr std::string_view kConfirmWord = "delete";
constexpr std::string_view kConfirmPrompt = uiKey("Type 'delete' to confirm, or Esc to cancel.");

}  // namespace

std::string coalesce(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

bool pathExists(const std::string& path) {
  if (base::TrimSpace(path).empty()) return false;
  std::error_code ec;
  bool dir = std::filesystem::is_directory(path, ec);
  return dir && !ec;
}

bool serverOwned(const api::Server& s) {
  return s.role.empty() || base::EqualFold(s.role, "owner");
}

std::vector<api::Server> ownedServersOnly(const std::vector<api::Server>& list) {
  std::vector<api::Server> out;
  std::copy_if(list.begin(), list.end(), std::back_inserter(out), serverOwned);
  return out;
}

std::string serverStatusText(const Locale& loc, const local::Manager* procs, const api::Server& s) {
  bool running = false;
  if (procs != nullptr) {
    auto p = procs->Get(s.id.Int());
    running = p && p->IsRunning();
  }
  return serverStatusText(loc, running, s);
}

std::string serverStatusText(const Locale& loc, bool running, const api::Server& s) {
  if (running) return uiText(loc, "● running");
  return uiText(loc, base::EqualFold(s.status, "online") ? "● online" : "○ offline");
}

ServerLocalStates readServerStates(const local::Manager* procs,
                                   const std::vector<api::Server>& servers) {
  ServerLocalStates out;
  for (const auto& s : servers) {
    ServerLocalState st{.folder = pathExists(s.path)};
    if (procs != nullptr) {
      auto p = procs->Get(s.id.Int());
      st.running = p && p->IsRunning();
    }
    out[s.id.Int()] = st;
  }
  return out;
}

ServersScene::ServersScene(std::shared_ptr<const Services> svc, Styles styles)
    : svc_(std::move(svc)), styles_(std::move(styles)) {
  device_id_ = svc_->client->DeviceID();
  // Only the line moves keep their letters: d, g and G belong to the list.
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
  setColumns(60);
}

std::shared_ptr<ServersScene> newServersScene(std::shared_ptr<const Services> svc, Styles styles) {
  return std::make_shared<ServersScene>(std::move(svc), std::move(styles));
}

void ServersScene::SetFlash(std::string text, bool err) {
  flash_ = std::move(text);
  flash_err_ = err;
}

std::optional<ServersShown> ServersScene::Shown() const {
  if (loading_ && !meanwhile_) return std::nullopt;
  return ServersShown{.servers = servers_,
                      .states = local_,
                      .user = user_,
                      .farwire = farwire_,
                      .discord = discord_,
                      .panel = panel_,
                      .cursor = table_.Cursor()};
}

void ServersScene::ShowMeanwhile(const ServersShown& shown) {
  servers_ = shown.servers;
  local_ = shown.states;
  user_ = shown.user;
  farwire_ = shown.farwire;
  discord_ = shown.discord;
  panel_ = shown.panel;
  meanwhile_ = true;
  rebuildRows();
  table_.SetCursor(shown.cursor);
}

Cmd ServersScene::Init() {
  loading_ = true;
  return Batch({refresh(), tick()});
}

Cmd ServersScene::refresh() {
  Cmd account([svc = svc_, shown = servers_] {
    ServersLoadedMsg m;
    auto& client = *svc->client;
    putResult(client.GetMe(svc->ctx), m.user, m.user_err);
    putResult(client.GetServers(svc->ctx), m.servers, m.servers_err);
    putResult(client.FarwireStatus(svc->ctx), m.farwire, m.farwire_err);
    if (auto r = client.DiscordStatus(svc->ctx)) m.discord = std::move(*r);
    // The offline copy is a file: read here, off the loop, when it will be needed.
    if (m.servers_err || (m.servers && !m.servers->OK())) m.cache = client.LoadServersCache();
    // The states of whichever list the reload leaves on screen.
    const std::vector<api::Server>& next = m.servers && m.servers->OK() ? m.servers->servers
                                           : !m.cache.empty()           ? m.cache
                                                                        : shown;
    m.states = readServerStates(svc->procs.get(), next);
    return Msg(std::move(m));
  });
  return Batch({readLocalStateCmd(svc_), std::move(account)});
}

Cmd ServersScene::readStates() {
  // One read at a time: a folder on a disk that does not answer holds only this one.
  if (SceneJob::Busy(state_job_)) return {};
  return Cmd::Wait([procs = svc_->procs, servers = servers_, owner = static_cast<const void*>(this),
                    job = SceneJob::Start(state_job_)] {
    ServersStateMsg m{owner, readServerStates(procs.get(), servers)};
    job->End();
    return Msg(std::move(m));
  });
}

Cmd ServersScene::tick() const {
  return Tick(kPreviewEvery, [owner = static_cast<const void*>(this)](auto) {
    return Msg(PreviewTickMsg{owner});
  });
}

Cmd ServersScene::deleteCmd(api::Server server) const {
  // Stops the server first, which may take its grace period or wait for the daemon.
  return Cmd::Wait([svc = svc_, server = std::move(server)] {
    DeleteResultMsg out;
    auto r = svc->control->Delete(svc->ctx, server);
    if (!r) {
      out.err = r.error();
    } else {
      out.warning = r->folder_error;
    }
    return Msg(std::move(out));
  });
}

Cmd ServersScene::signOut() {
  stopped_ = true;
  status_ = svc_->Text("Signing out…");
  status_err_ = false;
  return logout();
}

Cmd ServersScene::logout() const {
  // Signing out writes the session file, which may wait for its lock: not on the loop.
  return Cmd::Wait([svc = svc_, styles = styles_, owner = static_cast<const void*>(this)] {
    auto st = svc->client->Logout();
    // A session another program holds still names the account: signed out only on screen, the
    // next start (and the daemon) would find it signed in. Made again until it is written.
    if (!st && Is(st.error(), ErrLockViolation)) {
      return Msg(SignOutHeldMsg{.owner = owner, .err = st.error()});
    }
    return Msg(SceneSwitchMsg{newLoginScene(svc, styles)});  // the sign-in follows otherwise
  });
}

Cmd ServersScene::open(const api::Server& s) {
  if (!serverIsLocal(s)) {
    status_ = svc_->Text(
        "This server is on another device or its local files are missing. Press d to delete its "
        "account entry.");
    status_err_ = false;
    return {};
  }
  if (opening_) return {};
  opening_ = true;
  status_ = svc_->Format("Opening '{value1}'…", {{"value1", s.name}});
  status_err_ = false;
  // The screen registers the server with the Manager, the redirect asks the panel for its
  // address, and how servers open is read from the store unless the reload has read it: all
  // off the loop, while the list still answers keys.
  return Cmd::Wait([svc = svc_, styles = styles_, user = user_, server = s, w = width_, h = height_,
                    ui_pref = ui_pref_, owner = static_cast<const void*>(this), open = ++opens_] {
    ServerOpenedMsg m{.owner = owner, .open = open};
    auto pref = ui_pref ? Result<std::string>(*ui_pref) : svc->prefs->Read("ui_pref");
    if (!pref) {
      m.err = pref.error();
    } else if (*pref == "web") {
      m.next = newWebRedirectScene(svc, styles, user, server, w, h);
    } else {
      m.next = newServerScene(svc, styles, w, h, server);
    }
    return Msg(std::move(m));
  });
}

bool ServersScene::serverIsLocal(const api::Server& s) const {
  if (!serverOwned(s)) return false;
  if (!s.device_id.empty() && !base::EqualFold(s.device_id, device_id_)) {
    return false;
  }
  // Whether the folder exists was read off the loop, with the last reload or tick.
  auto it = local_.find(s.id.Int());
  return it != local_.end() && it->second.folder;
}

const api::Server* ServersScene::selected() const {
  int i = table_.Cursor();
  if (table_.Selected() == nullptr || i < 0 || i >= static_cast<int>(servers_.size())) {
    return nullptr;
  }
  return &servers_[static_cast<size_t>(i)];
}

Cmd ServersScene::apply(const ServersLoadedMsg& m) {
  loading_ = false;
  meanwhile_ = false;
  for (const auto& [id, st] : m.states) local_[id] = st;
  if ((m.user && m.user->status_code == 401) || (m.servers && m.servers->status_code == 401)) {
    return signOut();
  }
  std::vector<std::string> failures;
  if (m.user_err) {
    failures.push_back("GetMe: " + m.user_err->What());
  } else if (m.user && !m.user->OK()) {
    failures.push_back(fmt::format("GetMe {}: {}", m.user->status_code, m.user->ErrText()));
  } else if (m.user) {
    user_ = m.user->user;
  }
  if (!m.farwire_err && m.farwire && m.farwire->OK()) farwire_ = m.farwire;
  if (m.discord && m.discord->OK()) discord_ = m.discord;

  if (!auto_started_ && farwire_ && farwire_->connected) {
    auto_started_ = true;
    // The task group closes before the UI's services go, so the raw pointers hold.
    ServiceTunnelEnv env{.client = svc_->client,
                         .procs = svc_->procs,
                         .control = svc_->control,
                         .locale = svc_->locale,
                         .panel = &*svc_->panel,
                         .host = svc_->host.get(),
                         .retries = svc_->tasks.get(),
                         .notice = [box = tunnel_notices_](const std::string& text) {
                           std::lock_guard lk(box->mu);
                           box->texts.push_back(text);
                         }};
    svc_->tasks->Spawn([env](const Context& ctx) { autoStartServiceTunnels(ctx, env); });
  }

  if (m.servers_err || (m.servers && !m.servers->OK())) {
    failures.push_back(m.servers_err ? "GetServers: " + m.servers_err->What()
                                     : fmt::format("GetServers {}: {}", m.servers->status_code,
                                                   m.servers->ErrText()));
    if (!m.cache.empty()) servers_ = ownedServersOnly(m.cache);
  } else if (m.servers) {
    servers_ = ownedServersOnly(m.servers->servers);
  }

  if (!failures.empty()) {
    status_ = base::Join(failures, "  |  ");
    status_err_ = true;
  } else if (!flash_.empty()) {
    status_ = std::move(flash_);
    status_err_ = flash_err_;
    flash_.clear();
    flash_err_ = false;
  } else {
    status_.clear();
    status_err_ = false;
  }
  rebuildRows();
  return {};
}

Cmd ServersScene::applyDelete(const DeleteResultMsg& m) {
  delete_target_.reset();
  delete_busy_ = false;
  if (m.err) {
    status_ = svc_->Format("Not deleted: {value1}", {{"value1", *m.err}});
    status_err_ = true;
  } else if (m.warning) {
    status_ = svc_->Format("Server removed from your account, but cleanup failed: {value1}",
                           {{"value1", m.warning->What()}});
    status_err_ = true;
  } else {
    status_ = svc_->Text("Server deleted.");
    status_err_ = false;
  }
  flash_ = status_;
  flash_err_ = status_err_;
  loading_ = true;
  return refresh();
}

Cmd ServersScene::deleteKey(const KeyMsg& k, const Msg& msg) {
  if (delete_busy_) return {};
  if (k.key == "esc") {
    delete_target_.reset();
    status_ = svc_->Text("Deletion cancelled.");
    status_err_ = false;
    return {};
  }
  if (k.key == "enter") {
    if (base::TrimSpace(delete_input_.Value()) == kConfirmWord) {
      delete_busy_ = true;
      status_ = svc_->Format("Deleting '{value1}'…", {{"value1", delete_target_->name}});
      status_err_ = false;
      return deleteCmd(*delete_target_);
    }
    status_ = svc_->Text(kConfirmPrompt);
    status_err_ = true;
    return {};
  }
  return delete_input_.Update(msg);
}

Cmd ServersScene::listKey(const KeyMsg& k, const Msg& msg) {
  const std::string& key = k.key;
  if (key == "g" || key == "G" || key == ",") {
    stopped_ = true;
    auto settings = newGlobalSettingsScene(svc_, styles_, width_, height_, {});
    if (auto shown = Shown()) settings->ReturnShowing(std::move(*shown));
    return switchScene(settings);
  }
  if (key == "a" || key == "n") {
    stopped_ = true;
    return switchScene(newCreateScene(svc_, styles_, user_, width_, height_));
  }
  if (key == "l" || key == "ctrl+l") return signOut();
  if (key == "q") return quitApp();
  if (key == "r") {
    loading_ = true;
    return refresh();
  }
  if (key == "d") {
    if (const api::Server* s = selected()) {
      delete_target_ = *s;
      delete_input_ = TextInput();
      delete_input_.prompt = "> ";
      delete_input_.placeholder = std::string(kConfirmWord);
      delete_input_.char_limit = 16;
      status_ = svc_->Text(kConfirmPrompt);
      status_err_ = false;
      return delete_input_.Focus();
    }
  }
  if (key == "enter") {
    if (const api::Server* s = selected()) return open(*s);
  }
  return table_.Update(msg);
}

Cmd ServersScene::Update(const Msg& msg) {
  quiet_ = false;
  if (auto* s = msg.As<WindowSizeMsg>()) {
    SetSize(s->width, s->height);
    return table_.Update(msg);
  }
  if (auto* h = msg.As<SignOutHeldMsg>(); h && h->owner == this) {
    status_ = svc_->Format("Waiting for your session, which another program holds: {value1}",
                           {{"value1", h->err}});
    status_err_ = true;
    return Tick(kPrefsRetryAfter, [owner = static_cast<const void*>(this)](auto) {
      return Msg(SignOutRetryMsg{owner});
    });
  }
  if (auto* r = msg.As<SignOutRetryMsg>(); r && r->owner == this) return logout();
  // Once the list hands over, nothing reaches it any more: no second hand-over, and no call
  // into the account client, which a sign-out under way holds.
  if (stopped_ && !msg.Is<WindowSizeMsg>()) return {};
  if (auto* m = msg.As<ServersLoadedMsg>()) return apply(*m);
  if (auto* m = msg.As<LocalStateMsg>()) {
    panel_ = {.running = m->panel_running, .local_url = m->local_url, .base_url = m->base_url};
    if (m->ui_pref) ui_pref_ = m->ui_pref;
    return {};
  }
  if (auto* m = msg.As<DeleteResultMsg>()) return applyDelete(*m);
  if (auto* o = msg.As<ServerOpenedMsg>()) {
    if (o->owner != this || !opening_ || o->open != opens_) return {};
    opening_ = false;
    if (o->err) {
      status_ = svc_->Format("Could not read your preferences: {value1}", {{"value1", *o->err}});
      status_err_ = true;
      return {};
    }
    stopped_ = true;
    return switchScene(o->next);
  }
  if (auto* t = msg.As<PreviewTickMsg>()) {
    // Ticks of an earlier list reach this one too: only its own timer is kept going.
    quiet_ = true;
    if (stopped_ || t->owner != this) return {};
    std::vector<std::string> notices;
    {
      std::lock_guard lk(tunnel_notices_->mu);
      notices.swap(tunnel_notices_->texts);
    }
    if (!notices.empty()) {
      status_ = base::Join(notices, "  |  ");
      status_err_ = true;
      quiet_ = false;
    }
    return Batch({readStates(), tick()});
  }
  if (auto* st = msg.As<ServersStateMsg>()) {
    quiet_ = true;
    if (st->owner != this) return {};
    for (const auto& [id, state] : st->states) {
      auto [it, added] = local_.try_emplace(id, state);
      if (!added && it->second == state) continue;
      it->second = state;
      quiet_ = false;
    }
    // While loading nothing of the rows shows, and an empty rebuild would drop the cursor.
    if (!loading_ || meanwhile_) rebuildRows();
    return {};
  }
  if (auto* r = msg.As<LocalActionResultMsg>()) {
    std::tie(status_, status_err_) = r->StatusLine(*svc_);
    rebuildRows();
    return {};
  }
  if (auto* k = msg.As<KeyMsg>()) {
    if (opening_ && (k->key != "enter" || delete_target_)) {
      // The key answers instead of the open under way, which then shows nothing.
      opening_ = false;
      status_.clear();
    }
    return delete_target_ ? deleteKey(*k, msg) : listKey(*k, msg);
  }
  // The confirmation's input keeps its own cursor blinking.
  if (delete_target_ && msg.Is<BlinkMsg>()) return delete_input_.Update(msg);
  return table_.Update(msg);
}

void ServersScene::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  applyLayout();
}

int ServersScene::ListWidth() const { return std::clamp(std::max(width_ - 4, 84) - 12, 76, 108); }

void ServersScene::applyLayout() {
  setColumns(ListWidth());
  int rows = std::clamp(height_ - 18, 6, 14);
  compact_logo_ = false;
  if (height_ > 0) {
    // Everything under the card must fit too: a blank, the summary and the actions, and the
    // banner with a blank above it. The table gives up rows first, down to six, then the large
    // logo gives way to the one-line wordmark.
    const int room = std::max(height_, 10) - 5;  // the frame's header, rules, status, footer
    const int card = 5;                          // border, title, header, rule, border
    const int below = 3 + (panel_.running ? 2 : 0);
    const int logo = Height(kestrovaLogo(std::max(width_ - 4, 80), styles_));
    if (room - (logo + 1 + card + below) >= 6) {
      rows = std::min(rows, room - (logo + 1 + card + below));
    } else {
      compact_logo_ = true;
      rows = std::min(rows, std::max(room - (1 + 1 + card + below), 1));
    }
  }
  table_.SetHeight(rows);
}

void ServersScene::setColumns(int total) {
  table_.SetColumns({{"#", 4},
                     {svc_->Text("Server"), 22},
                     {svc_->Text("Game"), 16},
                     {svc_->Text("Session"), 14},
                     {svc_->Text("Path"), std::max(total - 62, 10)}});
  table_.SetHeight(table_.Height());  // keeps the cursor in view
}

void ServersScene::rebuildRows() {
  const std::string& device = device_id_;
  std::vector<Table::Row> rows;
  rows.reserve(servers_.size());
  for (size_t i = 0; i < servers_.size(); ++i) {
    const auto& s = servers_[i];
    std::string session, path;
    if (serverIsLocal(s)) {
      auto it = local_.find(s.id.Int());
      session = serverStatusText(*svc_->locale, it != local_.end() && it->second.running, s);
      path = s.path;
    } else {
      bool mine = !s.device_id.empty() && base::EqualFold(s.device_id, device);
      session = svc_->Text(mine ? "files missing" : "other device");
      path = coalesce({s.device_name, s.device_id, svc_->Text("unknown device")});
    }
    if (games::IsDiscordBot(s.game_slug)) path = "n/a";
    rows.push_back({std::to_string(i + 1), s.name, coalesce({s.game_name, s.game_slug, "n/a"}),
                    std::move(session), std::move(path)});
  }
  table_.SetRows(std::move(rows));
}

std::string ServersScene::serverListActions() const {
  const Services& svc = *svc_;
  auto part = [&](std::string_view key, std::string_view label) {
    return styles_.accent_bold.Render(key) + styles_.mute.Render(svc.Text(label));
  };
  std::vector<std::string> parts = {part("g", uiKey(" settings")), part("r", uiKey(" refresh")),
                                    part("d", uiKey(" delete selected"))};
  if (farwire_ && farwire_->connected) {
    parts.push_back(styles_.ok.Bold().Render(svc.Text("✱ farwire connected")));
  }
  if (discord_ && discord_->connected) {
    std::string text = svc.Text("◆ discord connected");
    if (!discord_->discord_username.empty()) {
      text += " (" + SafeLine(discord_->discord_username) + ")";
    }
    parts.push_back(styles_.accent.Bold().Render(text));
  }
  return base::Join(parts, styles_.mute.Render(" · "));
}

std::string ServersScene::webPanelBanner(int width) const {
  if (!panel_.running) return "";
  const std::string local = SafeLine(panel_.local_url);
  std::string base = SafeLine(panel_.base_url);  // a tunnel's address, from the account
  std::string line = styles_.mute.Render(svc_->Text("Web panel running at ")) +
                     Style().Foreground(Hex("#60A5FA")).Bold().Underline().Render(local);
  if (base != local) {
    for (std::string_view scheme : {"https://", "http://"}) {
      if (base.starts_with(scheme)) base.erase(0, scheme.size());
    }
    line += styles_.mute.Render(" (" + base + ")");
  }
  return centerLine(line, width);
}

std::string ServersScene::bodyView() {
  const Services& svc = *svc_;
  const int logo_w = std::max(width_ - 4, 80);
  const std::string logo = compact_logo_
                               ? centerLine(styles_.accent_bold.Render("KESTROVA"), logo_w)
                               : kestrovaLogo(logo_w, styles_);
  const int w = std::max(width_ - 4, 84);
  std::vector<std::string> stack = {logo, ""};

  if (delete_target_) {
    const char* question =
        serverIsLocal(*delete_target_)
            ? uiKey("Stop this server and permanently delete its local files and account entry?")
            : uiKey(
                  "Remove this server from your account? Files on its other device will be kept.");
    stack.push_back(styles_.card_title.Render(
        svc.Format("Delete {count}", {{"count", SafeLine(delete_target_->name)}})));
    stack.insert(stack.end(),
                 {"", svc.Text(question), "", svc.Text(kConfirmPrompt), delete_input_.View()});
    return JoinVertical(Pos::Start, stack);
  }
  if (loading_ && !meanwhile_) {
    stack.push_back(
        centerLine(styles_.mute.Render(svc.Text("loading...")), std::max(width_ - 4, 80)));
    return JoinVertical(Pos::Start, stack);
  }
  if (!servers_.empty()) {
    std::string inner =
        JoinVertical(Pos::Start, {styles_.card_title.Render(svc.Text("Servers")), table_.View()});
    // The card is the list's width, or wider where the table's cell padding needs it, so that
    // no row wraps inside it.
    std::string card = styles_.panel.Width(std::max(ListWidth(), Width(inner) + 2)).Render(inner);
    int running = 0;
    for (const auto& s : servers_) {
      auto it = local_.find(s.id.Int());
      if (it != local_.end() && it->second.running) ++running;
    }
    std::string summary = styles_.mute.Render(
        svc.Format("  {servers} owned servers   ·   {sessions} local running sessions",
                   {{"servers", servers_.size()}, {"sessions", running}}));
    stack.insert(stack.end(), {centerBlock(card, w), "", centerLine(summary, w),
                               centerLine(serverListActions(), w)});
  } else {
    stack.insert(stack.end(),
                 {centerLine(styles_.mute.Render(svc.Text("No owned servers yet.")), w),
                  centerLine(serverListActions(), w)});
  }
  if (std::string banner = webPanelBanner(w); !banner.empty()) {
    stack.insert(stack.end(), {"", banner});
  }
  return JoinVertical(Pos::Start, stack);
}

std::string ServersScene::View() {
  applyLayout();
  AppShellParams p{.styles = &styles_,
                   .crumbs = {svc_->Text("Servers")},
                   .user = user_ ? &*user_ : nullptr,
                   .body = bodyView(),
                   .status = status_,
                   .status_err = status_err_,
                   .hints = {{"↑↓/jk", "navigate"},
                             {"↵", "open"},
                             {"n", "new"},
                             {"d", "delete"},
                             {"g", "settings"},
                             {"r", "refresh"},
                             {"l", "logout"},
                             {"q", "quit"}}};
  return renderAppShell(svc_->Shell(), width_, height_, p);
}

}  // namespace kv::tui
