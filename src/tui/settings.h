// The global settings: the default experience, the interface language, the Farwire and Discord
// account links, the MySQL and web panel ports, this PC's MySQL and web panel service tunnels,
// and the uninstall of the program. Opened from the server list; every way back leads to a
// fresh server list, except the language picker, which returns to the same instance.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "tui/app.h"
#include "tui/detail/job.h"
#include "tui/language.h"
#include "tui/local_state.h"
#include "tui/widgets/text_input.h"

namespace kv::tui {

struct ServersShown;

// A fresh settings screen.
ScenePtr newGlobalSettingsScene(std::shared_ptr<const Services> svc, Styles styles, int width,
                                int height);

// The five account reads of one load.
struct GlobalSettingsLoadedMsg {
  std::optional<api::UserResp> user;
  std::optional<Error> user_err;
  std::optional<api::UserSettingsResp> settings;
  std::optional<Error> settings_err;
  std::optional<api::FarwireStatusResp> farwire;
  std::optional<Error> farwire_err;
  std::optional<api::ServiceTunnelsResp> tunnels;
  std::optional<Error> tunnels_err;
  std::optional<api::DiscordStatusResp> discord;
};
// The end of a change: its label, the account's reply, the error, and the success text.
struct GlobalSettingsMutationMsg {
  std::string label;
  std::optional<api::BaseResp> resp;
  std::optional<Error> err;
  std::string text;
};
struct GlobalSettingsConnectMsg {
  std::optional<api::FarwireConnectResp> resp;
  std::optional<Error> err;
};
struct GlobalSettingsFarwireStatusMsg {
  std::optional<api::FarwireConnectStatusResp> resp;
  std::optional<Error> err;
  std::string state;  // the link the poll asked about
};
struct GlobalSettingsDiscordConnectMsg {
  std::optional<api::DiscordConnectResp> resp;
  std::optional<Error> err;
};
struct GlobalSettingsDiscordStatusMsg {
  std::optional<api::DiscordStatusResp> resp;
  std::optional<Error> err;
};
// What the settings line edit is asking for.
enum class SettingsInput { kNone, kMysqlPort, kWebpanelPort, kUninstallConfirm };

struct SettingsTickMsg {};
// A link poll is due: for the Farwire link of `state`, or for the Discord link.
struct SettingsPollDueMsg {
  bool discord = false;
  std::string state;
};
// The default experience as stored by a change made before it was known.
struct SettingsUIPrefMsg {
  std::string ui_pref;
};
// The end of a web panel port change: the panel's refusal, or whether the port was saved.
struct SettingsPanelPortMsg {
  int port = 0;
  std::optional<Error> err;       // the panel kept its port
  std::optional<Error> save_err;  // the panel moved, but the port was not saved
};

// The waits of the scene; tests shorten them and bring their own clock.
struct SettingsTiming {
  std::chrono::milliseconds poll{2000};            // between two polls of a pending link
  std::chrono::minutes farwire_link_limit{10};     // a Farwire link is given up after this
  std::chrono::milliseconds tunnel_ready{300000};  // for a new service tunnel to become active
  std::chrono::milliseconds tunnel_poll{3000};     // between two reads while waiting
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
};

class GlobalSettingsScene : public LanguageParent,
                            public std::enable_shared_from_this<GlobalSettingsScene> {
 public:
  static constexpr int kRows = 9;
  static constexpr int kDiscordPolls = 90;

  GlobalSettingsScene(std::shared_ptr<const Services> svc, Styles styles, int width, int height,
                      SettingsTiming timing = {});
  // Ends the scene's waits (a service tunnel becoming ready): nobody will read them any more.
  ~GlobalSettingsScene() override;

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  const Styles& ParentStyles() const override { return styles_; }
  int ParentWidth() const override { return width_; }
  int ParentHeight() const override { return height_; }
  void SetParentSize(int width, int height) override;
  const api::User* ParentUser() const override { return user_ ? &*user_ : nullptr; }

  int Cursor() const { return cursor_; }
  bool Loading() const { return loading_; }
  const std::string& Status() const { return status_; }
  bool StatusErr() const { return status_err_; }
  const std::string& Busy() const { return busy_; }
  SettingsInput InputMode() const { return input_mode_; }
  std::string InputValue() const { return input_.Value(); }
  const std::string& QR() const { return qr_; }
  const std::string& ConnectState() const { return connect_state_; }
  const std::string& DiscordQR() const { return discord_qr_; }
  bool DiscordConnecting() const { return discord_connecting_; }
  int DiscordPollsLeft() const { return discord_polls_left_; }
  // The stored default experience; nothing until it has been read.
  const std::optional<std::string>& UIPref() const { return ui_pref_; }
  // The context that the scene's waits end with.
  const Context& WaitContext() const { return ctx_; }
  // The line of one row as drawn (styled).
  std::string LineFor(int row) const;
  // The list that opened the settings: the list they return to shows its rows until it has
  // read the servers again.
  void ReturnShowing(ServersShown shown);

 private:
  Cmd load();
  Cmd handleKey(const std::string& key);
  Cmd updateInput(const Msg& msg, const std::string& key);
  Cmd activate(int row);
  Cmd beginInput(SettingsInput mode, const std::string& placeholder, const std::string& value);
  Cmd submitInput(SettingsInput mode, const std::string& value);
  Cmd onLoaded(const GlobalSettingsLoadedMsg& m);
  Cmd onMutation(const GlobalSettingsMutationMsg& m);
  Cmd onConnect(const GlobalSettingsConnectMsg& m);
  Cmd onFarwireStatus(const GlobalSettingsFarwireStatusMsg& m);
  Cmd onDiscordConnect(const GlobalSettingsDiscordConnectMsg& m);
  Cmd onDiscordStatus(const GlobalSettingsDiscordStatusMsg& m);
  Cmd onPanelPort(const SettingsPanelPortMsg& m);
  Cmd onLocal(const LocalStateMsg& m);
  Cmd toggleUIPref();
  Cmd followPanelPort(int port) const;
  Cmd settingsTick() const;
  Cmd pollFarwire() const;
  Cmd pollDiscord() const;
  Cmd pollNow(const SettingsPollDueMsg& m) const;
  Cmd toggleServiceTunnel(const std::string& type, const std::string& protocol, int local_port,
                          const std::string& label, bool tls);
  Cmd farwireRow();
  Cmd discordRow();
  Cmd uninstallJob() const;
  Cmd publishReachability() const;
  void dropFarwireLink();
  void dropDiscordLink();
  void setStatus(std::string text, bool err);
  std::string spinner() const;
  std::string body(int w) const;
  int mysqlPort() const;
  bool farwireConnected() const;
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<const Services> svc_;
  Styles styles_;
  SettingsTiming timing_;
  Context ctx_ = Context::Background();  // the scene's waits
  CancelFunc cancel_;                    // ends them with the scene
  int width_;
  int height_;
  std::optional<api::User> user_;
  std::optional<api::UserSettings> settings_;
  std::optional<api::FarwireStatusResp> farwire_;
  std::vector<api::ServiceTunnelInfo> service_tunnels_;
  std::string connect_url_;
  std::string connect_state_;
  std::string qr_;
  std::chrono::steady_clock::time_point link_started_{};
  std::optional<api::DiscordStatusResp> discord_;
  std::string discord_qr_;
  std::string discord_url_;  // the page the Discord link opened
  bool discord_connecting_ = false;
  int discord_polls_left_ = 0;
  int discord_poll_errs_ = 0;
  int cursor_ = 0;
  TextInput input_;
  SettingsInput input_mode_ = SettingsInput::kNone;
  // What was read of this PC (LocalStateMsg); the default experience is kept on change.
  std::optional<std::string> ui_pref_;
  std::optional<int> panel_port_;
  bool panel_running_ = false;
  std::string device_id_;  // this PC's, as the account knows it
  // Jobs that may wait long: each service-tunnel row (one at a time each), and the
  // default-experience writes on their way.
  SceneJob::Count pref_writes_ = SceneJob::NewCount();
  std::map<std::string, SceneJob::Count> row_jobs_;
  std::string status_;
  bool status_err_ = false;
  bool loading_ = true;
  std::string busy_;
  int spinner_tick_ = 0;
  std::shared_ptr<const ServersShown> back_;
};

std::shared_ptr<GlobalSettingsScene> newGlobalSettingsScene(std::shared_ptr<const Services> svc,
                                                            Styles styles, int width, int height,
                                                            SettingsTiming timing);

// "connecting" for the busy label "connecting MySQL tunnel" and the subject "MySQL tunnel";
// "" when the label is not about the subject.
std::string busyVerb(const std::string& busy, const std::string& subject);
// The busy text `busy` in the current language.
std::string busyLine(const Locale& loc, const std::string& busy);

}  // namespace kv::tui
