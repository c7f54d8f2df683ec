// Client mode: the daemon owns the servers; this process mirrors them from what the daemon
// leaves on disk (running.json and each server's console log) and hands every action over.
#include <filesystem>
#include <map>

#include "local/manager.h"
#include "local/pidstore.h"
#include "local/process.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kv::local {

namespace fs = std::filesystem;

void Manager::ObserveExternal(const Context& ctx) {
  do {
    SyncExternal();
  } while (!ctx.WaitFor(std::chrono::milliseconds(500)));
}

void Manager::SyncExternal() {
  std::lock_guard ext(external_mu_);
  std::vector<RunningEntry> entries = running_->Load();
  std::map<std::int64_t, RunningEntry> live;
  for (auto& e : entries) {
    if (entryRunAlive(e)) live[e.server_id] = e;
  }

  std::vector<std::shared_ptr<Process>> records;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : live) {
      if (ps_.contains(id) || (removed_ && removed_->contains(id))) continue;
      std::string folder =
          e.script.empty() ? "" : platform::PathFromUTF8(e.script).parent_path().string();
      auto p = std::make_shared<Process>(id, folder, e.game_slug, e.port);
      p->setManager(this);
      ps_[id] = p;
    }
    for (const auto& [id, p] : ps_) records.push_back(p);
  }

  for (const auto& p : records) {
    auto it = live.find(p->ServerID());
    auto seen = p->mirrorRun(it == live.end() ? nullptr : &it->second);
    std::string folder = p->Path();
    std::string log = folder.empty() ? "" : consoleLogPath(folder);
    std::int64_t pos = seen ? p->appendLogSince(log, *seen) : p->seedFromLog(log);
    p->setMirrorOffset(pos);
  }
}

std::optional<std::int64_t> Process::mirrorRun(const RunningEntry* live) {
  std::lock_guard lk(mu_);
  recovered_ = live != nullptr;
  recovered_pid_ = live ? live->pid : 0;
  recovered_name_ = live ? live->proc_name : "";
  recovered_token_ = live ? live->start_token : "";
  started_at_ = live ? live->started_at : std::chrono::system_clock::time_point{};
  // The next IsRunning looks at the process again.
  alive_checked_at_.reset();
  if (!external_log_seeded_) return std::nullopt;
  return external_log_offset_;
}

void Process::setMirrorOffset(std::int64_t pos) {
  std::lock_guard lk(mu_);
  external_log_seeded_ = true;
  external_log_offset_ = pos;
}

}  // namespace kv::local
