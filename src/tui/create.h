// The create-server wizard: a form for a new server with pickers for the game, the Minecraft
// loader and version and a modpack, then its install on this PC and its registration with the
// account, with a progress bar.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "host/create.h"
#include "host/create_order.h"
#include "install/install.h"
#include "tui/app.h"
#include "tui/shell.h"
#include "tui/widgets/text_input.h"

namespace kv::tui {

// A fresh wizard; `user` is the signed-in profile when the list had one.
ScenePtr newCreateScene(std::shared_ptr<const Services> svc, Styles styles,
                        std::optional<api::User> user, int width, int height);

enum class CreateField {
  Game,
  Name,
  Path,
  Modpack,
  Loader,
  Version,
  Framework,
  FxEdition,
  CfxKey,
  TxAdmin,
  BotToken,
  Create,
};

struct CreateLoadedMsg {
  std::optional<api::UserResp> user;
  std::optional<Error> user_err;
  std::optional<api::GamesResp> games;
  std::optional<Error> games_err;
};
// The versions of `loader`; a reply for a loader no longer chosen is dropped.
struct CreateVersionsMsg {
  std::string loader;
  std::vector<std::string> versions;
  std::optional<Error> err;
};
struct CreateModpacksMsg {
  std::vector<install::ModpackItem> items;
  std::optional<Error> err;
};
struct CreateProgressMsg {
  double percent = 0;
  std::string text;
  int install = 0;  // which install of the scene sent it
};
struct CreateDoneMsg {
  std::optional<Error> err;
  // A step after the registration that did not succeed; the server is there all the same.
  std::string warning;
};
// The checks of the folder, made off the loop (they read the disk): the resolved folder (shown
// in the form from then on), the first problem found, or the folder held for the install.
struct CreateCheckedMsg {
  std::string folder;
  std::optional<std::string> refused;
  std::shared_ptr<host::CreateSite> site;
};

// The install's progress on its way to the screen: a bounded first-in-first-out queue. The
// installer's entries are dropped when it is full, so the install never waits for the screen.
// Thread-safe; Close wakes every waiter.
class ProgressQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Adds the entry unless the queue is full or closed; false when it was dropped.
  bool TryPush(CreateProgressMsg m);
  // Waits for room, until the queue is closed or `ctx` ends; false when nothing was added.
  bool Push(const Context& ctx, CreateProgressMsg m);
  // The next entry, waiting for one; nothing once the queue is closed and empty.
  std::optional<CreateProgressMsg> Pop();
  void Close();
  std::size_t Size() const;

 private:
  // Shared with a cancel callback, which may still run after the queue has gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<CreateProgressMsg> q;
    bool closed = false;
  };
  const std::shared_ptr<State> st_ = std::make_shared<State>();
};

inline constexpr std::string_view kLoaderChoices[] = {"vanilla", "paper", "purpur",
                                                      "fabric",  "forge", "neoforge"};
inline constexpr std::string_view kFrameworkChoices[] = {
    "php", "nodejs", "codeigniter", "laravel", "express", "nextjs", "react", "vue", "svelte"};
inline constexpr std::string_view kFxEditionChoices[] = {"legacy", "enhanced"};

// The installable games of a reply: supported slugs, by order (0 counting as 999), then name.
std::vector<api::Game> sortCreateGames(const std::vector<api::Game>& games);
// The port a new server of the game gets.
int defaultCreatePort(const api::Game& g);
// The form's rows for a game; `modpack` hides the Minecraft loader and version rows.
std::vector<CreateField> createFields(std::string_view slug, bool modpack);
// 999, 1.5k, 2.5M.
std::string formatDownloads(std::int64_t n);
// The entry after (or before) `current` in `list`, ignoring case, wrapping around.
std::string cycleChoice(const std::vector<std::string>& list, std::string_view current, int delta);
// The path names the root of a volume ("C:", "C:\", a share) or the root folder.
bool isDriveRoot(std::string_view path);
// A modpack as the form and the picker show it: name, author, source and downloads.
std::string modpackLabel(const Locale& loc, const install::ModpackItem& p);
// Entries a picker shows at once.
inline constexpr int kCreatePickerRows = 12;
// A bar of "=" and "-" with the percentage after it.
std::string progressBar(int width, double fraction, const Styles& styles);

class CreateScene : public Scene {
 public:
  CreateScene(std::shared_ptr<const Services> svc, Styles styles, std::optional<api::User> user,
              int width, int height);
  // An install still under way ends with the scene (its folder goes when it is still empty).
  ~CreateScene() override;

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  // What tests look at.
  const std::vector<api::Game>& Games() const { return games_; }
  api::Game Chosen() const;
  std::vector<CreateField> Fields() const;
  CreateField FieldAtCursor() const;
  bool Loading() const { return loading_; }
  bool LoadingVersions() const { return loading_ver_; }
  bool Picking() const { return picking_; }
  const std::string& PickKind() const { return pick_kind_; }
  int PickCursor() const { return pick_cursor_; }
  std::vector<std::string> PickerLabels() const;
  const std::string& PackFocus() const { return pack_focus_; }
  const std::optional<install::ModpackItem>& Modpack() const { return modpack_; }
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  const std::string& Port() const { return port_; }
  const std::string& Loader() const { return loader_; }
  const std::string& Version() const { return version_; }
  const std::vector<std::string>& Versions() const { return versions_; }
  const std::string& Framework() const { return framework_; }
  const std::string& FxEdition() const { return fx_edition_; }
  bool TxAdmin() const { return tx_admin_; }
  bool PathCustom() const { return path_custom_; }
  bool Editing() const { return edit_field_.has_value(); }
  const TextInput& Input() const { return input_; }
  bool Installing() const { return installing_; }
  // The folder checks before an install are under way.
  bool Checking() const { return checking_; }
  double Progress() const { return progress_; }
  const std::shared_ptr<ProgressQueue>& Queue() const { return progress_c_; }
  const std::string& Status() const { return status_; }
  bool StatusErr() const { return status_err_; }

 private:
  // Form and pickers (create.cpp).
  Cmd load();
  Cmd applyLoaded(const CreateLoadedMsg& m);
  void applyGameDefaults(bool initial);
  Cmd loadVersions();
  Cmd maybeLoadVersions();
  Cmd onKey(const std::string& key, const Msg& msg);
  Cmd formKey(const std::string& key);
  Cmd editKey(const std::string& key, const Msg& msg);
  Cmd pickerKey(const std::string& key, const Msg& msg);
  Cmd modpackKey(const std::string& key, const Msg& msg);
  Cmd adjustOption(int delta);
  Cmd beginEdit(CreateField f);
  void commitInput();
  Cmd openPicker(const std::string& kind);
  Cmd applyPick();
  Cmd searchModpacks();
  std::vector<int> gameMatches() const;
  int clampedGameIndex() const;
  int clampedCursor() const;
  void setStatus(std::string text, bool err);
  std::string valueFor(CreateField f) const;
  std::string labelFor(CreateField f) const;
  std::string body(int w) const;
  std::string pickerView(int w) const;
  std::vector<Hint> hints() const;
  Cmd back();

  // Install and registration (create_install.cpp).
  Cmd startInstall();
  Cmd onChecked(const CreateCheckedMsg& m);
  Cmd onProgress(const CreateProgressMsg& m);
  Cmd onDone(const CreateDoneMsg& m);
  host::CreateFolders& folders();
  std::shared_ptr<const install::Installer> installer();

  std::shared_ptr<const Services> svc_;
  Styles styles_;
  std::optional<api::User> user_;
  int width_ = 0;
  int height_ = 0;
  std::vector<api::Game> games_;
  int game_index_ = 0;
  int cursor_ = 0;
  bool picking_ = false;
  std::string pick_kind_;
  TextInput pick_input_;
  int pick_cursor_ = 0;
  std::optional<install::ModpackItem> modpack_;
  std::vector<install::ModpackItem> packs_;
  bool pack_searching_ = false;
  std::string pack_notice_;
  std::string pack_focus_ = "query";
  std::string name_, path_, port_, loader_ = "paper", version_;
  std::vector<std::string> versions_;
  int version_idx_ = 0;
  std::string framework_ = "php", fx_edition_;
  bool tx_admin_ = false;
  std::string cfx_key_, bot_token_;
  TextInput input_;
  std::optional<CreateField> edit_field_;
  bool path_custom_ = false;
  std::string status_;
  bool status_err_ = false;
  bool loading_ = true;
  bool loading_ver_ = false;
  bool installing_ = false;
  bool checking_ = false;
  // What the checks were asked about, for the install that follows them.
  std::optional<api::Game> pending_game_;
  std::string pending_display_;
  int pending_port_ = 0;
  Context ctx_ = Context::Background();  // the install and its progress
  CancelFunc cancel_;
  double progress_ = 0;
  std::shared_ptr<ProgressQueue> progress_c_;
  int install_gen_ = 0;  // tells one install's progress from an earlier one's
};

}  // namespace kv::tui
