#include "tui/server/backup_create.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "api/client.h"
#include "api/cloud.h"
#include "base/crypto.h"
#include "local/backup.h"
#include "platform/cachedir.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "tui/localization_ui.h"
#include "tui/server/scene.h"

namespace kv::tui {

namespace fs = std::filesystem;

namespace {

constexpr auto kConfirmStep = std::chrono::milliseconds(1500);
constexpr int kConfirmAttempts = 4;

ServerMutationMsg failed(std::int64_t id, Error err) {
  return ServerMutationMsg{
      .server_id = id, .kind = "backups", .label = uiKey("Backup"), .err = err};
}
ServerMutationMsg refused(std::int64_t id, api::BaseResp reply) {
  return ServerMutationMsg{
      .server_id = id, .kind = "backups", .label = uiKey("Backup"), .resp = reply};
}
ServerMutationMsg saved(std::int64_t id, std::string label) {
  api::BaseResp ok;
  ok.success = true;
  return ServerMutationMsg{
      .server_id = id, .kind = "backups", .label = std::move(label), .resp = ok};
}

// The staging folder, removed with everything in it when the upload ends in any way.
class Staging {
 public:
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(platform::PathFromUTF8(File()), ec);
    fs::remove_all(platform::PathFromUTF8(path_), ec);
  }
  Status Create(const Services& svc, const std::string& temp_dir) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string candidate =
          (platform::PathFromUTF8(temp_dir) / ("kvbackup-" + base::HexLower(base::RandomBytes(6))))
              .string();
      std::error_code ec;
      if (fs::create_directory(platform::PathFromUTF8(candidate), ec)) {
        path_ = candidate;
        (void)platform::MakePrivate(path_);
        return Ok();
      }
      if (ec) {
        return Fail(Error(svc.Format("cannot create a staging folder in {folder}: {reason}",
                                     {{"folder", temp_dir}, {"reason", ec.message()}})));
      }
    }
    return Fail(
        Error(svc.Format("cannot create a staging folder in {folder}", {{"folder", temp_dir}})));
  }
  std::string File() const { return (platform::PathFromUTF8(path_) / "backup.zip").string(); }

 private:
  std::string path_;
};

// Zips the whole server folder into `zip`: a file that could not be read fails the backup
// (and removes the archive), since an archive without it is not the server.
Status zipServerFolder(const Services& svc, const std::string& folder, const std::string& zip) {
  std::vector<std::string> unreadable;
  if (auto st = local::CreateZip(folder, zip, &unreadable); !st) return st;
  if (unreadable.empty()) return Ok();
  std::error_code ec;
  fs::remove(platform::PathFromUTF8(zip), ec);
  return Fail(Error(svc.Format("{count} file(s) could not be read, among them {file}",
                               {{"count", std::to_string(unreadable.size())},
                                {"file", unreadable.front()}})));
}

}  // namespace

ServerMutationMsg runLocalBackup(const Services& svc, std::int64_t server_id,
                                 const std::string& folder, const std::string& name) {
  auto dir = local::BackupDir(server_id);
  if (!dir) return failed(server_id, dir.error());
  if (auto st = zipServerFolder(svc, folder, (platform::PathFromUTF8(*dir) / name).string()); !st) {
    return failed(server_id, st.error());
  }
  return saved(server_id, uiKey("Local backup"));
}

ServerMutationMsg runCloudBackup(const Services& svc, std::int64_t server_id,
                                 const std::string& folder, const std::string& name,
                                 const std::string& temp_dir, const BackupSleep& sleep) {
  Staging staging;
  if (auto st = staging.Create(svc, temp_dir.empty() ? platform::TempDir() : temp_dir); !st) {
    return failed(server_id, st.error());
  }
  const std::string zip = staging.File();
  if (auto st = zipServerFolder(svc, folder, zip); !st) return failed(server_id, st.error());
  std::error_code ec;
  const auto size = fs::file_size(platform::PathFromUTF8(zip), ec);
  if (ec) {
    return failed(server_id, Error(svc.Format("cannot read the size of {file}: {reason}",
                                              {{"file", zip}, {"reason", ec.message()}})));
  }

  auto begun =
      svc.client->BeginBackupUpload(svc.ctx, static_cast<std::int64_t>(size), server_id, name);
  if (!begun) return failed(server_id, begun.error());
  if (!begun->OK()) return refused(server_id, *begun);
  // A slot without an address would upload nothing: that is no saved backup.
  if (begun->upload_url.empty()) {
    return failed(server_id, Error(svc.Text("upload could not be started")));
  }
  if (auto st =
          api::UploadToPresignedURL(svc.ctx, begun->upload_url, begun->method, begun->headers, zip);
      !st) {
    return failed(server_id, st.error());
  }
  std::optional<api::BackupCompleteResp> last;
  for (int attempt = 1; attempt <= kConfirmAttempts; ++attempt) {
    auto done = svc.client->CompleteBackupUpload(svc.ctx, begun->file_id.Int());
    if (!done) return failed(server_id, done.error());
    last = std::move(*done);
    if (last->OK() || last->status_code != 409) break;
    // The storage has not seen the whole file yet: wait longer every time.
    const bool slept = sleep ? sleep(svc.ctx, kConfirmStep * attempt)
                             : SleepFor(svc.ctx, kConfirmStep * attempt).has_value();
    if (!slept) {
      const Status ended = svc.ctx.Err();
      return failed(server_id,
                    ended ? Error(svc.Text("upload could not be finalized")) : ended.error());
    }
  }
  if (!last) return failed(server_id, Error(svc.Text("upload could not be finalized")));
  if (!last->OK()) return refused(server_id, *last);
  return saved(server_id, uiKey("Cloud backup"));
}

Cmd ServerScene::createBackup(const std::string& dest) {
  return Cmd([id = m_.server.id.Int(), folder = m_.server.path, dest] {
    std::error_code ec;
    // A link to a folder goes on: the archive refuses it with its own reason.
    const bool found =
        !folder.empty() && fs::is_directory(fs::status(platform::PathFromUTF8(folder), ec));
    return Msg(BackupFolderMsg{.server_id = id, .dest = dest, .folder = folder, .found = found});
  });
}

Cmd ServerScene::onBackupFolder(const BackupFolderMsg& m) {
  if (m.server_id != m_.server.id.Int() || m_.stopped) return {};
  if (!m.found) {
    setStatus(svc_->Text("Server folder not found on this device. Nothing to back up."), true);
    return {};
  }
  const std::string folder = m.folder;
  const std::string name = local::BackupFileName(m_.server.name);
  // The mark is one operation's: an update or restore begun meanwhile keeps its own.
  if (!m_.busy.empty()) return {};
  m_.busy = "backup";
  m_.busy_label = svc_->Text("creating backup");
  const std::int64_t id = m_.server.id.Int();
  if (m.dest == "cloud") {
    return Cmd::Wait([svc = svc_, id, folder, name, rt = forms_] {
      return Msg(runCloudBackup(*svc, id, folder, name, "", rt->sleep));
    });
  }
  return Cmd::Wait(
      [svc = svc_, id, folder, name] { return Msg(runLocalBackup(*svc, id, folder, name)); });
}

}  // namespace kv::tui
