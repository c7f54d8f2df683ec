#include "automation/backup.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "local/backup.h"
#include "local/cover.h"
#include "mysql/client.h"
#include "mysql/server_databases.h"
#include "mysql/sql.h"
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/private_file.h"

namespace kv::automation {

namespace {

namespace fs = std::filesystem;

// A new folder only this user can enter, "<prefix><random>" in the system's temporary folder,
// removed with the object.
class BackupTempDir {
 public:
  BackupTempDir() = default;
  BackupTempDir(const BackupTempDir&) = delete;
  BackupTempDir& operator=(const BackupTempDir&) = delete;
  ~BackupTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(platform::PathFromUTF8(path_), ec);
  }

  Status Create(std::string_view prefix) {
    const std::string base = platform::TempDir();
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string candidate = (platform::PathFromUTF8(base) /
                               (std::string(prefix) + base::HexLower(base::RandomBytes(8))))
                                  .string();
      std::error_code ec;
      if (fs::create_directory(platform::PathFromUTF8(candidate), ec)) {
        path_ = candidate;
        if (auto st = platform::MakePrivate(path_); !st)
          return Fail(Wrap(st.error(), "cannot protect " + path_));
        return Ok();
      }
      if (ec) return Fail("cannot create a temporary folder: " + ec.message());
    }
    return Fail("cannot create a temporary folder");
  }
  std::string File(std::string_view name) const {
    return (platform::PathFromUTF8(path_) / name).string();
  }

 private:
  std::string path_;
};

// Copies `from` into the new file `to` (never over an existing one), readable by this user
// alone; a failed copy leaves no file behind.
Status copyBackupFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Fail("cannot open " + from);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(platform::PathFromUTF8(to), ec)))
    return Fail(to + ": file exists");
  if (auto st = platform::WriteFileMode(to, "", platform::kPrivateFileMode); !st)
    return Fail(st.error());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  bool ok = static_cast<bool>(out);
  if (ok) {
    char buf[64 * 1024];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      if (!out.write(buf, in.gcount())) {
        ok = false;
        break;
      }
    }
    out.close();
    ok = ok && !out.fail() && !in.bad();
  }
  if (!ok) {
    fs::remove(platform::PathFromUTF8(to), ec);
    return Fail("cannot write " + to);
  }
  return Ok();
}

// Stops world saving of a running Minecraft Java server; the returned function resumes it.
std::function<void()> quiesceServer(const Context& ctx, const BackupEnv& env,
                                    const api::Server& server) {
  if (!games::IsMinecraftJava(server.game_slug) || !env.session) {
    return [] {};
  }
  auto p = env.session(server.id.Int());
  if (!p || !p->IsRunning()) return [] {};
  if (!p->SendCommand("save-off")) return [] {};
  (void)p->SendCommand("save-all flush");
  (void)SleepFor(ctx, env.settings.save_pause);
  return [p] { (void)p->SendCommand("save-on"); };
}

struct BackupResume {
  std::function<void()> fn;
  ~BackupResume() {
    if (fn) fn();
  }
};

Status backupFiles(const Context& ctx, const BackupEnv& env, bool cloud,
                   const api::Server& server) {
  if (base::TrimSpace(server.path).empty()) return Fail("server path unavailable");
  const std::int64_t id = server.id.Int();
  const std::string name = local::BackupFileName(server.name);
  std::string target = platform::TempDir();
  if (!cloud) {
    if (auto dir = local::ScheduledBackupDir(id)) target = *dir;
  }
  auto room = local::HasRoomForBackup(server.path, target);
  if (!room.room) {
    return Fail(fmt::format("not enough free space for the backup (about {} needed, {} free)",
                            base::HumanBytes(static_cast<std::int64_t>(room.needed)),
                            base::HumanBytes(static_cast<std::int64_t>(room.free))));
  }
  BackupResume resume{quiesceServer(ctx, env, server)};
  if (cloud) {
    BackupTempDir tmp;
    if (auto st = tmp.Create("kv-schedule-"); !st) return st;
    std::string zip = tmp.File("backup.zip");
    if (auto st = local::CreateZip(server.path, zip); !st) return st;
    return UploadBackup(ctx, env, id, zip, name);
  }
  auto dir = local::ScheduledBackupDir(id);
  if (!dir) return Fail(dir.error());
  if (auto st = local::CreateZip(server.path, (platform::PathFromUTF8(*dir) / name).string()); !st)
    return st;
  (void)local::PruneBackups(id, local::kScheduledBackupsKept);
  return Ok();
}

Status backupDatabase(const Context& ctx, const BackupEnv& env, const std::string& database,
                      bool cloud, const api::Server& server) {
  if (!mysql::isValidIdent(database)) return Fail("invalid database name");
  // The schedule may have been written by a shared user before its database was checked.
  if (mysql::isSystemSchema(database)) return Fail("MySQL's own databases are not backed up");
  if (!mysql::ScheduledDumpAllowed(*env.settings.store, server.id.Int(), database)) {
    return Fail("the database does not belong to this server");
  }
  BackupTempDir tmp;
  if (auto st = tmp.Create("kv-dump-"); !st) return st;
  std::string dump = tmp.File("dump.sql");
  Status dumped = env.settings.dump ? env.settings.dump(ctx, database, dump)
                                    : mysql::DumpDatabase(ctx, *env.settings.store, database, dump);
  if (!dumped) return dumped;

  std::string zip_name = local::BackupFileName(database);
  std::string sql_name = zip_name.substr(0, zip_name.size() - 4) + ".sql";
  if (cloud) {
    std::string zip = tmp.File("dump.zip");
    auto w = archive::Writer::ToFile(zip, archive::Format::kZip);
    if (!w) return Fail(w.error());
    if (auto st = (*w)->AddFileFrom(sql_name, dump, {.mode = platform::kPrivateFileMode}); !st)
      return st;
    if (auto st = (*w)->Close(); !st) return st;
    return UploadBackup(ctx, env, server.id.Int(), zip, zip_name);
  }
  auto dir = local::BackupDir(server.id.Int());
  if (!dir) return Fail(dir.error());
  return copyBackupFile(dump, (platform::PathFromUTF8(*dir) / sql_name).string());
}

}  // namespace

std::optional<UploadFailure> RunBackupUpload(const Context& ctx, api::Client& client,
                                             std::int64_t server_id, const std::string& path,
                                             std::int64_t size, const std::string& name,
                                             const UploadSteps& steps) {
  using Step = UploadFailure::Step;
  auto begun = client.BeginBackupUpload(ctx, size, server_id, name);
  if (!begun) return UploadFailure{Step::kBegin, "", begun.error()};
  if (!begun->OK() || begun->upload_url.empty()) {
    return UploadFailure{Step::kBegin, begun->error, std::nullopt, true};
  }
  if (auto st =
          api::UploadToPresignedURL(ctx, begun->upload_url, begun->method, begun->headers, path);
      !st) {
    return UploadFailure{Step::kSend, "", st.error()};
  }
  UploadFailure last{Step::kComplete};
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto done = client.CompleteBackupUpload(ctx, begun->file_id.Int());
    if (done && done->OK()) return std::nullopt;
    last.answered = done.has_value();
    if (done) {
      last.answer_error = done->error;
      if (done->status_code != 409) return last;
    } else {
      last.transport = done.error();
      if (!steps.retry_unanswered) return last;
    }
    if (!SleepFor(ctx, steps.complete_retry_step * attempt)) {
      last.transport = ctx.Err().error();
      last.answered = false;
      return last;
    }
  }
  return last;
}

Status UploadBackup(const Context& ctx, const BackupEnv& env, std::int64_t server_id,
                    const std::string& path, const std::string& name) {
  std::error_code ec;
  auto size = fs::file_size(platform::PathFromUTF8(path), ec);
  if (ec) return Fail("cannot read the size of " + path + ": " + ec.message());
  if (env.client == nullptr) return Fail("could not start cloud upload");
  auto failed = RunBackupUpload(ctx, *env.client, server_id, path, static_cast<std::int64_t>(size),
                                name, {.complete_retry_step = env.settings.complete_retry_step});
  if (!failed) return Ok();
  switch (failed->step) {
    case UploadFailure::Step::kBegin:
      if (failed->transport) return Fail(*failed->transport);
      return Fail("could not start cloud upload");
    case UploadFailure::Step::kSend:
      return Fail(*failed->transport);
    case UploadFailure::Step::kComplete:
      break;
  }
  if (!failed->answered && failed->transport) return Fail(*failed->transport);
  return Fail("could not finalize cloud upload");
}

std::pair<bool, std::string> RunScheduledBackup(const Context& ctx, const BackupEnv& env,
                                                bool cloud, const api::Server& server,
                                                const api::Schedule& schedule) {
  std::string scope = base::ToLower(base::TrimSpace(schedule.backup_scope));
  if (scope != "database" && scope != "both") scope = "files";
  std::vector<std::string> ok, failed;
  if (scope == "database" || scope == "both") {
    if (base::TrimSpace(schedule.backup_database).empty()) {
      failed.push_back("No database was selected");
    } else if (auto st = backupDatabase(ctx, env, schedule.backup_database, cloud, server); !st) {
      failed.push_back("Database backup failed: " + st.error().What());
    } else {
      ok.push_back("database backed up");
    }
  }
  if (scope == "files" || scope == "both") {
    if (auto st = backupFiles(ctx, env, cloud, server); !st) {
      failed.push_back("File backup failed: " + st.error().What());
    } else {
      ok.push_back("server files backed up");
    }
  }
  std::vector<std::string> all = ok;
  all.insert(all.end(), failed.begin(), failed.end());
  std::string text = base::Join(all, "; ");
  if (!ok.empty() && failed.empty()) return {true, "Executed: " + text};
  return {false, text};
}

}  // namespace kv::automation
