#include "local/manager.h"

#include <algorithm>

#include "local/pidstore.h"
#include "platform/process.h"

namespace kv::local {

using Clock = std::chrono::steady_clock;

Manager::Manager(Options opts)
    : opts_(opts), ctx_(tasks_.Ctx()), report_ctx_(Context::Background()) {
  auto [rctx, rcancel] = WithCancel(Context::Background());
  report_ctx_ = std::move(rctx);
  report_cancel_ = std::move(rcancel);
  report_thread_ = std::thread([this] { reportLoop(); });
}

Manager::~Manager() {
  tasks_.Cancel();
  std::vector<std::shared_ptr<Process>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : ps_) all.push_back(p);
    if (removed_) {
      for (auto& [id, p] : *removed_) all.push_back(p);
    }
  }
  for (auto& p : all) p->shutdown();
  for (auto& p : all) p->setManager(nullptr);
  tasks_.Close();
  // The last reports (the servers' "offline") go out if the account answers soon; exit never
  // waits longer than kReportDrain for all of them together.
  {
    std::unique_lock lk(report_mu_);
    report_idle_cv_.wait_for(lk, kReportDrain, [&] { return reports_.empty() && !sending_; });
    reports_.clear();
    report_stop_ = true;
  }
  report_cancel_();
  report_cv_.notify_all();
  if (report_thread_.joinable()) report_thread_.join();
}

void Manager::SetTunnelHooks(TunnelHooks hooks) {
  std::lock_guard lk(mu_);
  tunnel_hooks_ = std::move(hooks);
}

TunnelHooks Manager::tunnelHooks() const {
  std::lock_guard lk(mu_);
  return tunnel_hooks_;
}

std::string Manager::TunnelAddress(std::int64_t server_id) const {
  auto hooks = tunnelHooks();
  return hooks.address ? hooks.address(server_id) : "";
}

void Manager::ReleaseTunnel(std::int64_t server_id) {
  if (auto hooks = tunnelHooks(); hooks.release) hooks.release(server_id);
}

Status Manager::PrepareBedrock(Process& p) {
  auto hooks = tunnelHooks();
  return hooks.prepare_bedrock ? hooks.prepare_bedrock(p) : Ok();
}

void Manager::ConnectExistingBedrock(Process& p) {
  if (auto hooks = tunnelHooks(); hooks.connect_existing_bedrock) {
    hooks.connect_existing_bedrock(p);
  }
}

void Manager::RunInBackground(std::function<void(const Context&)> fn) {
  (void)tasks_.Spawn(std::move(fn));  // refused once the Manager goes away
}

void Manager::SetPowerReporter(PowerReporter fn) {
  std::lock_guard lk(report_mu_);
  reporter_ = std::move(fn);
}

void Manager::reportPower(std::int64_t server_id, const std::string& status,
                          const std::string& reason) {
  {
    std::lock_guard lk(report_mu_);
    reports_.push_back({server_id, status, reason});
  }
  report_cv_.notify_one();
}

// Reports go out one at a time on this thread, so a slow account never holds up a start or
// the end of a run.
void Manager::reportLoop() {
  for (;;) {
    Report r;
    PowerReporter fn;
    {
      std::unique_lock lk(report_mu_);
      sending_ = false;
      if (reports_.empty()) report_idle_cv_.notify_all();
      report_cv_.wait(lk, [&] { return report_stop_ || !reports_.empty(); });
      if (report_stop_) return;
      r = std::move(reports_.front());
      reports_.pop_front();
      fn = reporter_;
      sending_ = true;
    }
    if (!fn) continue;
    try {
      fn(report_ctx_, r.server_id, r.status, r.reason);
    } catch (...) {
      // A report is fire-and-forget; its failure changes nothing here.
    }
  }
}

std::shared_ptr<Process> Manager::GetOrCreate(std::int64_t server_id, const std::string& folder,
                                              const std::string& game_slug, int port) {
  std::lock_guard lk(mu_);
  if (removed_) {
    if (auto it = removed_->find(server_id); it != removed_->end()) return it->second;
  }
  if (auto it = ps_.find(server_id); it != ps_.end()) {
    it->second->updateFields(folder, game_slug, port);
    return it->second;
  }
  auto p = std::make_shared<Process>(server_id, folder, game_slug, port);
  p->setManager(this);
  ps_[server_id] = p;
  return p;
}

std::shared_ptr<Process> Manager::Get(std::int64_t server_id) const {
  std::lock_guard lk(mu_);
  auto it = ps_.find(server_id);
  return it == ps_.end() ? nullptr : it->second;
}

int Manager::Count() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(ps_.size());
}

std::vector<std::int64_t> Manager::SessionServerIDs() const {
  std::map<std::int64_t, std::shared_ptr<Process>> copy;
  {
    std::lock_guard lk(mu_);
    copy = ps_;
  }
  std::vector<std::int64_t> out;
  for (auto& [id, p] : copy) {
    if (id > 0 && p->IsRunning()) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Manager::forgetDeleted(std::int64_t server_id, std::shared_ptr<Process> p) {
  std::lock_guard lk(mu_);
  ps_.erase(server_id);
  if (!removed_) removed_.emplace();
  (*removed_)[server_id] = std::move(p);
}

void Manager::KillAll() {
  if (ExternallyOwned()) return;
  closing_.store(true);
  if (auto hooks = tunnelHooks(); hooks.close) hooks.close();
  std::vector<std::shared_ptr<Process>> list;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : ps_) list.push_back(p);
  }
  std::chrono::milliseconds longest{0};
  for (auto& p : list) {
    auto life = p->lifecycleLock();
    longest = std::max(longest, p->stopGracePeriod());
    (void)p->Stop();
  }
  auto deadline = Clock::now() + longest + std::chrono::seconds(2);
  while (!list.empty() && Clock::now() < deadline) {
    std::erase_if(list, [](const std::shared_ptr<Process>& p) { return !p->IsRunning(); });
    if (!list.empty() && ctx_.WaitFor(std::chrono::milliseconds(250))) break;
  }
  for (auto& p : list) (void)p->Kill();
}

std::vector<std::int64_t> Manager::Reconcile() {
  std::vector<RunningEntry> kept;
  // A failed write loses nothing: the next run checks and renews the same entries again.
  (void)running_->Update([&](std::vector<RunningEntry>& all) {
    bool renewed = false;
    for (auto& e : all) {
      // Without a token the run could neither be proven nor stopped later: it is not adopted.
      if (e.start_token.empty()) continue;
      std::string before = e.start_token;
      if (entryRunAlive(e)) {
        renewed = renewed || e.start_token != before;
        kept.push_back(e);
      }
    }
    if (!renewed && kept.size() == all.size()) return false;
    all = kept;
    return true;
  });
  if (kept.empty()) return {};
  std::vector<std::int64_t> adopted;
  for (const auto& e : kept) {
    std::lock_guard lk(mu_);
    if (ps_.contains(e.server_id) || (removed_ && removed_->contains(e.server_id))) continue;
    auto p = Process::newRecoveredProcess(e, this);
    ps_[e.server_id] = p;
    adopted.push_back(e.server_id);
  }
  return adopted;
}

}  // namespace kv::local
