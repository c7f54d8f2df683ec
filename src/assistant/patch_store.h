// The assistant's file patch store: revision-bound text patches of one server folder, with a
// recovery record for each in a private folder outside it. A patch is checked against the file
// unchanged now, keeps the file's encoding and line endings, and is validated before its record
// is saved; after approval the new bytes are written atomically, read back and checked, and the
// original restored at once when the check fails. A change made by anybody else meanwhile is
// never overwritten. An apply or rollback cut short by a crash is settled from the file's
// revision the next time its record is used.
//
// Every file operation runs beneath a handle of the server folder or of the recovery folder
// whose identity was taken when the store was made, and never follows a link. Propose, Get,
// Apply and Rollback hold the recovery folder's mutex (shared by every store of that folder)
// for their whole run; Read takes none. Stores are cheap and meant to be made per tool call.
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

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/file_modes.h"

namespace kv::assistant {

inline constexpr std::string_view kPatchStateProposed = "proposed";
inline constexpr std::string_view kPatchStateApplying = "applying";
inline constexpr std::string_view kPatchStateApplied = "applied";
inline constexpr std::string_view kPatchStateRollingBack = "rolling_back";
inline constexpr std::string_view kPatchStateRolledBack = "rolled_back";

inline constexpr std::string_view kPatchRolledBackSentence =
    "Original bytes and revision restored. Original application validity and running-server "
    "behavior were not revalidated.";

inline constexpr std::size_t kPatchFileLimit = 524'288;      // bytes before and after a patch
inline constexpr std::size_t kPatchRecordLimit = 2'097'152;  // bytes of one recovery record
inline constexpr std::size_t kPatchTextLimit = 16'000;       // characters of old and new text
inline constexpr std::chrono::seconds kPatchProposalLifetime{900};

// One proposal; its id is also the recovery id. JSON keys in this order.
struct AiPatchProposal {
  std::string id;                 // "id": 32 lower-case hex digits
  std::string path;               // "path": server-relative, "/" separated
  std::string before;             // "before": the old text as matched
  std::string after;              // "after": the new text in the file's line endings
  std::string diff;               // "diff"
  std::string expected_revision;  // "expected_revision": the file's revision when proposed
  std::string new_revision;       // "new_revision": the revision of the patched bytes
  std::string state;              // "state"
  std::string validation;         // "validation": the sentence of the patched bytes
};

// The outcome of Apply and Rollback.
struct AiPatchResult {
  std::string path;              // "path"
  std::string revision;          // "revision": the file's revision afterwards
  std::string state;             // "state"
  bool already_applied = false;  // "already_applied": the call only repeated a finished one
  std::string recovery_id;       // "recovery_id"
  std::string validation;        // "validation"

  base::OrderedJson ToJson() const;
  bool operator==(const AiPatchResult&) const = default;
};

// Apply gives a result, an error, or both when a failed check was undone: the error says why
// and the result shows the restored file.
struct AiPatchApplyOutcome {
  std::optional<AiPatchResult> result;
  std::optional<Error> error;
};

// Read of a file: the server-relative path with "/", its revision, text, encoding and
// line-ending names.
struct AiPatchReadResult {
  std::string path;
  std::string revision;
  std::string text;
  std::string encoding;
  std::string line_ending;
};

// The mutexes of the recovery folders, by lower-cased folder path; entries stay for the
// object's life. One per process, held by whoever makes the stores; thread-safe.
class AiPatchStoreLocks {
 public:
  std::shared_ptr<std::mutex> For(const std::string& state_dir);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

struct AiPatchStoreOptions {
  // The wall clock for record times and the proposal lifetime.
  std::shared_ptr<const base::Clock> clock = base::SystemClock();
};

struct AiPatchRecord;

class AiFilePatchStore {
 public:
  // The server folder with every link resolved, and the recovery folder.
  const std::string& Root() const { return root_; }
  const std::string& StateDir() const { return state_dir_; }

  Result<AiPatchReadResult> Read(std::string_view path) const;
  // A new proposal in state "proposed" whose record is on disk.
  Result<AiPatchProposal> Propose(std::string_view path, std::string_view expected_revision,
                                  std::string_view old_text, std::string_view new_text);
  Result<AiPatchProposal> Get(std::string_view id);
  AiPatchApplyOutcome Apply(std::string_view id);
  Result<AiPatchResult> Rollback(std::string_view id);

 private:
  friend Result<AiFilePatchStore> newAIFilePatchStore(std::string_view, std::string_view,
                                                      AiPatchStoreLocks&, AiPatchStoreOptions);
  struct Identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
  };
  struct FileBytes {
    std::string bytes;
    bool exists = false;
    int mode = platform::kPrivateFileMode;
  };

  AiFilePatchStore() = default;

  // File access (patch_store_files.cpp).
  Result<std::string> relative(std::string_view path) const;
  Result<FileBytes> readBytes(std::string_view path) const;
  Status write(std::string_view path, std::string_view bytes, int mode,
               std::string_view expected_revision) const;
  Status removeCreated(std::string_view path, std::string_view expected_revision) const;
  Status save(const AiPatchRecord& record) const;
  Result<std::string> readRecordFile(const std::string& name) const;

  // Record handling (patch_store.cpp).
  Result<AiPatchRecord> load(std::string_view id) const;
  Status restore(AiPatchRecord& record) const;
  Result<AiPatchResult> repeatedOutcome(const AiPatchRecord& record) const;
  bool expired(const AiPatchRecord& record) const;
  std::chrono::system_clock::time_point now() const;

  std::string root_;
  std::string state_dir_;
  Identity root_identity_;
  Identity state_identity_;
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<const base::Clock> clock_;
};

// Opens the store of `server_root` whose records live in `recovery_dir` (created owner-only, and
// refused inside the server folder).
Result<AiFilePatchStore> newAIFilePatchStore(std::string_view server_root,
                                             std::string_view recovery_dir,
                                             AiPatchStoreLocks& locks,
                                             AiPatchStoreOptions options = {});

// The recovery folder of a server: <config>/ai-patches/<host user id>/<server id>/<key>, the
// key being the first 16 bytes of the SHA-256 of the lower-cased, link-resolved absolute
// server folder in lower-case hex. `config_dir` is the program's configuration folder.
Result<std::string> aiPatchRecoveryDir(std::string_view config_dir, std::int64_t host_user_id,
                                       std::int64_t server_id, std::string_view server_folder);

}  // namespace kv::assistant
