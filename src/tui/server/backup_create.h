// Backups made from the server screen: the server folder as a zip archive, written into this
// PC's backup folder for the server, or built in a staging folder, uploaded to the account's
// cloud backup storage and confirmed. The server keeps running; its files are read as they are.
// Both run in the background and report as one ServerMutationMsg of kind "backups".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "tui/server/messages.h"
#include "tui/services.h"

namespace kv::tui {

// Whether the server folder a backup was asked for is there: looked at in the background, since
// a folder on a network share can take its time to answer.
struct BackupFolderMsg {
  std::int64_t server_id = 0;
  std::string dest;  // "local" or "cloud"
  std::string folder;
  bool found = false;
};

// A wait between two confirmations; false when `ctx` ended first.
using BackupSleep = std::function<bool(const Context&, std::chrono::milliseconds)>;

// The folder archived as `name` into the server's local backup folder.
ServerMutationMsg runLocalBackup(const Services& svc, std::int64_t server_id,
                                 const std::string& folder, const std::string& name);
// The folder archived in a new staging folder inside `temp_dir` ("kvbackup-" and a random part),
// uploaded as `name` and confirmed; a confirmation answered 409 is asked again after 1.5, 3, 4.5
// and 6 seconds. The staging folder is removed however the upload ends.
ServerMutationMsg runCloudBackup(const Services& svc, std::int64_t server_id,
                                 const std::string& folder, const std::string& name,
                                 const std::string& temp_dir, const BackupSleep& sleep);

}  // namespace kv::tui
