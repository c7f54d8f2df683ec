#include "update/check.h"

#include <utility>

#include "base/strings.h"
#include "base/version.h"
#include "update/detail/fetch.h"

namespace kv::update {

namespace {

// A versions document is a few lines; anything near this size is not one.
constexpr size_t kMaxDocumentBytes = 1 << 20;

long long partAt(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  return base::ParseInt(parts[i]).value_or(0);
}

}  // namespace

void to_json(base::Json& j, const Info& info) {
  j = base::Json{{"current", info.current},
                 {"latest", info.latest},
                 {"available", info.available},
                 {"required", info.required}};
}

int CompareVersion(std::string_view a, std::string_view b) {
  auto pa = base::Split(base::TrimSpace(a), '.');
  auto pb = base::Split(base::TrimSpace(b), '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = partAt(pa, i), y = partAt(pb, i);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

Checker::Checker(Settings settings, std::shared_ptr<const base::Clock> clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      http_(net::HttpClient::Options{.timeout = kTimeout, .user_agent = {}}) {}

std::optional<Info> Checker::CachedCopy() const {
  std::lock_guard lk(mu_);
  return stored_;
}

CheckResult Checker::Check(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (stored_ && clock_->Now() - stored_at_ < kCacheFor) return {stored_, std::nullopt};
  }
  net::HttpClient::Request req;
  req.url = settings_.versions_url + "/api/versions";
  req.max_body_bytes = kMaxDocumentBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp) return {CachedCopy(), resp.error()};
  // The reply's status does not matter: an error page that still names a version is used.
  auto entry = detail::ParseVersionsDocument(resp->body);
  if (!entry) return {CachedCopy(), entry.error()};
  if (!*entry || base::TrimSpace((*entry)->version).empty()) return {CachedCopy(), std::nullopt};

  Info info;
  info.current = std::string(kVersion);
  info.latest = (*entry)->version;
  info.available = CompareVersion(info.latest, kVersion) > 0;
  info.required = (*entry)->required && info.available;
  std::lock_guard lk(mu_);
  stored_ = info;
  stored_at_ = clock_->Now();
  return {info, std::nullopt};
}

}  // namespace kv::update
