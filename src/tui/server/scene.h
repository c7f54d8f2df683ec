// The server screen: one server of this PC in depth, in eight sections with a console pane,
// power keys and one-line prompts. Update and View run on the event loop and never wait: every
// read of the disk, the account or the server process runs as a command and comes back as one
// of the messages in messages.h. Called on the event loop only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "tui/app.h"
#include "tui/detail/job.h"
#include "tui/server/backup_create.h"
#include "tui/server/extensions.h"
#include "tui/server/guilds.h"
#include "tui/server/form.h"
#include "tui/server/line_feed.h"
#include "tui/server/maintenance.h"
#include "tui/server/messages.h"
#include "tui/server/model.h"
#include "tui/server/power.h"
#include "tui/shell.h"

namespace kv::tui {

// What a prompt asks for: its mode name, its panel title and its placeholder (English).
struct ServerPrompt {
  std::string mode;
  std::string prompt;
  std::string initial;
};

// The panel title of an input mode (English).
std::string_view inputTitle(std::string_view mode);

// "localPort [tcp|udp|both] [label]": the port, the protocol (lower case, "tcp" when not named)
// and the label (the remaining words joined by single blanks). Errors are in English.
struct ExtraPortSpec {
  int local_port = 0;
  std::string protocol;
  std::string label;
};
Result<ExtraPortSpec> parseExtraPort(std::string_view text);
// 1 for "1", "true", "yes" or "y" (trimmed, any case), else 0.
int parseBinary(std::string_view text);

// The account's reply about a server's tunnel, read: active with its public address, inactive,
// or why it could not be told.
struct ServerTunnelState {
  bool active = false;
  std::string addr;
};
Result<ServerTunnelState> serverTunnelState(const Result<api::ServerTunnelResp>& reply);

// A console line as the pane shows it: made plain, then cut to `keep_bytes` bytes plus "…"
// when longer than `max_bytes`, never inside a character.
std::string cutConsoleLine(std::string_view line, int max_bytes, int keep_bytes);
// A console line coloured by its tag ("[err]", "[kestrova]", "[farwire]", a typed "> ").
std::string colorizeConsoleLine(std::string_view plain_line, const Styles& styles);
// The line with `tag` cut from its start drawn bold in `color`, the rest unstyled.
std::string renderTaggedLine(std::string_view plain_line, std::string_view tag, Color color);

// --- The file browser ---
// Whether `path` lies inside `root`, compared lexically on absolute paths: the root itself
// counts, and so does nothing that begins with ".." (a name such as "..old" included).
bool withinRoot(std::string_view root, std::string_view path);
// The location line above the file list: "root", or "root / " and the folder below the root.
std::string fileManagerPath(std::string_view root, std::string_view folder);
// A folder of the browser and its rows, folders first, then by lower-cased name.
struct FolderListing {
  std::string cwd;
  std::vector<FileEntry> entries;
};
// Reads `requested` (cleaned lexically; the root when it lies outside) beneath `root`: a link on
// the way is refused and links inside are not listed, so nothing outside the root is read.
Result<FolderListing> listServerFolder(const std::string& root, const std::string& requested);
// Starts the desktop's default action for the file or folder, with the path as one argument,
// through the run's opener (which collects what it leaves) where there is one.
Status openPath(const Services& svc, const std::string& path);

// --- Item actions ---
// Installs a catalogue result and registers it with the account; when the account does not
// take it, the installed files are removed again.
Status installCatalogueItem(const Context& ctx, api::Client& client, ServerExtensions& ext,
                            const api::Server& server, const CatalogueHit& item);
// Why a restore did not start: the server runs (English; the screen translates it).
inline constexpr std::string_view kRestoreRunning =
    uiKey("Stop the server before restoring a backup.");
// Extracts a local backup into the server folder while the server is stopped (`process` null:
// without the lifecycle lock).
Status restoreLocalBackup(local::Process* process, const std::string& zip,
                          const std::string& folder);
// Downloads a cloud backup into a temporary file in `temp_dir` and restores it as above; the
// temporary file is always removed.
Status restoreCloudBackup(const Context& ctx, api::Client& client, std::int64_t backup_id,
                          local::Process* process, const std::string& folder,
                          const std::string& temp_dir);

class ServerScene : public Scene {
 public:
  // `ext` null: this build's components (defaultServerExtensions).
  ServerScene(std::shared_ptr<const Services> svc, Styles styles, int width, int height,
              api::Server server, std::shared_ptr<ServerExtensions> ext = nullptr);
  ~ServerScene() override;

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  bool Changed() const override { return !quiet_; }

  const ServerModel& State() const { return m_; }
  // Opens on the Files section in `folder` (returning from the editor).
  void ShowFolder(const std::string& folder);
  // The footer's hints for the current mode.
  std::vector<Hint> hints() const;
  // The console lines the pane shows at the current size.
  int consoleRows() const;
  // The most console lines the pane can show at the current height: what the background
  // reads fetch, without laying out the screen.
  int consoleRowsMost() const;
  // The section the server reaches `delta` steps away, skipping those it does not have.
  int nextVisibleSection(int delta) const;
  // Whether the line wait hands lines over (for tests of the hand-off).
  const std::shared_ptr<LineFeed>& Feed() const { return feed_; }
  // The installers and account calls of the server update (tests).
  void SetUpdater(ServerUpdater up) { updater_ = std::make_shared<ServerUpdater>(std::move(up)); }
  // The database list and the waits of the guided forms (tests).
  void SetFormRuntime(FormRuntime rt) { forms_ = std::make_shared<FormRuntime>(std::move(rt)); }

 private:
  // --- Messages (scene.cpp) ---
  Cmd resize(int width, int height);
  Cmd onTick(const ServerTickMsg& m);
  Cmd onLines(const ServerConsoleLineMsg& m);
  // Whether anything shown changed.
  bool applyLive(const ServerLiveRead& live);
  // Whether a spinner is on screen, which the tick moves on.
  bool spinning() const;
  Cmd onTunnelStatus(const ServerTunnelStatusMsg& m);
  Cmd onFarwire(const ServerFarwireTunnelMsg& m);
  Cmd applyDataMsg(const ServerDataMsg& m);
  Cmd onMutation(const ServerMutationMsg& m);
  void applyMutation(const ServerMutationMsg& m);
  Cmd onPower(const LocalActionResultMsg& m);
  Cmd onDelete(const ServerDeleteResultMsg& m);
  void onUpdate(const ServerUpdateResultMsg& m);
  void onGuilds(const DiscordGuildsMsg& m);
  Cmd onExtraPorts(const ServerExtraPortsMsg& m);
  Cmd onExtraPortChange(const ServerExtraPortMutationMsg& m);
  Cmd onPrompt(const ServerPromptMsg& m);
  Cmd onFiles(const ServerFilesMsg& m);
  Cmd onEditFile(const ServerEditFileMsg& m);
  void setStatus(std::string text, bool err);
  void clearBusy(bool label);
  void closeInput();
  // Leaves the screen for `next`: the timer and the line wait end, nothing else stops.
  Cmd leave(ScenePtr next);
  void stopLineSub();

  // --- Background work (loads.cpp) ---
  Cmd loadUser() const;
  Cmd loadTunnelStatus() const;
  Cmd refreshSection() const;
  Cmd serverTick() const;
  Cmd waitLine();
  Cmd readLive();
  Cmd localPower(const std::string& action);
  Cmd applyFXProxyConfig(const std::string& addr) const;
  // Switches the server's public tunnel on or off (tunnel_toggle.cpp).
  Cmd toggleServerTunnel();

  // --- A Discord bot's guild landing (guilds.cpp) ---
  Cmd loadGuilds() const;
  Cmd loadBotPanel() const;
  // Shows the landing; loads the guilds when none are known and no load runs.
  Cmd showGuildLanding();
  std::string guildLandingView(int width) const;
  Cmd handleGuildLandingKey(const KeyMsg& k);
  Cmd openWebPanel() const;
  Cmd mutate(std::string kind, std::string label, std::string value, base::Json fields) const;

  // --- The file browser (files.cpp) ---
  Cmd loadFiles(const std::string& path) const;
  Cmd openParentDir() const;
  Cmd openSelectedPath() const;

  // --- Item actions (actions.cpp) and the update (maintenance.cpp) ---
  Cmd toggleSelected();
  Cmd deleteSelected();
  Cmd deleteBackup();
  Cmd activateItem();
  Cmd restoreSelectedBackup();
  Cmd doDeleteServer();
  Cmd doUpdateServer();

  // --- Keys (keys.cpp) ---
  Cmd handleKey(const KeyMsg& k);
  Cmd settingsKey(const std::string& key);
  void setSection(int index);
  Cmd showSection(int index);
  void moveItem(int delta);
  int itemCount() const;

  // --- The prompt (input.cpp) ---
  Cmd beginInput(const std::string& mode, const std::string& prompt, const std::string& initial);
  Cmd updateInput(const KeyMsg& k, const Msg& msg);
  Cmd submitInput();
  Cmd beginAdd();
  Cmd loadExtraPorts();
  Cmd submitExtraPortAdd(const std::string& text);
  Cmd submitExtraPortRemove(const std::string& text);

  // --- Guided forms (form.cpp, backup_create.cpp) ---
  Cmd startForm(ServerForm form);
  void focusFormStep();
  Cmd updateForm(const KeyMsg& k, const Msg& msg);
  Cmd submitForm();
  void cancelForm();
  std::string formView(int width) const;
  Cmd loadScheduleDatabases() const;
  void onScheduleDatabases(const ScheduleDatabasesMsg& m);
  // Looks at the server folder in the background; onBackupFolder then starts the backup.
  Cmd createBackup(const std::string& dest);
  Cmd onBackupFolder(const BackupFolderMsg& m);

  // --- Drawing (view.cpp) ---
  std::string bodyView() const;
  std::string menuView(int width, bool compact) const;
  // The menu above the section in the stacked layout: the server's card, the sections in a
  // row (wrapped as the width needs) and the screen's keys; compact, the card's name line and
  // the keys go.
  std::string stackedMenuView(int width, bool compact) const;
  // The game, the state and the address in one line of `width` cells.
  std::string cardStateLine(int width) const;
  // "port N", or the tunnel's address while it is on.
  std::string cardAddress() const;
  // `room` is the number of lines the pane may take (0: as many as it needs); only the
  // settings lay out within it.
  std::string sectionView(int width, int rows, int room = 0) const;
  std::string consoleView(int width, int rows) const;
  std::string paneRow(bool selected, const std::string& row) const;
  std::string paneBox(int width, const std::vector<std::string>& lines) const;
  std::string filesView(int width) const;
  std::string pluginsView(int width) const;
  std::string schedulesView(int width) const;
  std::string usersView(int width) const;
  std::string webhooksView(int width) const;
  std::string backupsView(int width) const;
  std::string settingsView(int width, int room = 0) const;
  std::string bedrockState(const std::string& installed) const;
  void tunnelRows(std::vector<std::string>& lines) const;
  std::string stateText(bool pane) const;
  std::string spinner() const;

  bool bot() const;
  // The number of rows the stacked layout leaves for the console output; 0 when the menu
  // column must shrink to its card first.
  int stackedRoom(bool compact) const;
  // The body's width: at least that of an 80-column terminal within the frame.
  int bodyWidth() const;
  // The console pane's keys in lines that fit a pane `width` cells wide.
  std::vector<std::string> controlLines(int width) const;
  // The console pane's lines besides its output at `width`.
  int consoleFixed(int width) const;

  std::shared_ptr<const Services> svc_;
  std::shared_ptr<ServerExtensions> ext_;
  Styles styles_;
  ServerModel m_;
  // The last message changed nothing shown: no frame is laid out for it.
  bool quiet_ = false;
  std::shared_ptr<LineFeed> feed_;
  // A read of the server's state under way: one at a time.
  SceneJob::Count live_job_ = SceneJob::NewCount();
  std::shared_ptr<ServerUpdater> updater_;
  // The running update's last progress report.
  std::shared_ptr<UpdateProgress> update_progress_;
  // Where a bot's web panel page is, once read.
  BotPanelAddrs bot_panel_;
  std::shared_ptr<FormRuntime> forms_ = std::make_shared<FormRuntime>();
};

// The screen of a server of this PC; the server is registered with the Manager.
std::shared_ptr<ServerScene> newServerScene(std::shared_ptr<const Services> svc, Styles styles,
                                            int width, int height, api::Server server);

}  // namespace kv::tui
