// The wizard's second half: the checks before an install, the worker that installs and
// registers the server, and the progress that travels from the installer to the screen.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "bot/installer.h"
#include "games/catalogue.h"
#include "host/create.h"
#include "host/create_order.h"
#include "host/host.h"
#include "install/steam.h"
#include "local/fx.h"
#include "tui/create.h"
#include "tui/servers.h"

namespace kv::tui {

namespace {

constexpr std::string_view kDiscordDevelopers = "https://discord.com/developers";

bool isSep(char c) { return c == '\\' || c == '/'; }

// The wizard's sentence for a folder the create cannot take.
std::string folderRefusalText(const Services& svc, const host::FolderCheck& c) {
  switch (c.refusal) {
    case host::FolderRefusal::kUnresolved:
      return svc.Format("Couldn't resolve the installation folder: {value1}", {{"value1", c.why}});
    case host::FolderRefusal::kNoFolder:
      return svc.Text("Installation path is required.");
    case host::FolderRefusal::kDriveRoot:
      return svc.Text("Choose a sub-folder, not a drive root.");
    case host::FolderRefusal::kSteamPath:
      return svc.Text(
          "SteamCMD cannot install into this folder: the path is not plain ASCII. Use a folder "
          "such as C:\\Kestrova.");
    case host::FolderRefusal::kPlainASCIIPath:
      return svc.Format(
          "FiveM/RedM (txAdmin) cannot run in this folder because its path is not plain "
          "ASCII:\n  {value1}\nAccents and other non-English characters in the account name "
          "are not supported. Use a folder such as C:\\Kestrova Servers; Kestrova suggests "
          "one automatically.",
          {{"value1", c.folder}});
    case host::FolderRefusal::kNoServerHere:
      return c.why;
    case host::FolderRefusal::kNoParent:
    case host::FolderRefusal::kOccupied:
    case host::FolderRefusal::kNone:
      break;
  }
  return svc.Text("Installation path already exists and is not empty.");
}

// One entry of the queue as a message; nothing once the queue is closed.
Cmd waitProgress(std::shared_ptr<ProgressQueue> q, int install) {
  // Waits for as long as the install runs between two entries.
  return Cmd::Wait([q = std::move(q), install] {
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
  return svc_->host->Creates();
}

Cmd CreateScene::startInstall() {
  const api::Game g = Chosen();
  auto refuse = [this](std::string text) {
    setStatus(std::move(text), true);
    return Cmd();
  };
  if (g.id.Int() <= 0) return refuse(svc_->Text("Select a valid game."));
  std::string display(base::TrimSpace(name_));
  if (display.empty()) display = g.name;

  const bool bot = games::IsDiscordBot(g.slug);
  int port = 0;
  if (bot) {
    if (base::TrimSpace(bot_token_).empty()) {
      return refuse(svc_->Text("Bot token is required. Create one at ") +
                    std::string(kDiscordDevelopers) + ".");
    }
  } else {
    const std::string p(base::TrimSpace(port_));
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
      return refuse(svc_->Text("Port must be between 1 and 65535."));
    }
  }
  // The folder checks read the disk: off the loop, and no key reaches the form meanwhile.
  checking_ = true;
  pending_game_ = g;
  pending_display_ = display;
  pending_port_ = port;
  host::CreateFolders* folders_p = &folders();
  return Cmd::Wait([svc = svc_, folders_p, g, display, bot,
                    path = std::string(base::TrimSpace(path_)), automatic = !path_custom_] {
    CreateCheckedMsg m;
    auto refused = [&m](std::string text) {
      m.refused = std::move(text);
      return Msg(std::move(m));
    };
    const std::string slug = g.slug;
    const std::string occupied = svc->Text("Installation path already exists and is not empty.");
    if (bot) {
      m.folder = bot::BotDefaultPath(display);
    } else {
      auto checked = host::CheckCreateFolder(slug, path, automatic, &isDriveRoot);
      m.folder = checked.folder;
      if (!checked.OK()) return refused(folderRefusalText(*svc, checked));
      if (host::FolderTaken(*folders_p, m.folder)) return refused(occupied);
    }
    if (!host::GameRunsHere(g)) {
      return refused(svc->Format("{value1} is not available on {value2}.",
                                 {{"value1", g.name}, {"value2", "Windows"}}));
    }
    // The exclusive create makes the folder ours: no other create of this process or another
    // one installs into it while this one runs.
    auto site = std::make_shared<host::CreateSite>();
    if (host::PrepareCreateSite(*folders_p, m.folder, true, host::Parents::kAnyMissing, true,
                                *site) != host::FolderRefusal::kNone) {
      return refused(occupied);
    }
    m.site = std::move(site);
    return Msg(std::move(m));
  });
}

Cmd CreateScene::onChecked(const CreateCheckedMsg& m) {
  if (!checking_ || !pending_game_) return {};
  checking_ = false;
  const api::Game g = *pending_game_;
  pending_game_.reset();
  const bool bot = games::IsDiscordBot(g.slug);
  if (!bot && !m.folder.empty()) path_ = m.folder;  // the form shows the resolved folder
  if (m.refused || !m.site || !m.site->Holds()) {
    setStatus(m.refused.value_or(svc_->Text("Installation path already exists and is not empty.")),
              true);
    return {};
  }
  const std::string slug = g.slug;
  const std::string& folder = m.folder;
  const std::string& display = pending_display_;
  const int port = pending_port_;

  const bool tx_admin = tx_admin_ && local::IsFXServerGame(slug);
  std::optional<install::ModpackItem> pack;
  if (games::IsMinecraftJava(slug)) pack = modpack_;

  installing_ = true;
  progress_ = 0;
  progress_c_ = std::make_shared<ProgressQueue>();
  const int gen = ++install_gen_;
  setStatus("", false);

  host::CreateOrder order{.tx_admin = tx_admin};
  install::Options& o = order.install;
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
  o.fivem_enhanced = fx_edition_ == "enhanced" && games::HasFxEdition(slug);

  // The install runs until it ends or the scene goes (the program ends, or a required update
  // replaces the wizard): then it is cancelled.
  Cmd worker = Cmd::Wait([svc = svc_, ctx = ctx_, in = installer(), q = progress_c_,
                          order = std::move(order), site = m.site, bot]() mutable {
    // The folder is let go before the screen hears of the end, so a new try may take it.
    auto finish = [&](std::optional<Error> err, std::string warning = "") {
      q->Close();
      site->Release();
      return Msg(CreateDoneMsg{std::move(err), std::move(warning)});
    };
    if (bot && !host::DiscordLinked(ctx, *svc->client)) {
      site->DropEmpty();
      return finish(
          Error(svc->Text("Connect your Discord account first. Settings → connect discord.")));
    }
    host::CreateProgress progress{
        // Never waits: when the screen is behind, the entry is dropped.
        .install =
            [q](double fraction, const std::string& text) {
              (void)q->TryPush({.percent = fraction, .text = text});
            },
        .step =
            [q, ctx](double fraction, const std::string& text) {
              (void)q->Push(ctx, {.percent = fraction, .text = text});
            },
    };
    // The account entry is made whatever happened to the screen: the files are in place.
    auto done =
        host::RunCreate(ctx, svc->ctx, *in, *svc->client, svc->host.get(), std::move(order), *site,
                        progress, {.registering = svc->Text("Registering server in Kestrova...")});
    if (done.error && done.installed) {
      return finish(Error(svc->Format("server installed but register failed: {value1}",
                                      {{"value1", *done.error}})));
    }
    return finish(std::move(done.error), std::move(done.server.warning));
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
  if (!m.err) {
    auto list = newServersScene(svc_, styles_);
    // The list shows it: the server is there, but without what the step would have given it.
    if (!m.warning.empty()) list->SetFlash(m.warning, true);
    return switchScene(std::move(list));
  }
  setStatus(m.err->What(), true);
  return {};
}

}  // namespace kv::tui
