// Update checks of a Minecraft server's add-ons: the account's registry of what the program
// installed, joined with the jars that lie in the add-on folder, each matched to its Modrinth or
// CurseForge project and compared with the newest file for the server's loader and Minecraft
// version; and applying one row's newer file.
//
// An UpdateChecker is made once (the web panel holds it) over the shared Catalogue and may be
// called from any thread at once: reports are kept per server for five minutes, one check runs
// per server at a time (a second caller waits and reads the first one's report), and inside a
// check at most four rows are looked up at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalogue/catalogue.h"

namespace kv::catalogue {

// How a row was tied to a catalogue project.
inline constexpr std::string_view kMatchRegistered = "registered";  // from the registry
inline constexpr std::string_view kMatchModID = "modid";  // the jar's mod id used as a slug
inline constexpr std::string_view kMatchName = "name";    // a name search
inline constexpr std::string_view kMatchNone = "none";    // not tied to a project

// One entry of the account's registry of installed add-ons.
struct RegisteredAddon {
  std::int64_t id = 0;      // "id"
  std::string source;       // "source"
  std::string external_id;  // "externalId": Modrinth project id, CurseForge mod id
  std::string slug;         // "slug", omitted when empty
  std::string name;         // "name"
  std::string version;      // "version", omitted when empty
  std::string file_path;    // "filePath": relative to the server folder, "/" or "\"
  std::string plugin_type;  // "pluginType"
  std::string icon_url;     // "iconUrl", omitted when empty

  // The plugin type ends with "modpack" (trimmed, any case).
  bool IsModpack() const;
  // The last element of the file path ("" for a blank path).
  std::string FileName() const;
};

// A digest the catalogue published for a file ("sha512", "sha1"); never sent to the browser.
struct PublishedHash {
  std::string algorithm;
  std::string hex;
};

// One row of a report.
struct AddonUpdate {
  std::string key;  // "reg:<id>" for a registered add-on, "file:<name>" for a jar only on disk
  std::string name;
  std::string file_name;
  std::int64_t registration_id = 0;
  std::string mod_id;
  std::string installed_version;
  std::string latest_version;
  bool has_update = false;
  bool matched = false;
  std::string match_kind;
  std::string source;
  std::string external_id;
  std::string slug;
  std::string icon_url;
  std::string project_url;
  std::string download_url;
  std::string download_file_name;
  std::string note;
  bool file_missing = false;
  PublishedHash download_hash;  // checked when the newer file is applied
};

// The server's registered modpack.
struct ModpackUpdate {
  std::int64_t registration_id = 0;
  std::string name;
  std::string source;
  std::string external_id;
  std::string slug;
  std::string icon_url;
  std::string installed_version;
  std::string latest_version;
  bool has_update = false;
  std::string note;
};

struct Report {
  bool supported = false;
  std::vector<AddonUpdate> items;
  std::optional<ModpackUpdate> modpack;
  std::chrono::system_clock::time_point checked_at{};
  std::string error;   // "Update check was cancelled." after a cancelled check
  std::string notice;  // a limit of the whole check (no CurseForge key), or ""

  int UpdateCount() const;
  int UnmatchedCount() const;
  int TotalCount() const { return static_cast<int>(items.size()); }
};

// The records under their JSON keys, empty optional fields left out.
base::Json ToJson(const RegisteredAddon& a);
base::Json ToJson(const AddonUpdate& u);
base::Json ToJson(const ModpackUpdate& m);
base::Json ToJson(const Report& r);

// The loader the checker handles for a server type: "forge", "fabric", "neoforge", "paper"
// (also for papermc, purpur, spigot, bukkit), else "".
std::string LoaderOf(std::string_view server_type);
// The Minecraft version and, when it has more than two parts, its first two ("1.20.1", "1.20");
// a blank version gives one empty entry.
std::vector<std::string> VersionFamily(std::string_view mc_version);
// The dotted number of a version or file name that is the add-on's own, not the Minecraft
// version it was built for ("sodium-fabric-0.5.8+mc1.20.1" with 1.20.1 gives "0.5.8").
std::string VersionToken(std::string_view text, std::string_view mc_version);
// -1, 0 or 1 comparing dotted numbers part by part (a missing part counts as 0).
int CompareTokens(std::string_view a, std::string_view b);
// Whether `latest` is newer than `installed`, and a note for the user (maybe empty). Lenient:
// versions without numbers count as an update (the registry names the exact project).
std::pair<bool, std::string> Evaluate(std::string_view installed, std::string_view latest,
                                      std::string_view mc_version, bool lenient);

// A fraction between 0 and 1 and what is being done.
using ProgressFunc = std::function<void(double fraction, std::string_view message)>;

struct ApplyResult {
  bool ok = false;
  std::string message;    // the failure text; "" on success
  std::string file_path;  // relative to the server folder, "/" separators
  std::string plugin_type;
  std::string version;
};

class UpdateChecker {
 public:
  struct Options {
    // How long a report is served; its age counts from the start of its check.
    std::chrono::seconds report_lifetime{300};
    // Look-ups in flight within one check.
    int max_lookups = 4;
    std::shared_ptr<const base::Clock> clock = base::SystemClock();
  };

  // `catalogue` supplies the outside services and their settings.
  explicit UpdateChecker(std::shared_ptr<const Catalogue> catalogue);
  UpdateChecker(std::shared_ptr<const Catalogue> catalogue, Options opts);
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // The server's report: the stored one while it is fresh, else a new check. The only error is
  // the context's, after a cancelled wait or check (such reports are never stored).
  Result<Report> Check(const Context& ctx, std::int64_t server_id, const std::string& folder,
                       std::string_view server_type, std::string_view mc_version,
                       const std::vector<RegisteredAddon>& addons);
  // The stored report while it is fresh.
  std::optional<Report> Cached(std::int64_t server_id) const;
  // Forgets the server's report.
  void Invalidate(std::int64_t server_id);

  // Replaces one row's installed jar with its newer file: downloaded beside its place under a
  // name of this call's own, then renamed over it; the old jar goes when its name differed.
  ApplyResult Apply(const Context& ctx, const std::string& folder, std::string_view server_type,
                    const ProgressFunc& progress, const AddonUpdate& row) const;

 private:
  struct Gate;
  Gate& gateFor(std::int64_t server_id);
  Report buildReport(const Context& ctx, const std::string& folder, std::string_view server_type,
                     const std::string& loader, std::string_view mc_version,
                     const std::vector<RegisteredAddon>& addons) const;

  std::shared_ptr<const Catalogue> catalogue_;
  Options opts_;
  mutable std::mutex store_mu_;  // guards reports_; never held with gates_mu_
  std::map<std::int64_t, Report> reports_;
  std::mutex gates_mu_;  // guards gates_ only; never held while waiting on a gate
  std::map<std::int64_t, std::shared_ptr<Gate>> gates_;
};

// The name under which a row's newer file is stored: the download's own, else the installed
// jar's, else the slug with ".jar", else "mod.jar"; always one safe path element.
std::string applyFileName(const AddonUpdate& row);

}  // namespace kv::catalogue
