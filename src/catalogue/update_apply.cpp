// Applying one row of an update report: the newer file downloaded beside the installed one and
// renamed over it once complete, so a failure never touches the installed jar.
#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "catalogue/detail/files.h"
#include "catalogue/detail/updates.h"
#include "catalogue/updates.h"
#include "install/addons.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/paths.h"

namespace kv::catalogue {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoUpdate = "No newer file to install.";
constexpr const char* kNoFolder = "Server folder is not available on this device.";
constexpr const char* kOutside =
    "The download's file name is not a valid location inside the server folder.";

// The last element of a path given with either separator: trailing slashes dropped, "." for an
// empty text and "/" for slashes only.
std::string lastElement(std::string_view text) {
  std::string p(base::TrimSpace(text));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Reports the download's share of the work as its bytes arrive; nothing when the reply gave
// no length.
struct progressWriter {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::function<void(double)> on;

  void Write(std::int64_t received, std::int64_t announced) {
    total = announced;
    done = received;
    if (!on || total <= 0) return;
    on(std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));
  }
};

std::string pluginTypeFor(std::string_view server_type) {
  const std::string loader = LoaderOf(server_type);
  if (loader == "forge") return std::string(kForgeMod);
  if (loader == "fabric") return std::string(kFabricMod);
  if (loader == "neoforge") return std::string(kNeoForgeMod);
  if (loader == "paper") return std::string(kPaperPlugin);
  return std::string(kGenericMod);
}

ApplyResult failed(std::string message) {
  return ApplyResult{.ok = false, .message = std::move(message)};
}

}  // namespace

std::string applyFileName(const AddonUpdate& row) {
  for (std::string_view candidate : {row.download_file_name, row.file_name}) {
    std::string name = detail::sanitizeFileName(lastElement(candidate));
    if (!name.empty() && name != ".") return name;
  }
  std::string slug = detail::sanitizeFileName(base::TrimSpace(row.slug));
  if (slug.empty() || slug == ".") return "mod.jar";
  return slug + ".jar";
}

ApplyResult UpdateChecker::Apply(const Context& ctx, const std::string& folder,
                                 std::string_view server_type, const ProgressFunc& progress,
                                 const AddonUpdate& row) const {
  if (!row.has_update || base::TrimSpace(row.download_url).empty()) return failed(kNoUpdate);
  std::error_code ec;
  if (base::TrimSpace(folder).empty() || !fs::is_directory(platform::PathFromUTF8(folder), ec))
    return failed(kNoFolder);

  const std::string sub = install::AddonFolderFor(server_type);
  const std::string name = applyFileName(row);
  if (!detail::safeJoin(folder, sub + "/" + name).second) return failed(kOutside);
  // The add-on folder is made beneath the server folder without following a link.
  auto dir = platform::ConfinedDir::Open(folder);
  if (!dir) return failed(dir.error().What());
  if (auto st = dir->MkdirAll(sub, platform::kSharedDirMode); !st) return failed(st.error().What());

  auto report = [&](double f, std::string_view message) {
    if (progress) progress(f, message);
  };
  // The download, the rename and the removals go through the confined folder: a link put in
  // place of the add-on folder meanwhile leads none of them elsewhere.
  const std::string rel = sub + "/" + name;
  auto add_ons = dir->Sub(sub);
  if (!add_ons) return failed(add_ons.error().What());
  auto staged = add_ons->CreateTemp("", "." + name + ".kvdownload-", platform::kSharedFileMode);
  if (!staged) return failed(staged.error().What());
  auto& [file, temp_rel] = *staged;
  auto dropTemp = [&] { (void)add_ons->Remove(temp_rel); };
  report(0, "Downloading");
  progressWriter writer;
  if (progress) writer.on = [&](double f) { report(0.95 * f, "Downloading"); };
  const detail::Services& s = catalogue_->services();
  sources::FileHash hash{row.download_hash.algorithm, row.download_hash.hex};
  auto st = s.http.DownloadInto(
      ctx, std::string(base::TrimSpace(row.download_url)), file, hash,
      [&](std::int64_t received, std::int64_t total) { writer.Write(received, total); });
  if (Status closed = file.Close(); st && !closed) st = closed;
  if (!st) {
    dropTemp();
    return failed(st.error().What());
  }
  report(0.97, "Replacing the old file");
  if (auto moved = add_ons->Rename(temp_rel, name); !moved) {
    dropTemp();
    return failed(moved.error().What());
  }
  const std::string old(base::TrimSpace(row.file_name));
  if (!old.empty() && !base::EqualFold(old, name)) {
    auto old_rel = detail::safeRelative(folder, sub + "/" + lastElement(old));
    if (old_rel && *old_rel != rel) {
      // A file or a link by that name; never a folder.
      if (auto info = dir->Stat(*old_rel); info && info->type != platform::FileType::kDir) {
        (void)dir->Remove(*old_rel);
      }
    }
  }
  report(1, "Done");
  return ApplyResult{.ok = true,
                     .file_path = sub + "/" + name,
                     .plugin_type = pluginTypeFor(server_type),
                     .version = row.latest_version};
}

}  // namespace kv::catalogue
