// A server's backups kept on this PC, from the browser: the archives of its backup folder (made
// by hand) and of the schedules' "scheduled" folder beside them, a new one made by hand, and per
// archive its download, its restore into the stopped server and its deletion. Every archive is
// reached by one file name inside one of those two folders, opened confined beneath it, so no
// name reaches another server's backups or anything else on the PC.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "local/backup.h"
#include "platform/confined.h"
#include "platform/paths.h"
#include "webpanel/detail/backups.h"
#include "webpanel/detail/files.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManualFolder = "manual";
constexpr std::string_view kScheduledFolder = "scheduled";
constexpr const char* kLocalNotFound = "Backup not found on this PC.";
constexpr const char* kLocalUnavailable = "The backup folder on this PC cannot be opened.";

bool endsWithZip(std::string_view name) {
  if (name.size() <= 4) return false;
  return base::EqualFold(name.substr(name.size() - 4), ".zip");
}

// The folder of `kind` confined, shown in messages as "backups" so that no reply names where
// the configuration folder lies.
Result<platform::ConfinedDir> localFolder(std::int64_t server_id, std::string_view kind) {
  auto dir = local::BackupDir(server_id);
  if (!dir) return Fail(dir.error());
  auto root = platform::ConfinedDir::Open(*dir);
  if (!root) return Fail(root.error());
  if (kind == kManualFolder) return root->ShownAs("backups");
  auto sub = root->Sub(kScheduledFolder);
  if (!sub) return Fail(sub.error());
  return sub->ShownAs("backups/scheduled");
}

base::OrderedJson localRow(std::string_view folder, const std::string& name,
                           const platform::FileInfo& info) {
  return {{"name", name},
          {"folder", folder},
          {"size", static_cast<std::int64_t>(info.size)},
          {"created", formatTime(std::chrono::system_clock::from_time_t(info.mtime))}};
}

// The archive a request names (query or body), with the folder it is in; else the reply is
// written.
struct Located {
  LocalBackupRef ref;
  platform::ConfinedDir dir;
};
std::optional<Located> locate(std::int64_t server_id, std::string_view folder,
                              std::string_view name, net::ResponseWriter& w) {
  auto ref = localBackupRef(folder, name);
  if (!ref) {
    writeError(w, 404, kLocalNotFound);
    return std::nullopt;
  }
  auto dir = localFolder(server_id, ref->folder);
  if (!dir) {
    writeError(w, 404, kLocalNotFound);
    return std::nullopt;
  }
  auto info = dir->Stat(ref->name);
  if (!info || info->type != platform::FileType::kFile) {
    writeError(w, 404, kLocalNotFound);
    return std::nullopt;
  }
  return Located{std::move(*ref), std::move(*dir)};
}

}  // namespace

std::optional<LocalBackupRef> localBackupRef(std::string_view folder, std::string_view name) {
  if (folder != kManualFolder && folder != kScheduledFolder) return std::nullopt;
  if (name.empty() || name.size() > 255 || !endsWithZip(name)) return std::nullopt;
  if (name.starts_with('.')) return std::nullopt;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) {
      return std::nullopt;
    }
  }
  return LocalBackupRef{std::string(folder), std::string(name)};
}

void BackupRoutes::registerLocal(RouteTable& t, const RouteGate& gate) {
  t.Add("GET /api/server/{id}/backups/local", gate,
        [this](auto& req, auto& w, auto& caller) { handleLocalList(req, w, caller); });
  t.Add("POST /api/server/{id}/backups/local/create", gate,
        [this](auto& req, auto& w, auto& caller) { handleLocalCreate(req, w, caller); });
  t.Add("GET /api/server/{id}/backups/local/download", gate,
        [this](auto& req, auto& w, auto& caller) { handleLocalDownload(req, w, caller); });
  t.Add("POST /api/server/{id}/backups/local/restore", gate,
        [this](auto& req, auto& w, auto& caller) { handleLocalRestore(req, w, caller); });
  t.Add("POST /api/server/{id}/backups/local/delete", gate,
        [this](auto& req, auto& w, auto& caller) { handleLocalDelete(req, w, caller); });
}

void BackupRoutes::handleLocalList(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  struct Row {
    std::int64_t mtime;
    base::OrderedJson json;
  };
  std::vector<Row> rows;
  for (std::string_view kind : {kManualFolder, kScheduledFolder}) {
    auto dir = localFolder(caller.id, kind);
    if (!dir) {
      if (kind == kScheduledFolder) continue;  // no schedule has kept a backup here yet
      return writeError(w, 500, kLocalUnavailable);
    }
    auto entries = dir->List("");
    if (!entries) return writeError(w, 500, kLocalUnavailable);
    for (const auto& e : *entries) {
      if (e.type != platform::FileType::kFile || !localBackupRef(kind, e.name)) continue;
      auto info = dir->Stat(e.name);
      if (!info || info->type != platform::FileType::kFile) continue;
      rows.push_back({info->mtime, localRow(kind, e.name, *info)});
    }
  }
  std::ranges::stable_sort(rows, std::greater<>{}, &Row::mtime);
  base::OrderedJson list = base::OrderedJson::array();
  for (auto& r : rows) list.push_back(std::move(r.json));
  writeJSON(w, 200, {{"backups", std::move(list)}});
}

void BackupRoutes::handleLocalCreate(net::Request&, net::ResponseWriter& w, const Caller& caller) {
  auto server = serverWithPath(caller.id, w);
  if (!server) return;
  {
    std::lock_guard lk(local_mu_);
    if (!local_making_.insert(caller.id).second) {
      return writeError(w, 409, "A backup of this server is being made already.");
    }
  }
  struct Done {
    BackupRoutes* self;
    std::int64_t id;
    ~Done() {
      std::lock_guard lk(self->local_mu_);
      self->local_making_.erase(id);
    }
  } done{this, caller.id};
  auto dir = local::BackupDir(caller.id);
  if (!dir) return writeError(w, 500, kLocalUnavailable);
  const std::string name = local::BackupFileName(server->name);
  const std::string path = (platform::PathFromUTF8(*dir) / name).string();
  std::vector<std::string> unreadable;
  if (auto st = local::CreateZip(server->path, path, &unreadable); !st) {
    return writeError(w, 500,
                      "Could not make the backup: " +
                          withoutPaths(st.error().What(), {{server->path, "the server folder"},
                                                           {*dir, "the backup folder"}}));
  }
  // An archive without a file of the server would restore something else than the server.
  if (!unreadable.empty()) {
    std::error_code ec;
    fs::remove(platform::PathFromUTF8(path), ec);
    return writeError(w, 409,
                      fmt::format("{} file(s) could not be read, among them {}. Stop the server "
                                  "and try again.",
                                  unreadable.size(), unreadable.front()));
  }
  std::error_code ec;
  const auto size = fs::file_size(platform::PathFromUTF8(path), ec);
  writeJSON(w, 200,
            {{"ok", true}, {"name", name}, {"size", ec ? 0 : static_cast<std::int64_t>(size)}});
}

void BackupRoutes::handleLocalDownload(net::Request& req, net::ResponseWriter& w,
                                       const Caller& caller) {
  auto at = locate(caller.id, req.Query("folder"), req.Query("name"), w);
  if (!at) return;
  auto f = at->dir.OpenRead(at->ref.name);
  if (!f) return writeError(w, 404, kLocalNotFound);
  auto info = f->Stat();  // the file as opened
  if (!info) return writeError(w, 404, kLocalNotFound);
  w.SetHeader("Content-Disposition", attachmentHeader(at->ref.name));
  w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Content-Length", std::to_string(info->size));
  w.WriteHeader(200);
  if (req.method == "HEAD") return;
  auto [sent, st] = copyWithContext(
      w.Ctx(), [&](std::string_view b) -> Status {
        if (!w.Write(b)) return Fail("client went away");
        return Ok();
      },
      [&](char* b, std::size_t n) { return f->Read(b, n); });
  // A file that fails or shrinks while it is sent: the transfer fails visibly.
  if (!st || sent != info->size) w.Abandon();
}

void BackupRoutes::handleLocalRestore(net::Request& req, net::ResponseWriter& w,
                                      const Caller& caller) {
  auto server = serverWithPath(caller.id, w);
  if (!server) return;
  const auto body = lenientBody(req);
  auto at = locate(caller.id, bodyText(body, "folder"), bodyText(body, "name"), w);
  if (!at) return;
  if (host_.IsRunning(caller.id)) {
    return writeError(w, 409, "Stop the server before restoring a backup.");
  }
  auto process = host_.EnsureSession(caller.id);
  if (!process) return writeError(w, 409, "Server path unavailable.");
  auto real = local::BackupDir(caller.id);
  if (!real) return writeError(w, 500, kLocalUnavailable);
  const std::string archive =
      (platform::PathFromUTF8(*real) / (at->ref.folder == kScheduledFolder ? "scheduled" : "") /
       at->ref.name)
          .lexically_normal()
          .string();
  bool ran = false;
  Status st = process->WithStopped([&] {
    ran = true;
    return local::ExtractZip(archive, server->path);
  });
  if (!st) {
    // A refusal of the lifecycle lock (busy, running, deleted) keeps its own words.
    if (!ran) return writeError(w, 409, st.error().What());
    return writeError(w, 500,
                      "The restore failed: " +
                          withoutPaths(st.error().What(), {{server->path, "the server folder"},
                                                           {*real, "the backup folder"}}));
  }
  writeOK(w);
}

void BackupRoutes::handleLocalDelete(net::Request& req, net::ResponseWriter& w,
                                     const Caller& caller) {
  const auto body = lenientBody(req);
  auto at = locate(caller.id, bodyText(body, "folder"), bodyText(body, "name"), w);
  if (!at) return;
  if (auto st = at->dir.Remove(at->ref.name); !st) {
    return writeError(w, 500, "Could not delete the backup.");
  }
  writeOK(w);
}

}  // namespace kv::webpanel::detail
