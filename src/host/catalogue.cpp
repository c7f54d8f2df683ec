// The host account's server list, kept for 4 seconds and tied to the account generation.
#include <algorithm>

#include "base/strings.h"
#include "host/host.h"
#include "host/servers.h"

namespace kv::host {

namespace {

constexpr auto kCatalogueFresh = std::chrono::seconds(4);

}  // namespace

Status Host::RefreshCatalogueContext(const Context& ctx) {
  if (!client_) return Fail("could not refresh the account server list");
  std::uint64_t gen = client_->Generation();
  {
    std::lock_guard lk(mu_);
    if (catalogue_generation_ == gen && cat_at_ &&
        clock_->Now() - *cat_at_ < kCatalogueFresh) {
      return Ok();
    }
  }
  auto list = client_->GetServers(ctx);
  if (!list) return Fail(list.error());
  if (!list->success) return Fail("could not refresh the account server list");
  std::map<std::int64_t, api::Server> next;
  for (const auto& s : list->servers) {
    if (s.id.Int() > 0) next[s.id.Int()] = s;
  }
  std::uint64_t now_gen = client_->Generation();
  std::lock_guard lk(mu_);
  if (now_gen != gen) return Fail("host account changed while refreshing servers; retry");
  catalogue_ = std::move(next);
  catalogue_generation_ = gen;
  cat_at_ = clock_->Now();
  return Ok();
}

std::optional<api::Server> Host::ServerByID(std::int64_t id) {
  std::uint64_t gen = client_ ? client_->Generation() : 0;
  std::lock_guard lk(mu_);
  if (gen != catalogue_generation_) {
    catalogue_.clear();
    cat_at_.reset();
  }
  auto it = catalogue_.find(id);
  if (it == catalogue_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<api::Server>> Host::Catalogue(const Context& ctx) {
  if (auto st = RefreshCatalogueContext(ctx); !st) return Fail(st.error());
  std::vector<api::Server> list;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : catalogue_) list.push_back(s);
  }
  // The map is ordered by id already; kept explicit for the callers that rely on it.
  std::sort(list.begin(), list.end(),
            [](const api::Server& a, const api::Server& b) { return a.id.Int() < b.id.Int(); });
  return list;
}

Result<std::vector<api::Server>> Host::ServersHere(const Context& ctx) {
  auto all = Catalogue(ctx);
  if (!all) return all;
  std::erase_if(*all, [this](const api::Server& s) { return IsOnAnotherDevice(s); });
  return all;
}

void Host::StoreServer(const api::Server& s) {
  if (s.id.Int() <= 0) return;
  std::lock_guard lk(mu_);
  catalogue_[s.id.Int()] = s;
}

void Host::ForgetServer(std::int64_t id) {
  std::lock_guard lk(mu_);
  catalogue_.erase(id);
}

bool Host::CataloguedHere(std::int64_t id, std::uint64_t generation) {
  if (!client_ || client_->Generation() != generation) return false;
  std::string device = client_->DeviceID();
  std::lock_guard lk(mu_);
  auto c = catalogue_.find(id);
  if (c == catalogue_.end()) return false;
  return c->second.device_id.empty() || base::EqualFold(c->second.device_id, device);
}

std::vector<api::Server> Host::catalogueOf(std::uint64_t generation) const {
  std::vector<api::Server> out;
  std::lock_guard lk(mu_);
  if (catalogue_generation_ != generation) return out;
  for (const auto& [id, s] : catalogue_) out.push_back(s);
  return out;
}

void Host::notePublished(std::int64_t id, std::uint64_t generation, const std::string& url) {
  std::lock_guard lk(mu_);
  if (catalogue_generation_ != generation) return;
  if (auto it = catalogue_.find(id); it != catalogue_.end()) it->second.webpanel_url = url;
}

bool Host::IsOnAnotherDevice(const api::Server& s) const {
  if (s.device_id.empty()) return false;
  std::string mine = client_ ? client_->DeviceID() : std::string();
  return !base::EqualFold(s.device_id, mine);
}

bool Host::LocalServerAvailable(const api::Server& s) const {
  return !IsOnAnotherDevice(s) && ServerFolderExists(s.path);
}

}  // namespace kv::host
