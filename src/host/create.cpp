#include "host/create.h"

#include <filesystem>
#include <utility>

#include "host/host.h"
#include "local/fx.h"
#include "local/server_settings.h"
#include "platform/file_modes.h"
#include "platform/paths.h"

namespace kv::host {

namespace fs = std::filesystem;

CreateFolders::Hold::Hold(Hold&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), path_(std::move(o.path_)), created_(o.created_) {}

CreateFolders::Hold& CreateFolders::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    if (owner_) owner_->release(path_);
    owner_ = std::exchange(o.owner_, nullptr);
    path_ = std::move(o.path_);
    created_ = o.created_;
  }
  return *this;
}

CreateFolders::Hold::~Hold() {
  if (owner_) owner_->release(path_);
}

void CreateFolders::release(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.erase(path);
}

bool CreateFolders::Held(const std::string& folder) const {
  std::lock_guard lock(mu_);
  return held_.contains(folder);
}

std::optional<CreateFolders::Hold> CreateFolders::Reserve(const std::string& folder, bool exact) {
  std::lock_guard lock(mu_);
  std::string candidate = folder;
  for (int tries = 0; tries < 100; ++tries) {
    if (held_.contains(candidate) || install::PathOccupied(candidate)) {
      if (exact) return std::nullopt;
      // A held folder exists on disk, so the next free name is never one of them.
      candidate = install::UniqueDirPath(folder);
      if (candidate == folder) continue;  // emptied meanwhile: look again
    }
    std::error_code ec;
    bool existed = fs::exists(platform::PathFromUTF8(candidate), ec);
    // The exclusive create: of two creates (also of two processes) only one makes the folder.
    bool created = fs::create_directory(platform::PathFromUTF8(candidate), ec);
    if (ec) {
      // The install reports why it cannot write; the name is still held meanwhile.
      held_.insert(candidate);
      return Hold(this, candidate, false);
    }
    if (!existed && !created) continue;  // another program took it just now
    (void)platform::SetMode(candidate, platform::kSharedDirMode);
    held_.insert(candidate);
    return Hold(this, candidate, created);
  }
  return std::nullopt;
}

Result<Registered> RegisterNewServer(const Context& ctx, api::Client& client, Host* catalogue,
                                     const NewServer& s) {
  api::ServerCreate rec{.name = s.name,
                        .game_id = s.game_id,
                        .path = s.folder,
                        .port = s.port,
                        .device_id = client.DeviceID(),
                        .game_version = s.installed.game_version,
                        .server_type = s.installed.server_type};
  auto created = client.CreateServer(ctx, rec);
  if (!created) return Fail(created.error());
  if (!created->OK()) return Fail(created->ErrText());
  Registered out;
  if (created->server) {
    api::Server srv = *created->server;
    if (srv.path.empty()) srv.path = s.folder;
    if (srv.game_slug.empty()) srv.game_slug = s.slug;
    out.id = srv.id.Int();
    if (catalogue) catalogue->StoreServer(srv);
  }
  if (out.id <= 0) return out;
  if (!s.existing_folder) {
    // What deletion looks for before it removes a folder outside the servers' base folder.
    if (auto st = local::RecordServerFolder(s.folder, out.id); !st) {
      out.warning = "Couldn't mark the server folder as this server's: " + st.error().What();
    }
  }
  if (s.modpack && s.installed.modpack) {
    const auto& pack = *s.modpack;
    const auto& got = *s.installed.modpack;
    // The pack stays installed when its record cannot be written; the add-ons screen lists it
    // from the folder.
    (void)client.RegisterInstalledPlugin(ctx, api::InstalledPluginCreate{
                                                  .server_id = out.id,
                                                  .source = pack.source,
                                                  .external_id = pack.external_id,
                                                  .slug = pack.slug,
                                                  .name = pack.name,
                                                  .version = got.version,
                                                  .file_path = got.file_path,
                                                  .plugin_type = got.plugin_type,
                                                  .icon_url = pack.icon_url,
                                              });
  }
  if (s.tx_admin && local::IsFXServerGame(s.slug)) {
    // The runtime reads this preference to start the server under txAdmin; when it cannot be
    // written the caller must be told, or the server silently starts without it.
    if (auto st = local::SetTxAdminEnabled(*client.Store(), out.id, true); !st) {
      out.warning = "Couldn't save the txAdmin setting: " + st.error().What();
    }
  }
  return out;
}

}  // namespace kv::host
