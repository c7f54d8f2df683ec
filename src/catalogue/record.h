// An install and its record with the account, as one step per server: every front end (web
// panel, terminal UI, assistant) installs through it, so that an item is never recorded twice on
// one server, however many installs of it run at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/catalogue.h"

namespace kv::catalogue {

// What InstallAndRecord did.
struct RecordedInstall {
  InstallResult installed;
  // The account's record of the item; 0 when it could not be recorded.
  std::int64_t record_id = 0;
  // An earlier record of the same item was brought up to date instead of a second one made.
  bool replaced = false;
  // The account's reply when recording failed ("" when it worked).
  std::string record_error;
};

using InstallStep = std::function<Result<InstallResult>(const Context&)>;
// Removes what an earlier install of the item left at another place (its old file).
using RemoveStep = std::function<void(const api::InstalledPluginInfo& old)>;

// Installs the item `record` names (source and external id; its name, slug and icon are kept)
// on `server` through `install`, then records it: an item already recorded on the server is
// installed again in place and its record updated, never recorded twice (`remove_old`, when
// given, removes the earlier files when they lay elsewhere). Installs of one server
// run one at a time (a lock in the server folder holds across threads and processes). Without a
// client the files are installed and nothing is recorded.
Result<RecordedInstall> InstallAndRecord(const Context& ctx, api::Client* client,
                                         const api::Server& server,
                                         api::InstalledPluginCreate record,
                                         const InstallStep& install,
                                         const RemoveStep& remove_old = nullptr);

}  // namespace kv::catalogue
