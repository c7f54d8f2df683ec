// What happens to the selected row of a section: space toggles a schedule or webhook, d deletes
// (a backup only after a second d), Enter opens a folder or file, installs a catalogue result or
// restores a backup. Every change of the account or the disk runs in the background and comes
// back as one message.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "api/cloud.h"
#include "base/strings.h"
#include "catalogue/record.h"
#include "local/backup.h"
#include "local/manager.h"
#include "local/process.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "tui/localization_ui.h"
#include "tui/server/console_scene.h"
#include "tui/server/scene.h"

namespace kv::tui {

namespace {

// The row an action takes: the selection held within the list, -1 for an empty list.
int actionRow(int index, size_t n) {
  if (n == 0) return -1;
  return std::clamp(index, 0, static_cast<int>(n) - 1);
}

// An account call's outcome as a mutation message.
template <class R>
Msg actionMutation(std::int64_t id, std::string kind, std::string label, Result<R> r) {
  ServerMutationMsg m{.server_id = id, .kind = std::move(kind), .label = std::move(label)};
  if (!r) {
    m.err = r.error();
  } else {
    m.resp = api::BaseResp(*r);
  }
  return Msg(std::move(m));
}

constexpr std::string_view kNoDownloadURL = uiKey("no download URL returned");

// An unsuccessful reply as an error.
Error actionReplyError(const api::BaseResp& r) { return Error(r.ErrText()); }

}  // namespace

Status restoreLocalBackup(local::Process* process, const std::string& zip,
                          const std::string& folder) {
  // The files of a running server are never replaced under it, and a start waits meanwhile.
  if (process == nullptr) return local::ExtractZip(zip, folder);
  bool ran = false;
  Status st = process->WithStopped([&] {
    ran = true;
    return local::ExtractZip(zip, folder);
  });
  // The lifecycle check speaks of updates; a refused restore says what it is.
  if (!st && !ran && process->IsRunning()) return Fail(std::string(kRestoreRunning));
  return st;
}

Status restoreCloudBackup(const Context& ctx, api::Client& client, std::int64_t backup_id,
                          local::Process* process, const std::string& folder,
                          const std::string& temp_dir) {
  auto reply = client.RestoreBackup(ctx, backup_id);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->OK()) return Fail(actionReplyError(*reply));
  const std::string url(base::TrimSpace(reply->download_url));
  if (url.empty()) return Fail(std::string(kNoDownloadURL));
  auto dir = platform::ConfinedDir::Open(temp_dir);
  if (!dir) return std::unexpected(dir.error());
  auto made = dir->CreateTemp("", "kvrestore-", platform::kPrivateFileMode);
  if (!made) return std::unexpected(made.error());
  (void)made->first.Close();
  const std::string zip = dir->Join(made->second);
  // The download never outlives the restore, whatever its outcome.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      std::filesystem::remove(path + ".tmp", ec);
    }
  } remove{zip};
  if (auto st = api::DownloadURLToFile(ctx, url, zip); !st) return st;
  return restoreLocalBackup(process, zip, folder);
}

Cmd ServerScene::toggleSelected() {
  const std::int64_t id = m_.server.id.Int();
  if (m_.section == kSectionSchedules) {
    const int i = actionRow(m_.item_index, m_.schedules.size());
    if (i < 0) return {};
    const auto& s = m_.schedules[static_cast<size_t>(i)];
    const int next = s.enabled.Int() != 1 ? 1 : 0;
    return Cmd([svc = svc_, id, sid = s.id.Int(), next] {
      return actionMutation(id, "schedule", uiKey("Schedule"),
                            svc->client->UpdateSchedule(svc->ctx, sid, {{"enabled", next}}));
    });
  }
  if (m_.section == kSectionWebhooks) {
    const int i = actionRow(m_.item_index, m_.webhooks.size());
    if (i < 0) return {};
    const auto& h = m_.webhooks[static_cast<size_t>(i)];
    const int next = h.enabled.Int() != 1 ? 1 : 0;
    return Cmd([svc = svc_, id, hid = h.id.Int(), next] {
      return actionMutation(id, "webhook", uiKey("Webhook"),
                            svc->client->UpdateWebhook(svc->ctx, hid, {{"enabled", next}}));
    });
  }
  return {};
}

Cmd ServerScene::deleteSelected() {
  const std::int64_t id = m_.server.id.Int();
  switch (m_.section) {
    case kSectionPlugins: {
      if (m_.plugin_browsing || !m_.busy.empty()) return {};
      const int i = actionRow(m_.item_index, m_.plugins.size());
      if (i < 0) return {};
      m_.busy = uiKey("uninstalling plugin");
      return Cmd::Wait([svc = svc_, ext = ext_, server = m_.server,
                        plugin = m_.plugins[static_cast<size_t>(i)]] {
        ServerPluginDeleteMsg m{.server_id = server.id.Int()};
        // The files go first; when the account then refuses, the record stays.
        if (auto st = ext->UninstallPlugin(server, plugin); !st) {
          m.err = st.error();
        } else if (auto r = svc->client->UninstallPlugin(svc->ctx, plugin.id.Int()); !r) {
          m.err = r.error();
        } else if (!r->OK()) {
          m.err = actionReplyError(*r);
        }
        return Msg(std::move(m));
      });
    }
    case kSectionSchedules: {
      const int i = actionRow(m_.item_index, m_.schedules.size());
      if (i < 0) return {};
      return Cmd([svc = svc_, id, sid = m_.schedules[static_cast<size_t>(i)].id.Int()] {
        return actionMutation(id, "schedule", uiKey("Delete schedule"),
                              svc->client->DeleteSchedule(svc->ctx, sid));
      });
    }
    case kSectionUsers: {
      const int i = actionRow(m_.item_index, m_.shares.size());
      if (i < 0) return {};
      return Cmd([svc = svc_, id, sid = m_.shares[static_cast<size_t>(i)].share_id.Int()] {
        return actionMutation(id, "invite", uiKey("Remove user"),
                              svc->client->UnshareServer(svc->ctx, sid));
      });
    }
    case kSectionWebhooks: {
      const int i = actionRow(m_.item_index, m_.webhooks.size());
      if (i < 0) return {};
      return Cmd([svc = svc_, id, hid = m_.webhooks[static_cast<size_t>(i)].id.Int()] {
        return actionMutation(id, "webhook", uiKey("Delete webhook"),
                              svc->client->DeleteWebhook(svc->ctx, hid));
      });
    }
    case kSectionBackups:
      return deleteBackup();
    default:
      return {};
  }
}

Cmd ServerScene::deleteBackup() {
  const int cloud = static_cast<int>(m_.cloud_backups.size());
  const int local = static_cast<int>(m_.local_backups.size());
  const int i = m_.item_index;
  if (i < 0 || i >= cloud + local) return {};
  std::string name;
  std::string which;
  if (i < cloud) {
    const auto& b = m_.cloud_backups[static_cast<size_t>(i)];
    name = b.file_name.empty() ? std::string("backup.zip") : b.file_name;
    which = "cloud:" + b.id.String();
  } else {
    const auto& b = m_.local_backups[static_cast<size_t>(i - cloud)];
    name = b.name;
    which = "local:" + b.path;
  }
  // A backup is the one copy that may be left: the first d only asks, and the second deletes
  // the backup that was named, not whatever a reloaded list put in its row.
  if (m_.confirm_delete != which) {
    setStatus(svc_->Format("Press d again to delete {value1}.", {{"value1", name}}), true);
    m_.confirm_delete = which;
    return {};
  }
  m_.confirm_delete.clear();
  const std::int64_t id = m_.server.id.Int();
  if (i < cloud) {
    return Cmd([svc = svc_, id, bid = m_.cloud_backups[static_cast<size_t>(i)].id.Int()] {
      return actionMutation(id, "backups", uiKey("Delete backup"),
                            svc->client->DeleteBackup(svc->ctx, bid));
    });
  }
  return Cmd([id, path = m_.local_backups[static_cast<size_t>(i - cloud)].path] {
    ServerMutationMsg m{.server_id = id, .kind = "backups", .label = uiKey("Delete backup")};
    api::BaseResp ok;
    ok.success = true;
    m.resp = ok;
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && !ec)
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) m.err = Error("remove " + path + ": " + ec.message());
    return Msg(std::move(m));
  });
}

Cmd ServerScene::activateItem() {
  switch (m_.section) {
    case kSectionConsole:
      return leave(newConsoleScene(svc_, styles_, m_.width, m_.height, m_.server, m_.user));
    case kSectionFiles: {
      const int i = actionRow(m_.item_index, m_.file_entries.size());
      if (i < 0) return {};
      const FileEntry& e = m_.file_entries[static_cast<size_t>(i)];
      if (e.dir) return loadFiles(e.path);
      if (!ext_->EditorAvailable()) {
        setStatus(svc_->Text("The file editor is not available in this build yet."), true);
        return {};
      }
      // The check reads the file: off the loop.
      return Cmd(
          [svc = svc_, ext = ext_, id = m_.server.id.Int(), root = m_.file_root, path = e.path] {
            return Msg(ServerEditFileMsg{
                .server_id = id, .path = path, .refusal = ext->EditRefusal(*svc, root, path)});
          });
    }
    case kSectionPlugins: {
      if (!m_.plugin_browsing || !m_.busy.empty()) return {};
      const int i = actionRow(m_.item_index, m_.plugin_results.size());
      if (i < 0) return {};
      m_.busy = uiKey("installing plugin");
      return Cmd::Wait([svc = svc_, ext = ext_, server = m_.server,
                        item = m_.plugin_results[static_cast<size_t>(i)]] {
        ServerPluginInstallMsg m{.server_id = server.id.Int()};
        if (auto st = installCatalogueItem(svc->ctx, *svc->client, *ext, server, item); !st) {
          m.err = st.error();
        }
        return Msg(std::move(m));
      });
    }
    case kSectionBackups:
      return restoreSelectedBackup();
    default:
      return {};
  }
}

Status installCatalogueItem(const Context& ctx, api::Client& client, ServerExtensions& ext,
                            const api::Server& server, const CatalogueHit& item) {
  auto done = catalogue::InstallAndRecord(
      ctx, &client, server,
      {.source = item.source,
       .external_id = item.external_id,
       .slug = item.slug,
       .name = item.name,
       .version = item.version,
       .icon_url = item.icon_url},
      [&](const Context& c) -> Result<catalogue::InstallResult> {
        auto r = ext.InstallCatalogue(c, server, item);
        if (!r) return Fail(r.error());
        return catalogue::InstallResult{
            .file_path = r->file_path, .plugin_type = r->plugin_type, .version = r->version};
      },
      [&](const api::InstalledPluginInfo& old) { (void)ext.UninstallPlugin(server, old); });
  if (!done) return std::unexpected(done.error());
  if (done->record_id != 0 || done->replaced) return Ok();
  // Unregistered files would be a plugin the account never lists: they go again.
  api::InstalledPluginInfo undo;
  undo.file_path = done->installed.file_path;
  undo.plugin_type = done->installed.plugin_type;
  (void)ext.UninstallPlugin(server, undo);
  return Fail(done->record_error.empty() ? "Installed but couldn't register."
                                         : done->record_error);
}

Cmd ServerScene::restoreSelectedBackup() {
  if (!m_.busy.empty()) return {};
  const int cloud = static_cast<int>(m_.cloud_backups.size());
  const int local = static_cast<int>(m_.local_backups.size());
  const int i = m_.item_index;
  if (i < 0 || i >= cloud + local) return {};
  // The restore replaces the server's files: never under a running server (checked again, under
  // the lifecycle lock, when the files are replaced).
  if (m_.running) {
    setStatus(svc_->Text(kRestoreRunning), true);
    return {};
  }
  m_.busy = "restoring";
  const std::int64_t id = m_.server.id.Int();
  auto process = [procs = svc_->procs, server = m_.server]() -> std::shared_ptr<local::Process> {
    return procs->GetOrCreate(server.id.Int(), server.path, server.game_slug,
                              static_cast<int>(server.port.Int()));
  };
  auto restored = [svc = svc_, id](Status st) {
    ServerMutationMsg m{.server_id = id, .kind = "backups", .label = uiKey("Restore")};
    api::BaseResp r;
    r.success = st.has_value();
    m.resp = r;
    if (!st) {
      // The refusals this screen words itself reach the user in their language.
      const std::string& why = st.error().What();
      m.err = why == kRestoreRunning || why == kNoDownloadURL ? Error(svc->Text(why)) : st.error();
    }
    return Msg(std::move(m));
  };
  if (i < cloud) {
    m_.busy_label = svc_->Text("restoring from cloud");
    return Cmd::Wait([svc = svc_, process, restored, folder = m_.server.path,
                      bid = m_.cloud_backups[static_cast<size_t>(i)].id.Int()] {
      std::error_code ec;
      const std::string temp = std::filesystem::temp_directory_path(ec).string();
      return restored(
          restoreCloudBackup(svc->ctx, *svc->client, bid, process().get(), folder, temp));
    });
  }
  m_.busy_label = svc_->Text("restoring");
  return Cmd::Wait([process, restored, folder = m_.server.path,
                    zip = m_.local_backups[static_cast<size_t>(i - cloud)].path] {
    return restored(restoreLocalBackup(process().get(), zip, folder));
  });
}

Cmd ServerScene::onEditFile(const ServerEditFileMsg& m) {
  if (m.server_id != m_.server.id.Int() || m_.stopped) return {};
  if (!m.refusal.empty()) {
    setStatus(m.refusal, true);
    return {};
  }
  auto editor = ext_->NewFileEditor(svc_, styles_, m_.width, m_.height, m_.server, m.path, m_.user);
  if (!editor) return {};
  return leave(std::move(editor));
}

}  // namespace kv::tui
