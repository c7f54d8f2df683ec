// Scheduled backups: the server folder as a zip archive, one MySQL database as a dump, or both
// (the database first), kept on this PC or uploaded to the account's cloud backup storage.
// Local archives go to the server's "scheduled" backups folder, pruned to the 10 newest; dumps
// go to the server's backups folder (folders and files owner-only). A running Minecraft Java
// server stops saving its world while its folder is archived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "local/process.h"
#include "session/store.h"

namespace kv::automation {

struct BackupSettings {
  // After "save-all flush", before the archive starts.
  std::chrono::milliseconds save_pause = std::chrono::seconds(2);
  // A completion answered 409 is tried again after this times the attempts made so far.
  std::chrono::milliseconds complete_retry_step = std::chrono::milliseconds(1500);
  // Writes a dump of `database` into the file at `out_path`; null: the MySQL dump program with
  // the MySQL manager's login.
  std::function<Status(const Context&, const std::string& database, const std::string& out_path)>
      dump;
  // Where the MySQL manager's login is kept; the host hands its own.
  session::SharedStore store;
};

struct BackupEnv {
  api::Client* client = nullptr;
  // The server's runtime record, made when needed (for the pause of world saving).
  std::function<std::shared_ptr<local::Process>(std::int64_t)> session;
  BackupSettings settings;
};

// The backup a schedule asks for: (done, text). Done only when every part asked for succeeded;
// the text lists the successes, then the failures, joined by "; " ("Executed: " in front when
// all succeeded).
std::pair<bool, std::string> RunScheduledBackup(const Context& ctx, const BackupEnv& env,
                                                bool cloud, const api::Server& server,
                                                const api::Schedule& schedule);

// The three-step cloud upload of the file at `path` under `name`.
Status UploadBackup(const Context& ctx, const BackupEnv& env, std::int64_t server_id,
                    const std::string& path, const std::string& name);

// Where a cloud upload stopped, with what the account or the transport said there; callers
// word the failure for their own readers.
struct UploadFailure {
  enum class Step { kBegin, kSend, kComplete };
  Step step = Step::kBegin;
  std::string answer_error;        // the account's "error" of the last answer; "" when none
  std::optional<Error> transport;  // the last call that got no answer, or the send's error
  bool answered = false;           // the last call got an answer (or the wait after it was cut)
};

struct UploadSteps {
  // A completion answered 409 is tried again after this times the attempts made so far, up
  // to four attempts in all.
  std::chrono::milliseconds complete_retry_step = std::chrono::milliseconds(1500);
  // A completion that got no answer is tried again like a 409 (else it ends the upload).
  bool retry_unanswered = false;
};

// Takes an upload slot for `size` bytes, sends the file at `path` there and confirms it.
// Nothing when the account confirmed the upload.
std::optional<UploadFailure> RunBackupUpload(const Context& ctx, api::Client& client,
                                             std::int64_t server_id, const std::string& path,
                                             std::int64_t size, const std::string& name,
                                             const UploadSteps& steps);

}  // namespace kv::automation
