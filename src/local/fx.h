// FiveM and RedM (FXServer): importing an existing server folder, the program-managed tunnel
// block at the end of the live server.cfg, and txAdmin launches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "local/file_locks.h"
#include "platform/spawn.h"
#include "session/store.h"

namespace kv::local {

inline constexpr char kFXImportFile[] = ".kestrova-fximport.json";

// The inspection's result, the preview's reply and the content of the import record.
struct FXImportResult {
  std::string RootPath;       // "rootPath"
  std::string DataPath;       // "dataPath"
  std::string CfgPath;        // "cfgPath"
  std::string ArtifactPath;   // "artifactPath"
  std::string TxDataPath;     // "txDataPath"
  std::string Profile;        // "profile"
  int Port = 0;               // "port"
  bool Enhanced = false;      // "enhanced"
  bool NeedsRuntime = false;  // "needsRuntime"
  std::string Error;          // "error"
  std::string Summary;        // "summary"
  bool OK = false;            // "ok"

  base::Json ToJson() const;
  static std::optional<FXImportResult> FromJson(const base::Json& j);
};

bool IsFXServerGame(std::string_view slug);
// Inspects a chosen folder; every problem is a sentence in `Error` with `OK` false.
FXImportResult InspectFXImport(const std::string& game, const std::string& folder,
                               const std::string& runtime_folder);
// Writes start.bat (only when there is none) and the import record.
Status PrepareFXImport(const FXImportResult& r);
// The stored record, only when every check still holds.
std::optional<FXImportResult> ReadFXImport(const std::string& folder);

// The program that starts an FXServer runtime folder: the Linux build's run.sh (beside its
// alpine folder) or the Windows build's cfx-server.exe (Enhanced) / FXServer.exe, the kind this
// system runs first; "" when the folder holds neither.
std::string FXRuntimeLauncher(const std::string& artifact_dir, bool enhanced);

// Printable ASCII without the characters a batch file would interpret.
bool fxImportSafe(std::string_view s);
struct fxDiscoveredConfig {
  std::string data;
  std::string cfg;
  bool operator==(const fxDiscoveredConfig&) const = default;
};
struct FXDiscovery {
  std::vector<std::string> folders;
  std::vector<fxDiscoveredConfig> configs;
  std::vector<std::string> runtimes;
};
FXDiscovery discoverFXImport(const std::string& root);
std::string fxLauncherLiteral(const std::string& script_dir, const std::string& current,
                              std::string_view raw);
bool fxImportInside(const std::string& root, const std::string& path);
std::string fxImportAbs(const std::string& base, const std::string& path);

// --- The tunnel block of server.cfg ---
// Rewrites of server.cfg hold the file's lock of `locks` (the runtime's ConfigLocks); the
// txAdmin choice is read from `store`.
bool SyncFXProxyConfig(FileLocks& locks, const session::Store& store, std::int64_t server_id,
                       const std::string& folder, const std::string& game_slug,
                       const std::string& address);
struct FXTunnelEndpoint {
  std::string host;
  int port = 0;
  bool ok = false;
};
FXTunnelEndpoint FXParseTunnelAddress(std::string_view address);
std::string fxProxyBlock(std::string_view address);
// Rewrites the block of `cfg_path`, a regular file inside `folder` reached without a link.
bool fxWriteManagedBlock(FileLocks& locks, const std::string& folder, const std::string& cfg_path,
                         const std::string& block);
// The server.cfg the server runs with: txAdmin's profile copy when the server starts under
// txAdmin (TxAdminEnabled in `store`).
std::string FXResolveLiveServerCfg(const session::Store& store, std::int64_t server_id,
                                   const std::string& folder);
std::string fxFindTxAdminProfile(const std::string& folder);

// --- txAdmin ---
// Whether the server starts under txAdmin: the preference "txadmin_enabled_<id>".
bool TxAdminEnabled(const session::Store& store, std::int64_t server_id);
Status SetTxAdminEnabled(const session::Store& store, std::int64_t server_id, bool enabled);
// What a txAdmin start runs: the import record's runtime, else the runtime in `<folder>/server`
// (FXRuntimeLauncher; the Enhanced build before the Legacy one). "" when there is none.
std::string FXServerLauncher(const std::string& folder);
std::string FXTxAdminDataPath(const std::string& folder);
struct FXTxAdminCommand {
  platform::Command command;
  std::string process_name;
  bool ok = false;
};
FXTxAdminCommand txAdminCommandFor(const std::string& folder);
std::string txAdminHint(const std::string& folder);
bool isFatalLicenseOutputFor(std::string_view slug, std::string_view line);

}  // namespace kv::local
