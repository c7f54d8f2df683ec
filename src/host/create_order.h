// The create order every front end follows: where the new server goes (the folder checks and
// the hold on the folder), then its install (or the adoption of an FX server folder), Bedrock
// cross-play where asked, and its registration with the account. Each front end asks its own
// questions first and words the refusals and steps its own way; the order itself is this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "host/create.h"
#include "install/install.h"

namespace kv::host {

class Host;

// Why a folder cannot take a new server; each front end has its sentence for each.
enum class FolderRefusal {
  kNone,
  kUnresolved,      // the automatic folder could not be worked out (`why` says why)
  kNoFolder,        // nothing to install into
  kDriveRoot,       // the root of a drive or share
  kSteamPath,       // SteamCMD cannot work under a path that is not plain ASCII
  kPlainASCIIPath,  // FiveM/RedM under a path that is not plain ASCII
  kNoParent,        // the parent is missing and cannot be made
  kOccupied,        // it holds something, or another create holds it
  kNoServerHere,    // the game has no server for this system (`why` says so)
};

struct FolderCheck {
  FolderRefusal refusal = FolderRefusal::kNone;
  std::string folder;  // the folder as resolved (also when refused after resolving)
  std::string why;     // with kUnresolved and kNoServerHere
  bool OK() const { return refusal == FolderRefusal::kNone; }
};

// The folder a server of `slug` goes into: `path` as given, or under `automatic` the folder
// Kestrova picks for it; refused when it cannot take the server. `drive_root` is the front
// end's rule for a volume's root. Reads the disk, changes nothing.
FolderCheck CheckCreateFolder(std::string_view slug, const std::string& path, bool automatic,
                              bool (*drive_root)(std::string_view));

// The folder holds something or a create holds it.
bool FolderTaken(CreateFolders& folders, const std::string& folder);

// The game runs on the product's own operating system (no platform flag counts as every one).
bool GameRunsHere(const api::Game& g);

// The account has a Discord account linked, as a bot server needs.
bool DiscordLinked(const Context& ctx, api::Client& client);

// Which missing parent folders of a new server's folder a create makes.
enum class Parents {
  kOneMissing,  // one level; a folder missing further up is refused (kNoParent)
  // Every level; one that cannot be made is left for the installer to report.
  kAnyMissing,
};

// What a create made on disk for its server and the hold on its folder, until the create ends.
class CreateSite {
 public:
  CreateSite() = default;
  CreateSite(CreateSite&&) noexcept = default;
  CreateSite& operator=(CreateSite&&) noexcept = default;

  // The folder held for the install; "" when nothing is held (an FX folder adopted as it is).
  const std::string& Folder() const;
  bool Holds() const { return hold_.has_value(); }
  // A later check refused: what the hold and the parent step made goes again, and the hold ends.
  void Undo();
  // An install that wrote nothing leaves nothing: the folders made here go while still empty.
  void DropEmpty();
  // Lets the folder go, for a new create to take it.
  void Release() { hold_.reset(); }

 private:
  friend FolderRefusal PrepareCreateSite(CreateFolders&, const std::string&, bool, Parents, bool,
                                         CreateSite&);
  std::optional<CreateFolders::Hold> hold_;
  std::vector<std::string> made_parents_;  // deepest first
};

// Makes the missing parents of `folder` as `parents` allows, then holds the folder when
// `reserve`: `exact` refuses an occupied or held folder, otherwise its first free variant is
// taken. On a refusal nothing made stays.
FolderRefusal PrepareCreateSite(CreateFolders& folders, const std::string& folder, bool exact,
                                Parents parents, bool reserve, CreateSite& site);

// One new server, its folder already checked and held.
struct CreateOrder {
  // What the installer is asked; `install.path` is the site's folder (or the adopted folder).
  install::Options install;
  // Adds Bedrock cross-play (Paper and Purpur without a pack) after the install.
  bool crossplay = false;
  bool tx_admin = false;  // start it under txAdmin (FiveM and RedM only)
  // Adopts the FX server folder `install.path` (with the runtime under `import_runtime`) in
  // place of an install.
  bool import_existing = false;
  std::string import_runtime;
};

// The progress of an order. `install` gets the installer's own entries (fractions 0..1); `step`
// the order's own, which the front end must not drop.
struct CreateProgress {
  install::Progress install;
  install::Progress step;
};

// The texts of the order's own steps, in the front end's language.
struct CreateStepTexts {
  std::string reading_import;
  std::string crossplay;
  std::string registering;
};

struct CreateOutcome {
  std::optional<Error> error;
  // The files are in place and only the registration failed; they are kept.
  bool installed = false;
  Registered server;  // its warning holds every later step that did not succeed
};

// Installs (or adopts) and registers the server. `work` runs the install, `account` the
// registration. A failed install removes the folders the site made while they are still empty.
CreateOutcome RunCreate(const Context& work, const Context& account,
                        const install::Installer& installer, api::Client& client, Host* catalogue,
                        CreateOrder order, CreateSite& site, const CreateProgress& progress,
                        const CreateStepTexts& texts);

}  // namespace kv::host
