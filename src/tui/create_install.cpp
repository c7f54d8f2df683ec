// The wizard's second half: the checks before an install, the worker that installs and
// registers the server, and the progress that travels from the installer to the screen.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/strings.h"
#include "host/create.h"
#include "host/host.h"
#include "install/steam.h"
#include "local/fx.h"
#include "tui/create.h"
#include "tui/servers.h"

namespace kv::tui {

namespace {

constexpr std::string_view kDiscordDevelopers = "https://discord.com/developers";

bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7e;
  });
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// One entry of the queue as a message; nothing once the queue is closed.
Cmd waitProgress(std::shared_ptr<ProgressQueue> q, int install) {
  return Cmd([q = std::move(q), install] {
    auto m = q->Pop();
    if (!m) return Msg();
    m->install = install;
    return Msg(std::move(*m));
  });
}

}  // namespace

// --- The progress queue ---

bool ProgressQueue::TryPush(CreateProgressMsg m) {
  std::lock_guard lock(st_->mu);
  if (st_->closed || st_->q.size() >= kCapacity) return false;
  st_->q.push_back(std::move(m));
  st_->cv.notify_all();
  return true;
}

bool ProgressQueue::Push(const Context& ctx, CreateProgressMsg m) {
  // A reader that has gone (the UI ended) must not hold the worker forever.
  auto id = ctx.OnCancel([st = st_] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  bool added = false;
  {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->closed || st_->q.size() < kCapacity || ctx.Done(); });
    if (!st_->closed && st_->q.size() < kCapacity) {
      st_->q.push_back(std::move(m));
      st_->cv.notify_all();
      added = true;
    }
  }
  ctx.RemoveOnCancel(id);
  return added;
}

std::optional<CreateProgressMsg> ProgressQueue::Pop() {
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->closed || !st_->q.empty(); });
  if (st_->q.empty()) return std::nullopt;
  CreateProgressMsg m = std::move(st_->q.front());
  st_->q.pop_front();
  st_->cv.notify_all();
  return m;
}

void ProgressQueue::Close() {
  std::lock_guard lock(st_->mu);
  st_->closed = true;
  st_->cv.notify_all();
}

std::size_t ProgressQueue::Size() const {
  std::lock_guard lock(st_->mu);
  return st_->q.size();
}

// --- Rules ---

bool isDriveRoot(std::string_view path) {
  std::string_view vol;
  std::string_view rest = path;
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    vol = path.substr(0, 2);
    rest = path.substr(2);
  } else if (path.size() > 2 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2])) {
    // \\server\share: the share is the volume.
    std::size_t server_end = path.find_first_of("\\/", 2);
    if (server_end != std::string_view::npos && server_end + 1 < path.size() &&
        !isSep(path[server_end + 1])) {
      std::size_t share_end = path.find_first_of("\\/", server_end + 1);
      if (share_end == std::string_view::npos) share_end = path.size();
      vol = path.substr(0, share_end);
      rest = path.substr(share_end);
    }
  }
  const bool rooted = !rest.empty() && isSep(rest[0]);
  // What is left once "." and ".." are taken out, lexically.
  int depth = 0;
  for (const auto& part : base::Split(std::string(rest), '/')) {
    for (const auto& piece : base::Split(part, '\\')) {
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") {
        if (depth > 0) {
          --depth;
        } else if (!rooted) {
          return false;  // climbs above a relative start
        }
        continue;
      }
      ++depth;
    }
  }
  if (depth > 0) return false;
  if (!vol.empty()) return rest.empty() || rooted;
  return rooted;
}

// --- Starting, the worker and its progress ---

host::CreateFolders& CreateScene::folders() {
  if (svc_->host) return svc_->host->Creates();
  if (!own_folders_) own_folders_ = std::make_shared<host::CreateFolders>();
  return *own_folders_;
}

Cmd CreateScene::startInstall() {
  const api::Game g = Chosen();
  const std::string slug = g.slug;
  auto refuse = [this](std::string text) {
    setStatus(std::move(text), true);
    return Cmd();
  };
  if (g.id.Int() <= 0) return refuse(svc_->Text("Select a valid game."));
  std::string display(base::TrimSpace(name_));
  if (display.empty()) display = g.name;

  const bool bot = slug == "discordbot";
  std::string folder;
  int port = 0;
  const std::string occupied = svc_->Text("Installation path already exists and is not empty.");
  if (bot) {
    if (base::TrimSpace(bot_token_).empty()) {
      return refuse(svc_->Text("Bot token is required. Create one at ") +
                    std::string(kDiscordDevelopers) + ".");
    }
    folder = host::BotDefaultPath(display);
  } else {
    const std::string p(base::TrimSpace(port_));
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
      return refuse(svc_->Text("Port must be between 1 and 65535."));
    }
    auto resolved =
        install::ResolveCreatePath(slug, std::string(base::TrimSpace(path_)), !path_custom_);
    if (!resolved) {
      return refuse(svc_->Format("Couldn't resolve the installation folder: {value1}",
                                 {{"value1", resolved.error()}}));
    }
    folder = *resolved;
    if (folder.empty()) return refuse(svc_->Text("Installation path is required."));
    path_ = folder;
    if (isDriveRoot(folder)) return refuse(svc_->Text("Choose a sub-folder, not a drive root."));
    if (install::IsSteamGame(slug) && !install::SteamPathWillWork(folder)) {
      return refuse(svc_->Text(
          "SteamCMD cannot install into this folder: the path is not plain ASCII. Use a folder "
          "such as C:\\Kestrova."));
    }
    if (install::RequiresPlainASCIIPath(slug) && !plainASCII(folder)) {
      return refuse(
          "FiveM/RedM (txAdmin) cannot run in this folder because its path is not plain "
          "ASCII:\n  " +
          folder +
          "\nAccents and other non-English characters in the account name are not supported. "
          "Use a folder such as C:\\Kestrova Servers; Kestrova suggests one automatically.");
    }
    if (install::PathOccupied(folder) || folders().Held(folder)) return refuse(occupied);
  }
  if (g.platform_windows.Int() == 0 &&
      (g.platform_linux.Int() != 0 || g.platform_macos.Int() != 0)) {
    return refuse(svc_->Format("{value1} is not available on {value2}.",
                               {{"value1", g.name}, {"value2", "Windows"}}));
  }
  // The exclusive create makes the folder ours: no other create of this process or another
  // one installs into it while this one runs.
  auto hold = folders().Reserve(folder, true);
  if (!hold) return refuse(occupied);

  const bool tx_admin = tx_admin_ && local::IsFXServerGame(slug);
  std::optional<install::ModpackItem> pack;
  if (slug == "minecraft") pack = modpack_;

  installing_ = true;
  progress_ = 0;
  progress_c_ = std::make_shared<ProgressQueue>();
  const int gen = ++install_gen_;
  setStatus("", false);

  install::Options o;
  o.name = display;
  o.game = g;
  o.path = folder;
  o.port = port;
  o.minecraft_loader = loader_;
  o.minecraft_version = version_;
  o.modpack = pack;
  o.web_framework = framework_;
  o.cfx_key = cfx_key_;
  o.bot_token = std::string(base::TrimSpace(bot_token_));
  o.fivem_enhanced = fx_edition_ == "enhanced" && base::EqualFold(slug, "fivem");

  host::NewServer rec{.name = display,
                      .game_id = g.id.Int(),
                      .slug = base::ToLower(slug),
                      .folder = folder,
                      .port = port,
                      .modpack = pack,
                      .tx_admin = tx_admin};
  auto held = std::make_shared<std::optional<host::CreateFolders::Hold>>(std::move(hold));
  Cmd worker([svc = svc_, in = installer(), q = progress_c_, o = std::move(o), rec = std::move(rec),
              held, bot]() mutable {
    auto finish = [&](std::optional<Error> err) {
      q->Close();
      held->reset();
      return Msg(CreateDoneMsg{std::move(err)});
    };
    const Context& ctx = svc->ctx;
    if (bot) {
      auto st = svc->client->DiscordStatus(ctx);
      if (!st || !st->OK() || !st->connected) {
        return finish(
            Error(svc->Text("Connect your Discord account first. Settings → connect discord.")));
      }
    }
    // Never waits: when the screen is behind, the entry is dropped.
    install::Progress sink = [q](double fraction, const std::string& text) {
      (void)q->TryPush({.percent = fraction, .text = text});
    };
    auto installed = in->Install(ctx, sink, std::move(o));
    if (!installed) return finish(installed.error());
    (void)q->Push(ctx, {.percent = 0.98, .text = svc->Text("Registering server in Kestrova...")});
    rec.installed = std::move(*installed);
    auto registered = host::RegisterNewServer(ctx, *svc->client, svc->host, rec);
    if (!registered) {
      return finish(Error("server installed but register failed: " + registered.error().What()));
    }
    return finish(std::nullopt);
  });
  return Batch({waitProgress(progress_c_, gen), std::move(worker)});
}

Cmd CreateScene::onProgress(const CreateProgressMsg& m) {
  // An entry read after its install ended (or from an earlier install) would overwrite the
  // outcome shown in the status line.
  if (!installing_ || m.install != install_gen_) return {};
  // The bar never goes back, also when an installer starts a later phase from 0.
  progress_ = std::max(progress_, std::clamp(m.percent, 0.0, 1.0));
  setStatus(m.text, false);
  return waitProgress(progress_c_, install_gen_);
}

Cmd CreateScene::onDone(const CreateDoneMsg& m) {
  installing_ = false;
  if (!m.err) return switchScene(newServersScene(svc_, styles_));
  setStatus(m.err->What(), true);
  return {};
}

}  // namespace kv::tui
