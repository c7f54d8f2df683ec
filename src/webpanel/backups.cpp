// A server's cloud backups from the browser. The account service keeps the files and hands out
// storage addresses; this PC zips the server folder for an upload and unzips a download into
// it. The upload takes the same steps as a scheduled cloud backup.
#include "webpanel/detail/backups.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <filesystem>

#include "archive/archive.h"
#include "automation/backup.h"
#include "base/strings.h"
#include "local/backup.h"
#include "net/http_client.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupNoPermission = "No backup permission.";
constexpr const char* kBackupPathUnavailable = "Server path unavailable.";
constexpr const char* kBackupNotFound = "Backup not found for this server.";
// The restore's download may take this long in all.
constexpr std::chrono::minutes kRestoreDownloadTimeout{10};

std::int64_t backupNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A new, empty file "<prefix><nanoseconds>.zip" in the system's temporary folder that only this
// user may read: a name someone else planted there is never written through.
class BackupTempArchive {
 public:
  BackupTempArchive() = default;
  BackupTempArchive(const BackupTempArchive&) = delete;
  BackupTempArchive& operator=(const BackupTempArchive&) = delete;
  ~BackupTempArchive() {
    std::error_code ec;
    for (const auto& p : made_) fs::remove(platform::PathFromUTF8(p), ec);
  }

  // `with_partial`: the file beside it that a download streams into first is taken as well.
  Status Create(std::string_view prefix, bool with_partial) {
    const std::string dir = platform::TempDir();
    auto root = platform::ConfinedDir::Open(dir);
    if (!root) return Fail(root.error());
    std::int64_t stamp = backupNowNanos();
    for (int attempt = 0; attempt < 16; ++attempt, ++stamp) {
      std::string name = fmt::format("{}{}.zip", prefix, stamp);
      auto file = root->Create(name, platform::kPrivateFileMode, /*exclusive=*/true);
      if (!file) continue;
      (void)file->Close();
      made_.push_back((platform::PathFromUTF8(dir) / name).string());
      if (with_partial) {
        auto partial = root->Create(name + ".tmp", platform::kPrivateFileMode, /*exclusive=*/true);
        if (!partial) return Fail(partial.error());
        (void)partial->Close();
        made_.push_back(made_.front() + ".tmp");
      }
      return Ok();
    }
    return Fail("cannot create a temporary file in " + dir);
  }
  // Removes the file so that a writer that only makes new files can take the name.
  void Vacate() {
    std::error_code ec;
    fs::remove(platform::PathFromUTF8(Path()), ec);
  }
  const std::string& Path() const { return made_.front(); }

 private:
  std::vector<std::string> made_;
};

// The number of file entries of a new zip archive of `source` at `path` (a name CreateZip takes
// only when nothing is there).
Result<std::size_t> createServerZip(const std::string& source, const std::string& path) {
  if (auto st = local::CreateZip(source, path); !st) return Fail(st.error());
  auto entries = archive::List(path, archive::Format::kZip,
                               {.max_total_bytes = 1ull << 40, .max_entries = 2'000'000});
  if (!entries) return Fail(entries.error());
  std::size_t files = 0;
  for (const auto& e : *entries) {
    if (e.type != archive::EntryType::kDir) ++files;
  }
  return files;
}

std::string backupFailureText(const std::string& answer, const std::optional<Error>& transport,
                              std::string_view fallback) {
  if (!answer.empty()) return answer;
  if (transport && !transport->What().empty()) return transport->What();
  return std::string(fallback);
}

}  // namespace

std::string cloudBackupName(std::string_view server_name, const std::tm& local) {
  std::string name;
  for (std::size_t i = 0; i < server_name.size(); ++i) {
    auto c = static_cast<unsigned char>(server_name[i]);
    if (std::isalnum(c) != 0 && c < 0x80) {
      name += static_cast<char>(c);
    } else if (c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      // One "_" per character: the continuation bytes of a UTF-8 sequence add none.
      name += '_';
    }
  }
  if (name.empty()) name = "server";
  return fmt::format("{}_{:%Y%m%d_%H%M%S}.zip", name, local);
}

base::OrderedJson backupJson(const api::BackupFileInfo& f) {
  return {{"id", f.id.Int()},
          {"name", f.file_name},
          {"size", f.size_bytes.Int()},
          {"type", f.backup_type},
          {"status", f.status},
          {"created", f.created_at.empty() ? f.uploaded_at : f.created_at}};
}

bool backupBelongsHere(const api::BackupFileInfo& f, std::int64_t server_id, bool owner) {
  std::string of(base::TrimSpace(f.server_id));
  if (of.empty()) return owner;
  return of == std::to_string(server_id);
}

Status downloadBackupTo(const Context& ctx, const std::string& url, const std::string& path,
                        std::chrono::milliseconds timeout) {
  net::HttpClient::DownloadOptions opts;
  opts.timeout = timeout;
  opts.follow_redirects = true;
  auto resp = net::HttpClient().Download(ctx, url, path, {}, opts);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(fmt::format("download failed: HTTP {}", resp->status));
  return Ok();
}

BackupRoutes::BackupRoutes(host::Host& host, std::chrono::milliseconds complete_retry_step)
    : host_(host), complete_retry_step_(complete_retry_step) {}

void BackupRoutes::Register(RouteTable& t) {
  const RouteGate gate = RouteGate::Server(&host::PanelPerms::backups, kBackupNoPermission);
  t.Add("GET /api/server/{id}/backups", gate,
        [this](auto& req, auto& w, auto& caller) { handleBackupsList(req, w, caller); });
  t.Add("GET /api/server/{id}/backups/quota", RouteGate::Server(),
        [this](auto& req, auto& w, auto& caller) { handleBackupsQuota(req, w, caller); });
  t.Add("POST /api/server/{id}/backups/create", gate,
        [this](auto& req, auto& w, auto& caller) { handleBackupCreate(req, w, caller); });
  t.Add("GET /api/server/{id}/backups/{fileId}/download", gate,
        [this](auto& req, auto& w, auto& caller) { handleBackupDownload(req, w, caller); });
  t.Add("POST /api/server/{id}/backups/{fileId}/restore", gate,
        [this](auto& req, auto& w, auto& caller) { handleBackupRestore(req, w, caller); });
  t.Add("POST /api/server/{id}/backups/{fileId}/delete", gate,
        [this](auto& req, auto& w, auto& caller) { handleBackupDelete(req, w, caller); });
  registerLocal(t, gate);
}

std::optional<std::int64_t> BackupRoutes::authorizeBackupFile(const host::Access& access,
                                                              net::Request& req,
                                                              net::ResponseWriter& w) {
  std::int64_t file_id = base::ParseInt(req.Param("fileId")).value_or(0);
  if (file_id <= 0) {
    writeError(w, 404, kBackupNotFound);
    return std::nullopt;
  }
  const auto& client = host_.Client();
  auto files = client ? client->GetBackupFiles(w.Ctx(), access.id)
                      : Result<api::BackupFilesResp>(Fail("signed out"));
  if (!files || !files->OK()) {
    writeError(w, 502, "Could not verify the backup for this server.");
    return std::nullopt;
  }
  for (const auto& f : files->files) {
    if (f.id.Int() == file_id && backupBelongsHere(f, access.id, access.perms.owner)) {
      return file_id;
    }
  }
  writeError(w, 404, kBackupNotFound);
  return std::nullopt;
}

std::optional<api::Server> BackupRoutes::serverWithPath(std::int64_t id, net::ResponseWriter& w) {
  auto server = host_.ServerByID(id);
  if (!server || base::TrimSpace(server->path).empty()) {
    writeError(w, 409, kBackupPathUnavailable);
    return std::nullopt;
  }
  return server;
}

void BackupRoutes::handleBackupsList(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  const auto& client = host_.Client();
  auto files = client ? client->GetBackupFiles(w.Ctx(), caller.id)
                      : Result<api::BackupFilesResp>(Fail("signed out"));
  if (!files || !files->OK()) return writeError(w, 502, "Could not load backups. Please retry.");
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& f : files->files) {
    // Only what the caller could restore or delete from this page is shown.
    if (backupBelongsHere(f, caller.id, caller.perms.owner)) list.push_back(backupJson(f));
  }
  writeJSON(w, 200, {{"backups", std::move(list)}});
}

void BackupRoutes::handleBackupsQuota(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  // Any access to the server reads this; only its owner learns the account's figures.
  if (!caller.perms.owner) return writeJSON(w, 200, {{"owner", false}});
  const auto& client = host_.Client();
  auto got = client ? client->GetBackupQuota(w.ServerCtx())
                    : Result<api::BackupQuotaResp>(Fail("signed out"));
  if (!got) return writeError(w, 500, "Quota unavailable.");
  base::OrderedJson out = {{"owner", true}};
  if (got->quota) {
    const auto& q = *got->quota;
    out["configured"] = q.configured;
    out["usedBytes"] = q.used_bytes.Int();
    out["quotaBytes"] = q.TotalBytes();
    out["usedPercent"] = q.Percent();
    out["quotaGb"] = q.quota_gb;
  }
  out["canUpload"] = got->access ? got->access->can_upload : false;
  writeJSON(w, 200, out);
}

void BackupRoutes::handleBackupCreate(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto server = serverWithPath(caller.id, w);
  if (!server) return;

  BackupTempArchive zip;
  if (auto st = zip.Create("kv_cloud_", false); !st) return writeError(w, 500, st.error().What());
  zip.Vacate();  // the archive writer takes the name only while nothing is there
  auto files = createServerZip(server->path, zip.Path());
  if (!files) return writeError(w, 500, browserErrorText(files.error().What(), server->path));
  if (*files == 0) return writeError(w, 400, "Nothing to back up.");
  std::error_code ec;
  auto size = fs::file_size(platform::PathFromUTF8(zip.Path()), ec);
  if (ec) return writeError(w, 500, "Cannot read the size of the new backup: " + ec.message());
  const std::string name = cloudBackupName(server->name, fmt::localtime(std::time(nullptr)));

  const auto& client = host_.Client();
  if (!client) return writeError(w, 502, "Couldn't start the upload.");
  // The upload outlives a browser that stops waiting; the panel's shutdown ends it.
  auto failed = automation::RunBackupUpload(
      w.ServerCtx(), *client, caller.id, zip.Path(), static_cast<std::int64_t>(size), name,
      {.complete_retry_step = complete_retry_step_, .retry_unanswered = true});
  if (!failed) {
    return writeJSON(w, 200, {{"ok", true}, {"size", static_cast<std::int64_t>(size)}});
  }
  switch (failed->step) {
    case automation::UploadFailure::Step::kBegin:
      return writeError(
          w, 502,
          backupFailureText(failed->answer_error, failed->transport, "Couldn't start the upload."));
    case automation::UploadFailure::Step::kSend:
      return writeError(w, 502,
                        backupFailureText("", failed->transport, "Couldn't send the upload."));
    case automation::UploadFailure::Step::kComplete:
      return writeError(w, 502,
                        backupFailureText(failed->answer_error, failed->transport,
                                          "Couldn't finalize the upload."));
  }
}

void BackupRoutes::handleBackupDownload(net::Request& req, net::ResponseWriter& w,
                                        const Caller& caller) {
  auto file_id = authorizeBackupFile(caller, req, w);
  if (!file_id) return;
  const auto& client = host_.Client();
  auto got = client ? client->GetBackupDownload(w.ServerCtx(), *file_id)
                    : Result<api::BackupDownloadResp>(Fail("signed out"));
  if (!got || !got->OK() || got->download_url.empty()) {
    return writeError(w, 404, "Download not available.");
  }
  writeJSON(w, 200, {{"url", got->download_url}});
}

void BackupRoutes::handleBackupRestore(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto server = serverWithPath(caller.id, w);
  if (!server) return;
  if (host_.IsRunning(caller.id)) {
    return writeError(w, 409, "Stop the server before restoring a backup.");
  }
  auto file_id = authorizeBackupFile(caller, req, w);
  if (!file_id) return;
  auto process = host_.EnsureSession(caller.id);
  if (!process) return writeError(w, 409, kBackupPathUnavailable);

  // The status of a failure inside; a refusal of the lifecycle lock keeps 409.
  int status = 409;
  Status st = process->WithStopped([&]() -> Status {
    const auto& client = host_.Client();
    auto got = client ? client->RestoreBackup(w.Ctx(), *file_id)
                      : Result<api::BackupDownloadResp>(Fail("signed out"));
    if (!got || !got->OK() || got->download_url.empty()) {
      status = 502;
      return Fail("couldn't fetch the backup");
    }
    status = 500;
    BackupTempArchive zip;
    if (auto made = zip.Create("kv_restore_", true); !made) return made;
    // The storage's address is signed: it never goes back to the browser, nor do this PC's
    // folders.
    if (auto dl = downloadBackupTo(w.Ctx(), got->download_url, zip.Path(), kRestoreDownloadTimeout);
        !dl) {
      if (dl.error().What().starts_with("download failed: HTTP")) return dl;
      return Fail("could not download the backup from cloud storage: " +
                  unreachableWords(dl.error()));
    }
    if (auto st = local::ExtractZip(zip.Path(), server->path); !st) {
      return Fail(browserErrorText(
          withoutPaths(st.error().What(), {{zip.Path(), "the downloaded backup"}}), server->path));
    }
    return Ok();
  });
  if (!st) return writeError(w, status, st.error().What());
  writeOK(w);
}

void BackupRoutes::handleBackupDelete(net::Request& req, net::ResponseWriter& w,
                                      const Caller& caller) {
  auto file_id = authorizeBackupFile(caller, req, w);
  if (!file_id) return;
  const auto& client = host_.Client();
  auto got =
      client ? client->DeleteBackup(w.ServerCtx(), *file_id) : Result<api::BaseResp>(Fail(""));
  if (got && got->OK()) return writeOK(w);
  if (got) return writeError(w, 400, got->error.empty() ? "Delete failed." : got->error);
  return writeError(w, 400, backupFailureText("", got.error(), "Delete failed."));
}

}  // namespace kv::webpanel::detail
