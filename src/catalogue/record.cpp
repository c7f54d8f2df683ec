#include "catalogue/record.h"

#include <filesystem>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kv::catalogue {

namespace {

// Installs wait for each other this long: a large mod pack may take a while.
constexpr std::chrono::minutes kInstallWait{15};

bool sameItem(const api::InstalledPluginInfo& have, const api::InstalledPluginCreate& want) {
  return base::EqualFold(base::TrimSpace(have.source), base::TrimSpace(want.source)) &&
         base::TrimSpace(have.external_id) == base::TrimSpace(want.external_id) &&
         !base::TrimSpace(want.external_id).empty();
}

}  // namespace

Result<RecordedInstall> InstallAndRecord(const Context& ctx, api::Client* client,
                                         const api::Server& server,
                                         api::InstalledPluginCreate record,
                                         const InstallStep& install,
                                         const RemoveStep& remove_old) {
  const std::string root(base::TrimSpace(server.path));
  std::optional<platform::FileLock> lock;
  if (!root.empty()) {
    auto held = platform::FileLock::Acquire(
        (platform::PathFromUTF8(root) / ".kestrova-plugins.lock").string(),
        {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kInstallWait)});
    if (!held) return Fail(Wrap(held.error(), "another install on this server is still running"));
    lock = std::move(*held);
  }
  // Looked up under the lock: an install that finished a moment ago is seen.
  std::int64_t existing = 0;
  std::optional<api::InstalledPluginInfo> old;
  if (client != nullptr) {
    auto records = client->GetInstalledPlugins(ctx, server.id.Int());
    if (!records) return Fail(Wrap(records.error(), "could not read this server's add-ons"));
    if (!records->OK()) return Fail(records->ErrText());
    for (const auto& p : records->plugins) {
      if (sameItem(p, record)) {
        existing = p.id.Int();
        old = p;
        break;
      }
    }
  }
  auto installed = install(ctx);
  if (!installed) return Fail(installed.error());
  RecordedInstall out{.installed = *installed};
  if (client == nullptr) return out;
  if (existing > 0) {
    auto r = client->UpdateInstalledPlugin(ctx, existing,
                                           base::Json{{"version", installed->version},
                                                      {"file_path", installed->file_path},
                                                      {"plugin_type", installed->plugin_type}});
    out.replaced = true;
    if (r && r->OK()) {
      out.record_id = existing;
      if (remove_old && old && !base::TrimSpace(old->file_path).empty() &&
          old->file_path != installed->file_path) {
        remove_old(*old);
      }
    } else {
      out.record_error = r ? r->ErrText() : r.error().What();
    }
    return out;
  }
  record.server_id = server.id.Int();
  record.version = installed->version.empty() ? record.version : installed->version;
  record.file_path = installed->file_path;
  record.plugin_type = installed->plugin_type;
  auto reg = client->RegisterInstalledPlugin(ctx, record);
  if (reg && reg->OK()) {
    out.record_id = reg->id.Int();
  } else {
    out.record_error = reg ? reg->ErrText() : reg.error().What();
  }
  return out;
}

}  // namespace kv::catalogue
