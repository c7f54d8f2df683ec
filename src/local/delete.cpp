#include "local/delete.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "api/records.h"
#include "base/strings.h"
#include "local/manager.h"
#include "local/pidstore.h"
#include "local/process.h"
#include "local/process_run.h"
#include "local/server_settings.h"
#include "local/startscript.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace kv::local {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path cleanPath(const fs::path& p) {
  fs::path out = p.lexically_normal();
  // "a/b/" (or "a\b\" on Windows) names "a/b"; a root ("/", "C:\") keeps its separator.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}
// Text (a home folder, a process's program) is converted first, never read in the code page.
fs::path cleanPath(const std::string& p) { return cleanPath(platform::PathFromUTF8(p)); }

// A process id with the identity it had when it was first seen.
using Tracked = std::map<int, std::string>;

void track(Tracked& tracked, int pid) {
  if (pid < 1 || pid == platform::CurrentPID() || tracked.contains(pid)) return;
  std::string token = platform::PIDIdentityToken(pid);
  if (token.empty()) return;
  tracked[pid] = token;
}

bool stillSame(int pid, const std::string& token) {
  return platform::PIDMatchesIdentity(pid, "", token);
}

// Adds every process whose program lies in `folder`, then every descendant of a tracked one.
void scan(Tracked& tracked, const std::string& folder) {
  auto procs = platform::ListProcesses();
  if (!folder.empty()) {
    for (const auto& p : procs) {
      if (!p.exe.empty() && deletePathContains(folder, cleanPath(p.exe).string())) {
        track(tracked, p.pid);
      }
    }
  }
  for (bool added = true; added;) {
    added = false;
    for (const auto& p : procs) {
      if (tracked.contains(p.pid)) continue;
      auto parent = tracked.find(p.parent);
      if (parent == tracked.end() || !stillSame(parent->first, parent->second)) continue;
      size_t before = tracked.size();
      track(tracked, p.pid);
      added = added || tracked.size() != before;
    }
  }
}

}  // namespace

bool deletePathContains(const std::string& root, const std::string& path) {
  return platform::IsWithin(path, root);
}

Result<std::string> validateDeletePath(const std::string& path) {
  fs::path p = platform::PathFromUTF8(path);
  if (!p.is_absolute()) return Fail("the server folder must be an absolute path");
  std::string clean = cleanPath(p).string();
  auto refuse = [] {
    return Fail("refusing to delete a drive, home folder or application folder");
  };
  if (platform::PathFromUTF8(clean).parent_path() == platform::PathFromUTF8(clean)) return refuse();
  if (std::string home = platform::HomeDir(); !home.empty()) {
    if (deletePathContains(clean, cleanPath(home).string())) return refuse();
  }
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) {
    if (deletePathContains(clean, cleanPath(cwd).string())) return refuse();
  }
  if (auto exe = platform::ExecutablePath()) {
    if (deletePathContains(clean, cleanPath(*exe).string())) return refuse();
  }
  for (fs::path cur = platform::PathFromUTF8(clean);; cur = cur.parent_path()) {
    auto st = fs::symlink_status(cur, ec);
    if (ec && !Is(ec, ErrNotFound) && !Is(ec, ErrNotADirectory)) {
      return Fail(Error::FromErrno("examine " + cur.string(), ec.value()));
    }
    if (!ec && fs::is_symlink(st))
      return Fail("the server path contains a symbolic link or junction");
    if (cur.parent_path() == cur) break;
  }
  return clean;
}

bool deletionConfined(const std::string& clean, std::int64_t server_id) {
  std::error_code ec;
  if (fs::symlink_status(platform::PathFromUTF8(clean), ec).type() == fs::file_type::not_found)
    return true;
  // A folder that says it was made for another server is that server's.
  std::int64_t marked = LoadServerConfig(clean).ServerID;
  if (marked > 0) return marked == server_id;
  // The parent of new servers ("Kestrova Servers" in the home folder); never that folder itself.
  if (std::string home = platform::HomeDir(); !home.empty()) {
    // Beneath it by the system's rules: on Windows "kestrova servers\" is that folder too.
    std::string base = cleanPath(platform::PathFromUTF8(home) / "Kestrova Servers").string();
    if (deletePathContains(base, clean) && !deletePathContains(clean, base)) return true;
  }
  // Made before folders were marked: a start script in a form the installers write.
  return HasProgramStartScript(clean);
}

Status removeServerTree(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(platform::PathFromUTF8(path), ec);
  if (Is(ec, ErrNotFound)) return Ok();
  if (ec) return Fail(Error::FromErrno("examine " + path, ec.value()));
  if (!fs::is_symlink(st)) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                    ec);
    if (ec) return Fail(Error::FromErrno("chmod " + path, ec.value()));
    if (fs::is_directory(st)) {
      std::vector<std::string> entries;
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path().string());
      }
      if (ec) return Fail(Error::FromErrno("list " + path, ec.value()));
      for (const auto& e : entries) {
        if (auto r = removeServerTree(e); !r) return r;
      }
    }
  }
  fs::remove(platform::PathFromUTF8(path), ec);
  if (ec) return Fail(Error::FromErrno("remove " + path, ec.value()));
  return Ok();
}

Status DeleteServerFiles(const std::string& path) {
  auto clean = validateDeletePath(path);
  if (!clean) return Fail(clean.error());
  std::optional<Error> last;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    auto st = removeServerTree(*clean);
    std::error_code ec;
    if (fs::symlink_status(platform::PathFromUTF8(*clean), ec).type() == fs::file_type::not_found)
      return Ok();
    last = st ? Error("the folder still exists") : st.error();
    if (attempt < 8) (void)Context::Background().WaitFor(attempt * 250ms);
  }
  return Fail(Error::Wrapping(
      fmt::format("could not delete the server folder {} after repeated cleanup attempts: {}",
                  base::Quote(*clean), last->What()),
      *last));
}

Status Process::stopForDeletion(const std::string& folder) {
  Tracked tracked;
  std::vector<std::pair<int, std::string>> own;
  std::optional<std::tuple<int, std::string, std::string>> adopted;
  {
    std::lock_guard lk(mu_);
    if (run_) own.emplace_back(run_->child->Pid(), launch_token_);
    if (recovered_) adopted.emplace(recovered_pid_, recovered_name_, recovered_token_);
  }
  for (const auto& [pid, token] : own) {
    if (platform::PIDMatchesIdentity(pid, "", token)) track(tracked, pid);
  }
  if (adopted) {
    auto& [pid, name, token] = *adopted;
    if (recordedRunAlive(pid, name, token)) track(tracked, pid);
  }
  for (const auto& e : running_->Load()) {
    if (e.server_id == server_id_ && recordedRunAlive(e.pid, e.proc_name, e.start_token)) {
      track(tracked, e.pid);
    }
  }
  scan(tracked, folder);
  (void)Kill();
  for (int pass = 0; pass < 20; ++pass) {
    scan(tracked, folder);
    bool alive = false;
    for (const auto& [pid, token] : tracked) {
      if (!stillSame(pid, token)) continue;
      alive = true;
      platform::KillProcessTree(pid);
    }
    if (!alive && !IsRunning()) {
      closeStdin();
      {
        std::lock_guard lk(mu_);
        log_.reset();
      }
      forgetRun();
      return Ok();
    }
    (void)tasks_.Ctx().WaitFor(250ms);
  }
  return Fail("a server process is still running after force stop; its files were not deleted");
}

Result<ServerDeletion> DeleteServer(Manager& manager, const api::Server& server, bool here,
                                    const AccountDeletion& account) {
  std::int64_t id = server.id.Int();
  const bool local = here;
  std::shared_ptr<Process> p;
  std::unique_lock<std::mutex> life;
  // A folder this program did not make is neither searched for processes nor deleted.
  std::optional<std::string> kept;
  if (local) {
    std::string folder;
    if (!base::TrimSpace(server.path).empty()) {
      auto clean = validateDeletePath(server.path);
      if (!clean) return Fail(clean.error());
      if (deletionConfined(*clean, id)) {
        folder = *clean;
      } else {
        kept = *clean;
      }
    }
    p = manager.GetOrCreate(id, server.path, server.game_slug, static_cast<int>(server.port.Int()));
    // Held to the end: a start, stop or restart of this server waits and then finds it deleted.
    life = p->lifecycleLock();
    if (p->deletedLocked()) return Fail("this server has already been deleted");
    if (auto st = p->stopForDeletion(folder); !st) return Fail(st.error());
  }
  if (auto st = account(local); !st) return Fail(st.error());
  ServerDeletion out;
  if (local) {
    p->markDeletedLocked();
    manager.forgetDeleted(id, p);
    manager.ReleaseTunnel(id);
    if (kept) {
      out.folder_error = Error(fmt::format(
          "the folder {} was kept because it does not look like a server folder made by Kestrova",
          base::Quote(*kept)));
    } else if (!server.path.empty()) {
      if (auto st = DeleteServerFiles(server.path)) {
        out.removed = true;
      } else {
        out.folder_error = st.error();
      }
    }
  }
  return out;
}

}  // namespace kv::local
