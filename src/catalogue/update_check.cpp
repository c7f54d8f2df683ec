// The update check of one server: rows from the registry and the add-on folder, each resolved
// against its catalogue on a few threads, the modpack's state, and the per-server store and gate
// that keep repeated checks from flooding the catalogues.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "catalogue/detail/updates.h"
#include "catalogue/updates.h"
#include "install/addons.h"
#include "sources/values.h"

namespace kv::catalogue {

namespace {

constexpr const char* kCancelled = "Update check was cancelled.";
// A record whose file is gone is no add-on that is up to date: the list says what happened.
constexpr const char* kFileMissing =
    "Its file is missing from the server folder; install it again or remove it.";
constexpr const char* kNoKeyNotice =
    "CurseForge is left out of the update check: set CURSEFORGE_API_KEY or the CurseForge API key "
    "setting. Only Modrinth was checked.";
constexpr const char* kNoKeyRow =
    "No CurseForge API key is set, so this CurseForge project is not checked.";

enum class Route { kDirect, kSearched, kUntracked };

Route routeFor(const AddonUpdate& row) {
  const bool catalogue = row.source == "modrinth" || row.source == "curseforge";
  if (row.match_kind == kMatchRegistered && catalogue &&
      !base::TrimSpace(row.external_id).empty()) {
    return Route::kDirect;
  }
  if (row.source.empty() || catalogue) return Route::kSearched;
  return Route::kUntracked;
}

}  // namespace

namespace detail {

void resolve(const Services& s, const Context& ctx, AddonUpdate& row, std::string_view loader,
             std::string_view mc_version) {
  const Route route = routeFor(row);
  if (route == Route::kUntracked) {
    row.matched = false;
    row.note = fmt::format("Updates are not tracked for {} items.", row.source);
    return;
  }
  if (route == Route::kSearched) {
    auto p = findProject(s, ctx, row.mod_id, row.name, loader);
    if (!p) {
      row.matched = false;
      row.match_kind = kMatchNone;
      row.note = "Could not match this file to Modrinth or CurseForge. Check it yourself.";
      return;
    }
    row.source = p->source;
    row.external_id = p->external_id;
    row.slug = p->slug;
    row.project_url = p->project_url;
    if (row.icon_url.empty()) row.icon_url = p->icon_url;
    row.match_kind = p->by_mod_id ? kMatchModID : kMatchName;
  }
  if (row.source == "curseforge" && !s.curseforge.HasKey()) {
    row.matched = false;
    row.note = kNoKeyRow;
    return;
  }
  auto latest = row.source == "modrinth"
                    ? latestModrinth(s, ctx, row.external_id, loader, mc_version)
                    : latestCurseForge(s, ctx, row.external_id, loader, mc_version);
  row.matched = true;
  if (latest) {
    row.latest_version = latest->version;
    row.download_url = latest->download_url;
    row.download_file_name = latest->file_name;
    row.download_hash = latest->hash;
    std::tie(row.has_update, row.note) = Evaluate(row.installed_version, latest->version,
                                                  mc_version, row.match_kind == kMatchRegistered);
  } else if (!base::TrimSpace(mc_version).empty()) {
    row.note = fmt::format("No {} release for Minecraft {} on {}.", loader,
                           base::TrimSpace(mc_version), row.source);
  } else {
    row.note = fmt::format("No {} release found on {}.", loader, row.source);
  }
}

std::optional<ModpackUpdate> checkModpackCore(const Services& s, const Context& ctx,
                                              std::string_view loader,
                                              const std::vector<RegisteredAddon>& addons) {
  auto it = std::find_if(addons.begin(), addons.end(),
                         [](const RegisteredAddon& a) { return a.IsModpack(); });
  if (it == addons.end()) return std::nullopt;
  ModpackUpdate m{.registration_id = it->id,
                  .name = it->name,
                  .source = it->source,
                  .external_id = it->external_id,
                  .slug = it->slug,
                  .icon_url = it->icon_url,
                  .installed_version = it->version};
  constexpr const char* kUnreachable = "Could not reach the pack's catalogue page.";
  std::string newest;
  if (m.source == "modrinth") {
    if (auto f = latestModrinth(s, ctx, m.external_id, loader, "")) newest = f->version;
  } else if (m.source == "curseforge") {
    auto id = base::ParseInt(base::TrimSpace(m.external_id));
    if (!id || *id <= 0) {
      m.note = kUnreachable;
      return m;
    }
    auto files = cfModFiles(s, ctx, *id, {{"pageSize", "10"}});
    if (!files.empty()) {
      newest = sources::coalesce(
          {sources::Text(files.front(), "displayName"), sources::Text(files.front(), "fileName")});
    }
  } else {
    m.note = fmt::format("Updates are not tracked for {} packs.", m.source);
    return m;
  }
  if (newest.empty()) {
    m.note = kUnreachable;
    return m;
  }
  m.latest_version = newest;
  std::tie(m.has_update, m.note) = Evaluate(m.installed_version, newest, "", true);
  return m;
}

}  // namespace detail

// One holder at a time; made on a server's first check and kept.
struct UpdateChecker::Gate : std::enable_shared_from_this<Gate> {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;

  // False when the context ended first.
  bool Acquire(const Context& ctx) {
    // A cancel wakes the wait; the callback holds the gate, since it may still run after the
    // wait has ended.
    auto self = shared_from_this();
    const auto wake = ctx.OnCancel([self] {
      std::lock_guard lk(self->mu);
      self->cv.notify_all();
    });
    const auto deadline = ctx.Deadline();
    bool got = false;
    {
      std::unique_lock lk(mu);
      while (held && !ctx.Done()) {
        if (deadline) {
          cv.wait_until(lk, *deadline);
        } else {
          cv.wait(lk);
        }
      }
      if (!held && !ctx.Done()) held = got = true;
    }
    ctx.RemoveOnCancel(wake);
    return got;
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      held = false;
    }
    cv.notify_all();
  }
};

UpdateChecker::UpdateChecker(std::shared_ptr<const Catalogue> catalogue)
    : UpdateChecker(std::move(catalogue), Options{}) {}

UpdateChecker::UpdateChecker(std::shared_ptr<const Catalogue> catalogue, Options opts)
    : catalogue_(std::move(catalogue)), opts_(std::move(opts)) {
  if (opts_.max_lookups < 1) opts_.max_lookups = 1;
  if (!opts_.clock) opts_.clock = base::SystemClock();
}

UpdateChecker::~UpdateChecker() = default;

UpdateChecker::Gate& UpdateChecker::gateFor(std::int64_t server_id) {
  std::lock_guard lk(gates_mu_);
  auto& g = gates_[server_id];
  if (!g) g = std::make_shared<Gate>();
  return *g;
}

std::optional<Report> UpdateChecker::Cached(std::int64_t server_id) const {
  std::lock_guard lk(store_mu_);
  auto it = reports_.find(server_id);
  if (it == reports_.end()) return std::nullopt;
  if (opts_.clock->WallNow() - it->second.checked_at >= opts_.report_lifetime) return std::nullopt;
  return it->second;
}

void UpdateChecker::Invalidate(std::int64_t server_id) {
  std::lock_guard lk(store_mu_);
  reports_.erase(server_id);
}

Result<Report> UpdateChecker::Check(const Context& ctx, std::int64_t server_id,
                                    const std::string& folder, std::string_view server_type,
                                    std::string_view mc_version,
                                    const std::vector<RegisteredAddon>& addons) {
  const std::string loader = LoaderOf(server_type);
  if (loader.empty()) return Report{.supported = false, .checked_at = opts_.clock->WallNow()};
  if (auto r = Cached(server_id)) return *r;
  Gate& gate = gateFor(server_id);
  if (!gate.Acquire(ctx)) return Fail(ctx.Err().error());
  struct Release {
    Gate& g;
    ~Release() { g.Release(); }
  } release{gate};
  if (auto r = Cached(server_id)) return *r;
  Report report = buildReport(ctx, folder, server_type, loader, mc_version, addons);
  if (ctx.Done()) return Fail(ctx.Err().error());
  std::lock_guard lk(store_mu_);
  reports_[server_id] = report;
  return report;
}

Report UpdateChecker::buildReport(const Context& ctx, const std::string& folder,
                                  std::string_view server_type, const std::string& loader,
                                  std::string_view mc_version,
                                  const std::vector<RegisteredAddon>& addons) const {
  const detail::Services& s = catalogue_->services();
  Report report{.supported = true, .checked_at = opts_.clock->WallNow()};
  if (!s.curseforge.HasKey()) report.notice = kNoKeyNotice;

  auto jars = install::ScanAddons(folder, server_type);
  std::unordered_map<std::string, size_t> by_name;
  for (size_t i = 0; i < jars.size(); ++i) by_name.emplace(base::ToLower(jars[i].file_name), i);
  std::vector<bool> taken(jars.size(), false);

  std::vector<AddonUpdate> rows;
  for (const auto& a : addons) {
    if (a.IsModpack()) continue;
    const std::string file = a.FileName();
    const install::ModEntry* jar = nullptr;
    if (auto it = by_name.find(base::ToLower(file)); it != by_name.end() && !file.empty()) {
      jar = &jars[it->second];
      taken[it->second] = true;
    }
    AddonUpdate row{.key = fmt::format("reg:{}", a.id)};
    row.name = std::string(base::TrimSpace(a.name));
    if (row.name.empty()) row.name = sources::coalesce({jar ? jar->name : "", file});
    row.file_name = jar ? jar->file_name : file;
    row.registration_id = a.id;
    row.mod_id = jar ? jar->mod_id : "";
    row.installed_version = sources::coalesce({a.version, jar ? jar->version : ""});
    row.source = a.source;
    row.external_id = a.external_id;
    row.slug = a.slug;
    row.icon_url = a.icon_url;
    row.match_kind = kMatchRegistered;
    row.file_missing = jar == nullptr;
    rows.push_back(std::move(row));
  }
  for (size_t i = 0; i < jars.size(); ++i) {
    if (taken[i]) continue;
    rows.push_back(AddonUpdate{.key = "file:" + jars[i].file_name,
                               .name = jars[i].name,
                               .file_name = jars[i].file_name,
                               .mod_id = jars[i].mod_id,
                               .installed_version = jars[i].version,
                               .match_kind = std::string(kMatchNone)});
  }

  // A few workers take the rows in turn, so that at most max_lookups rows are looked up at
  // once; each writes only the row it took.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < rows.size(); i = next++) {
      AddonUpdate& row = rows[i];
      if (ctx.Done()) {
        row.matched = false;
        row.match_kind = kMatchNone;
        row.note = kCancelled;
        continue;
      }
      if (row.file_missing && !row.file_name.empty()) {
        row.matched = false;
        row.has_update = false;
        row.note = kFileMissing;
        continue;
      }
      detail::resolve(s, ctx, row, loader, mc_version);
    }
  };
  {
    const size_t n = std::min(rows.size(), static_cast<size_t>(opts_.max_lookups));
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const AddonUpdate& a, const AddonUpdate& b) {
    if (a.has_update != b.has_update) return a.has_update;
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  report.items = std::move(rows);
  report.modpack = detail::checkModpackCore(s, ctx, loader, addons);
  if (ctx.Done()) report.error = kCancelled;
  return report;
}

}  // namespace kv::catalogue
