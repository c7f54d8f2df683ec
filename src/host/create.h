// What every front-end that creates a server shares: holding the chosen folder so that no two
// creates install into one folder, and registering an installed server with the account (the
// server record, a modpack as the server's installed plugin, the txAdmin preference).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "install/install.h"

namespace kv::host {

class Host;

// Folders of creates that have passed their checks and not yet finished. One per process (the
// Host's), shared by the web panel and the terminal UI. Thread-safe.
class CreateFolders {
 public:
  // A folder held for one create; let go when the hold goes.
  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold();

    const std::string& Path() const { return path_; }
    // The reservation made the folder (it did not exist before).
    bool Created() const { return created_; }

   private:
    friend class CreateFolders;
    Hold(CreateFolders* owner, std::string path, bool created)
        : owner_(owner), path_(std::move(path)), created_(created) {}
    CreateFolders* owner_;
    std::string path_;
    bool created_;
  };

  // Makes the folder with an exclusive create, so that of two creates (also of two processes)
  // only one gets it, and holds it. An occupied or held folder is refused when `exact`, else
  // its first free variant ("-2", ...) is taken. Nothing when no folder could be had.
  std::optional<Hold> Reserve(const std::string& folder, bool exact);
  // The folder is held by a create now.
  bool Held(const std::string& folder) const;

 private:
  void release(const std::string& path);

  mutable std::mutex mu_;
  std::set<std::string> held_;
};

// An installed server, ready to be registered.
struct NewServer {
  std::string name;
  std::int64_t game_id = 0;
  std::string slug;  // lower case
  std::string folder;
  std::int64_t port = 0;
  install::InstallResult installed;
  // The pack the install was asked for; recorded when the install reports its outcome.
  std::optional<install::ModpackItem> modpack;
  bool tx_admin = false;  // start it under txAdmin (FiveM and RedM only)
  // The user's own folder (an import), which deleting the server must never take away; any
  // other folder is marked as made here for the new server.
  bool existing_folder = false;
};

struct Registered {
  std::int64_t id = 0;  // 0 when the service's reply carried no server
  // A later step that did not succeed; the server is registered all the same.
  std::string warning;
};

// Registers the server with this device's id, the install's game version and server type; then
// marks the folder as this server's (unless it is the user's own), records the pack as the new
// server's installed plugin and stores the txAdmin preference.
// `catalogue`, when given, learns the new server at once. The error is the call's, or the
// service's sentence when it refused; the installed files are never touched.
Result<Registered> RegisterNewServer(const Context& ctx, api::Client& client, Host* catalogue,
                                     const NewServer& s);

}  // namespace kv::host
