// The server list, the home screen once signed in: the account's own servers with their state
// on this PC, opening one, creating one, deleting one after typing a confirmation word,
// reloading, the settings, signing out and quitting. It also starts this PC's service tunnels
// once per instance while the account's Farwire link is connected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "tui/app.h"
#include "tui/detail/job.h"
#include "tui/widgets/table.h"
#include "tui/widgets/text_input.h"

namespace kv::local {
class Manager;
}

namespace kv::tui {

// What the list shows of this process's web panel.
struct WebPanelState {
  bool running = false;
  std::string local_url;
  std::string base_url;
};

// What this PC says of a server: whether its folder exists, and whether it runs here. Read off
// the loop (a folder may sit on a slow disk) with each reload and each tick.
struct ServerLocalState {
  bool folder = false;
  bool running = false;
  bool operator==(const ServerLocalState&) const = default;
};
using ServerLocalStates = std::map<std::int64_t, ServerLocalState>;
// The states of `servers` now; `procs` may be null.
ServerLocalStates readServerStates(const local::Manager* procs,
                                   const std::vector<api::Server>& servers);

// A server's screen (or the web panel's notice) built off the loop, for the open it answers.
struct ServerOpenedMsg {
  const void* owner = nullptr;
  std::uint64_t open = 0;
  ScenePtr next;
  std::optional<Error> err;  // how servers open could not be read
};

// One reload: the four replies (the Discord error is not kept), when the server list could not
// be loaded the offline copy, and this PC's state of the servers. Beside it, each reload reads
// how servers open and the web panel's state (LocalStateMsg).
struct ServersLoadedMsg {
  std::optional<api::UserResp> user;
  std::optional<Error> user_err;
  std::optional<api::ServersResp> servers;
  std::optional<Error> servers_err;
  std::optional<api::FarwireStatusResp> farwire;
  std::optional<Error> farwire_err;
  std::optional<api::DiscordStatusResp> discord;
  std::vector<api::Server> cache;
  ServerLocalStates states;
};

// A deletion has ended: `err` when the account still has the server, `warning` when only its
// files could not be removed.
struct DeleteResultMsg {
  std::optional<Error> warning;
  std::optional<Error> err;
};

// The list's 500 ms timer; `owner` is the instance that armed it.
struct PreviewTickMsg {
  const void* owner = nullptr;
};
// The states that a tick read.
struct ServersStateMsg {
  const void* owner = nullptr;
  ServerLocalStates states;
};

// A sign-out that found the session file held past its wait, and the retry it arms.
struct SignOutHeldMsg {
  const void* owner = nullptr;
  Error err{"session held"};
};
struct SignOutRetryMsg {
  const void* owner = nullptr;
};

// What a list shows, which the next list shows (in the language of the time) while it reads
// the servers again.
struct ServersShown {
  std::vector<api::Server> servers;
  ServerLocalStates states;
  std::optional<api::User> user;
  std::optional<api::FarwireStatusResp> farwire;
  std::optional<api::DiscordStatusResp> discord;
  WebPanelState panel;
  int cursor = 0;
};

class ServersScene : public Scene, public std::enable_shared_from_this<ServersScene> {
 public:
  ServersScene(std::shared_ptr<const Services> svc, Styles styles);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  bool Changed() const override { return !quiet_; }

  void SetSize(int width, int height);

  // A message for the status line that waits for the next reload without failures.
  void SetFlash(std::string text, bool err);
  // What this list shows; nothing while its first read runs.
  std::optional<ServersShown> Shown() const;
  // Shows the rows of an earlier list until the first read answers, instead of the loading line.
  void ShowMeanwhile(const ServersShown& shown);

  const std::vector<api::Server>& Servers() const { return servers_; }
  const Table& ServerTable() const { return table_; }
  bool Loading() const { return loading_; }
  bool Stopped() const { return stopped_; }
  const std::string& Status() const { return status_; }
  bool StatusErr() const { return status_err_; }
  const std::string& Flash() const { return flash_; }
  const std::optional<api::Server>& DeleteTarget() const { return delete_target_; }
  bool DeleteBusy() const { return delete_busy_; }
  bool AutoStartedServiceTunnels() const { return auto_started_; }
  // The table's width for the current window.
  int ListWidth() const;
  // The body is laid out under the one-line wordmark: the large logo would push the summary,
  // the actions or the banner below the window.
  bool CompactLogo() const { return compact_logo_; }
  // Whether the server is owned, of this PC and its folder exists.
  bool serverIsLocal(const api::Server& s) const;

 private:
  // The reload: the account's replies, and the web panel's state beside them.
  Cmd refresh();
  Cmd tick() const;
  Cmd readStates();
  Cmd deleteCmd(api::Server server) const;
  Cmd signOut();
  Cmd logout() const;
  Cmd open(const api::Server& s);
  Cmd apply(const ServersLoadedMsg& m);
  Cmd applyDelete(const DeleteResultMsg& m);
  Cmd deleteKey(const KeyMsg& k, const Msg& msg);
  Cmd listKey(const KeyMsg& k, const Msg& msg);
  const api::Server* selected() const;
  void applyLayout();
  void setColumns(int total);
  void rebuildRows();
  std::string bodyView();
  std::string webPanelBanner(int width) const;
  std::string serverListActions() const;

  std::shared_ptr<const Services> svc_;
  Styles styles_;
  Table table_;
  std::optional<api::User> user_;
  std::optional<api::FarwireStatusResp> farwire_;
  std::optional<api::DiscordStatusResp> discord_;
  std::vector<api::Server> servers_;
  std::string status_;
  bool status_err_ = false;
  std::string flash_;
  bool flash_err_ = false;
  bool loading_ = true;
  // An earlier list's rows are shown while loading.
  bool meanwhile_ = false;
  int width_ = 0;
  int height_ = 0;
  bool stopped_ = false;
  // The last message changed nothing shown: no frame is laid out for it.
  bool quiet_ = false;
  std::optional<api::Server> delete_target_;
  TextInput delete_input_;
  bool delete_busy_ = false;
  bool auto_started_ = false;
  // What the start of the service tunnels has to tell, from its task; shown at the next tick.
  struct TunnelNotices {
    std::mutex mu;
    std::vector<std::string> texts;
  };
  std::shared_ptr<TunnelNotices> tunnel_notices_ = std::make_shared<TunnelNotices>();
  WebPanelState panel_;
  ServerLocalStates local_;
  bool compact_logo_ = false;
  // A tick's read of the states, and a read of the panel, under way.
  SceneJob::Count state_job_ = SceneJob::NewCount();
  // The opens started, and whether the last one's screen is still wanted: the list answers keys
  // meanwhile, a second Enter waits for it, and another key answers instead of it.
  std::uint64_t opens_ = 0;
  bool opening_ = false;
  std::optional<std::string> ui_pref_;  // nothing until read (LocalStateMsg)
  std::string device_id_;               // this PC's, as the account knows it
};

std::shared_ptr<ServersScene> newServersScene(std::shared_ptr<const Services> svc, Styles styles);

// The first non-empty text, else "".
std::string coalesce(std::initializer_list<std::string_view> texts);
// True when the path, trimmed, is not empty and the path names an existing folder.
bool pathExists(const std::string& path);
// The servers whose role is empty or "owner" (case ignored), in order.
std::vector<api::Server> ownedServersOnly(const std::vector<api::Server>& list);
bool serverOwned(const api::Server& s);
// "● running" for a process of this PC, else "● online" as the account last saw it, else
// "○ offline"; translated.
std::string serverStatusText(const Locale& loc, const local::Manager* procs, const api::Server& s);
// The same with whether the server runs on this PC already known.
std::string serverStatusText(const Locale& loc, bool running, const api::Server& s);

}  // namespace kv::tui
