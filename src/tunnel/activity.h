// What the tunnel clients say about themselves: one bounded in-memory activity log for the
// program (created by the run mode and handed down), each line scrubbed of credentials and
// tagged with the account that owned its tunnel, and the debug file that keeps the link lines
// across runs. Thread-safe.
//
// Lock order: the log's lock, then the registry's lock, then the account client's lock. Lines
// are recorded without holding any of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace kv::tunnel {

class Registry;

// Takes credentials out of a line: bearer credentials, values of secret-looking names, Farwire
// access tokens (by their prefix) and compact JSON web tokens become "[redacted]"; a line over
// 16,384 bytes is cut on a character boundary and marked; blanks around it go.
class Scrubber {
 public:
  // `token_prefix` is the fixed prefix the Farwire service gives its access tokens.
  explicit Scrubber(std::string token_prefix = "fwt_");
  ~Scrubber();
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;
  std::string operator()(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> bearer_, named_, token_, jwt_;
};

struct ActivityEntry {
  std::int64_t sequence = 0;
  std::chrono::system_clock::time_point time_utc{};
  std::string text;
  std::int64_t server_id = 0;
  std::string tunnel_id;
  std::string account_id;  // the owner id; never serialised
  bool is_general = false;
};
// {"sequence", "time_utc", "text", "server_id" (left out when 0), "tunnel_id" (left out when
// empty), "is_general"}.
base::OrderedJson ActivityEntryJson(const ActivityEntry& e);

// Whose lines these are: a registry and the hex SHA-256 of the signed-in account id. The empty
// owner (no registry) means that none could be established.
struct ActivityOwner {
  const Registry* registry = nullptr;
  std::string id;
  bool operator==(const ActivityOwner&) const = default;
};

// The owner as of now, from what the registry's account client already knows; never asks the
// network.
ActivityOwner CaptureActivityOwner(const Registry& m);
// The same for a tunnel being started: a signed-in client that does not know its account id
// yet asks the account service for the profile first (at most 5 s).
ActivityOwner CaptureActivityOwnerAsking(const Registry& m, const Context& ctx);

class ActivityLog {
 public:
  struct Options {
    std::size_t max_entries = 2000;
    std::size_t max_bytes = 200000;
    std::string token_prefix = "fwt_";
  };
  ActivityLog() : ActivityLog(Options{}) {}
  explicit ActivityLog(Options opts);

  // Records one line, scrubbed; dropped without an owner, without a server id or tunnel id
  // (unless general), or when nothing is left after scrubbing.
  void Record(const Registry* m, const std::string& owner_id, std::int64_t server_id,
              const std::string& tunnel_id, bool general, std::string_view text);

  // Lines of one server for the current owner, oldest first; empty when `owner` is not the
  // current owner of `m` (the sign-in changed) before, during or after the read.
  std::vector<ActivityEntry> ForOwner(const Registry& m, std::int64_t server_id,
                                      const ActivityOwner& owner) const;
  // ForOwner restricted to one tunnel and the server's lines that name no tunnel, together with
  // the owner's general lines (no server, no tunnel) newer than the server's last clear.
  std::vector<ActivityEntry> ForTunnel(const Registry& m, std::int64_t server_id,
                                       const std::string& tunnel_id,
                                       const ActivityOwner& owner) const;
  // Removes one tunnel's lines of a server (and the server's lines that name no tunnel) and
  // hides the general lines so far from that server; false when the owner is not current.
  bool ClearForTunnel(const Registry& m, std::int64_t server_id, const std::string& tunnel_id,
                      const ActivityOwner& owner);

  const Scrubber& scrubber() const { return scrub_; }
  std::size_t Size() const;
  std::size_t TextBytes() const;

 private:
  struct Rec {
    const Registry* registry;
    ActivityEntry entry;
  };
  bool ownerCurrent(const Registry& m, const ActivityOwner& owner) const;

  const Options opts_;
  const Scrubber scrub_;
  mutable std::mutex mu_;
  std::deque<Rec> recs_;
  // The sequence at a server's last clear, by registry, owner and server.
  std::map<std::tuple<const Registry*, std::string, std::int64_t>, std::int64_t> marks_;
  std::int64_t sequence_ = 0;
  std::size_t bytes_ = 0;
};

// Appends "[farwire] " + line to the tunnel debug file in the configuration folder (owner-only,
// scrubbed). When the file would pass its cap it is rotated to "<name>.1". Lines are written
// by a thread of its own, so a slow disk never holds up a tunnel; when that thread falls far
// behind, new lines are dropped.
class DebugFile {
 public:
  struct Options {
    std::string dir;  // "" for the configuration folder
    std::string name = "kv-discord-debug.log";
    std::uintmax_t rotate_at = 8 * 1024 * 1024;
    std::size_t max_queued = 4096;
    std::string token_prefix = "fwt_";
  };
  DebugFile() : DebugFile(Options{}) {}
  explicit DebugFile(Options opts);
  // Writes what is queued, then ends the writer.
  ~DebugFile();
  DebugFile(const DebugFile&) = delete;
  DebugFile& operator=(const DebugFile&) = delete;

  void Append(std::string_view line);
  // Waits until every line appended so far is written (tests, shutdown).
  void Flush();
  // The file's path; "" when no configuration folder could be found.
  const std::string& Path() const { return path_; }

 private:
  void writerLoop();
  void writeBatch(std::vector<std::string>& lines);

  const Options opts_;
  const Scrubber scrub_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread writer_;  // last: stops before what it uses goes away
};

// Where the lines of one tunnel client go: its owner, server and tunnel, the log and the debug
// file. A copyable value; an empty scope records nothing.
struct ActivityScope {
  std::shared_ptr<ActivityLog> log;
  std::shared_ptr<DebugFile> debug;
  ActivityOwner owner;
  std::int64_t server_id = 0;
  std::string tunnel_id;

  // An activity line.
  void Record(std::string_view text) const;
  // An activity line that also goes to the debug file.
  void Debugf(std::string_view text) const;
};

}  // namespace kv::tunnel
