// The file manager: one server's files from the browser. Every path a request names is taken
// relative to the server's root and every operation goes through one folder handle opened on
// that root (platform/confined.h), so no "..", link or link swapped in while a request runs can
// lead a read, write, delete or extraction outside it. Anything that is neither a regular file
// nor a folder counts as a link.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/host.h"
#include "net/http_server.h"
#include "platform/browser.h"
#include "platform/confined.h"
#include "webpanel/detail/gate.h"
#include "webpanel/detail/sessions.h"
#include "webpanel/detail/upload_slots.h"
#include "webpanel/file_limits.h"

namespace kv::webpanel::detail {

class RouteTable;

// The data moves through one buffer of this size per stream.
inline constexpr std::size_t kCopyBuffer = 256 * 1024;

// Names a path below the root may have. Nothing makes folders nested deeper (making a folder,
// saving, uploading, copying, moving, extracting), no path deeper is accepted, and walks do not
// go deeper; so every step of a walk costs at most this many names.
inline constexpr std::size_t kMaxPathDepth = 64;
// What a request that would nest folders deeper is told.
inline constexpr const char* kTooDeep = "Folders can be nested at most 64 levels deep.";
// The number of names in a relative path.
std::size_t pathDepth(std::string_view rel);

// "/a/b" and "a\b" alike: the requested path cleaned and taken below `base` (an absolute,
// cleaned folder). Leading slashes, drive letters and UNC prefixes are names below the base.
// The relative result ("" for the base itself), or nothing when it leaves the base.
std::optional<std::string> resolveLexical(std::string_view base, std::string_view requested);

// Two paths, each cleaned, equal without regard to letter case.
bool samePath(std::string_view a, std::string_view b);
// `target` is `base` or lies below it (relative, "/" separated, letter case ignored).
bool pathWithin(std::string_view base, std::string_view target);
// The request comes from this machine: its remote address is a loopback IP address, and it did
// not come through a tunnel relay.
bool isLoopback(const net::Request& req);
// The value of Content-Disposition for a download named `name`: a plain filename without
// quotes or line breaks, and the exact UTF-8 name in filename*.
std::string attachmentHeader(std::string_view name);
// "name.zip", then "name (2).zip" and so on for the item `rel` of `dir`; gives up after 10,000.
Result<std::string> availableZipPath(const platform::ConfinedDir& dir, const std::string& rel);

// Data from `read` to `write` in kCopyBuffer pieces until the end, watching `ctx` between them:
// the bytes written and the first error (the context's when it is done).
std::pair<std::uint64_t, Status> copyWithContext(
    const Context& ctx, const std::function<Status(std::string_view)>& write,
    const std::function<Result<std::size_t>(char*, std::size_t)>& read);

// One server's root for one request.
class FileRoot {
 public:
  // `path` is the absolute root folder.
  static Result<FileRoot> Open(const std::string& path);

  const platform::ConfinedDir& Dir() const { return dir_; }
  const std::string& Path() const { return base_; }
  // A requested path as a path relative to the root, or nothing when it leaves the root or
  // is deeper than kMaxPathDepth.
  std::optional<std::string> Lexical(std::string_view requested) const;
  // The requested path lies below the root but deeper than kMaxPathDepth.
  bool TooDeep(std::string_view requested) const;
  // Lexical, and no existing component of it is a link.
  std::optional<std::string> Resolve(std::string_view requested) const;
  // Some existing component of `rel` is a link or cannot be examined.
  bool ContainsLink(std::string_view rel) const;
  // "/" followed by `rel`.
  static std::string ReplyPath(std::string_view rel);
  // The absolute path of `rel`, for the desktop. Messages name items by their reply paths
  // (Dir's messages do as well): a guest never learns where the server's folder lies.
  std::string Abs(std::string_view rel) const;
  // `text` with the root's absolute path put as "/" (an error of the system, for a reply).
  std::string Shown(std::string_view text) const;
  // Keeps the top-level file `name` from the caller (listed, never read or changed): the
  // Discord bot's token file for anyone but the owner.
  void HideSecret(std::string name) { secret_ = std::move(name); }
  // `rel` is the hidden file, or (with `holding`) the root folder, which holds it.
  bool Hidden(std::string_view rel, bool holding = false) const;

 private:
  FileRoot(platform::ConfinedDir dir, std::string base)
      : dir_(std::move(dir)), base_(std::move(base)) {}
  platform::ConfinedDir dir_;
  std::string base_;
  std::string secret_;
};

// The refusal of a file route that would read or change the hidden file.
inline constexpr char kSecretOwnerOnly[] = "Owner only.";

// The folder that holds `rel` ("" for a top-level item) and its last name.
std::string parentRel(std::string_view rel);
std::string baseName(std::string_view rel);
std::string joinRel(std::string_view dir, std::string_view name);

// Removes `rel` and everything below it, watching `ctx` between items; links are removed,
// never followed; the work grows with the items, whatever the depth (local::RemoveTree).
Status removeAllContext(const Context& ctx, const platform::ConfinedDir& dir,
                        const std::string& rel);

// A staging item of a file operation beneath `dir`: it goes on every way out unless the
// operation put it in place. A file, link or empty folder (kFile), or a folder with all it holds
// (kTree); links are removed, never followed.
class StagedItem {
 public:
  enum class Kind { kFile, kTree };
  StagedItem(const platform::ConfinedDir& dir, Kind kind, std::string rel = "")
      : dir_(dir), kind_(kind), rel_(std::move(rel)) {}
  ~StagedItem() {
    if (rel_.empty()) return;
    (void)(kind_ == Kind::kFile ? dir_.Remove(rel_) : dir_.RemoveAll(rel_));
  }
  StagedItem(const StagedItem&) = delete;
  StagedItem& operator=(const StagedItem&) = delete;

  const std::string& Rel() const { return rel_; }
  void Set(std::string rel) { rel_ = std::move(rel); }
  // It was renamed into place: nothing is removed.
  void Placed() { rel_.clear(); }

 private:
  const platform::ConfinedDir& dir_;
  const Kind kind_;
  std::string rel_;
};

// An extraction never turns a folder into a file or a file into a folder: the folder's contents
// would be gone without a word. Such an extraction is refused whole, with this kind.
inline constexpr ErrorKind ErrExtractKindClash{"extract would change an item's kind"};

// At most a fixed number of holders per key at once (extractions per account). Thread-safe.
class KeyedSlots {
 public:
  // One holder; the place is given back when this goes.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    friend class KeyedSlots;
    Slot(KeyedSlots* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedSlots* owner_;
    std::string key_;
  };

  explicit KeyedSlots(int per_key) : per_key_(per_key) {}
  // A place for one more holder of `key`, or nothing when it has its share.
  std::optional<Slot> Take(const std::string& key);

 private:
  void release(const std::string& key);
  const int per_key_;
  std::mutex mu_;
  std::map<std::string, int> held_;
};

// The file manager's routes.
class FileRoutes {
 public:
  // `opener` shows items in the file browser; never null.
  FileRoutes(host::Host& host, SessionStore& sessions, UploadSlots& uploads, FileLimits limits,
             std::shared_ptr<platform::BrowserOpener> opener);
  void Register(RouteTable& t);

 private:
  struct Gate {
    std::int64_t id = 0;
    FileRoot root;
    host::PanelSession session;
    std::int64_t account = 0;  // the signed-in account's user id
  };
  class UploadBody;
  // Every file route's gate: a server of this PC and the files permission.
  static RouteGate fileGate();
  // The server's files as the caller reaches them (the txAdmin profile for an FX server in
  // txAdmin mode); without them the reply is written.
  std::optional<Gate> fileRootOf(const Caller& caller, net::ResponseWriter& w);
  // The gate and the root at once, for the uploads, whose stage runs before any handler.
  std::optional<Gate> authorizeFiles(net::Request& req, net::ResponseWriter& w);

  void handleList(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleRead(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  // A save from the editor: the gate and a staging file before the body arrives (stageWrite),
  // the body decoded into that file as it comes, the move into place once it is in.
  class WriteBody;
  std::unique_ptr<net::BodySink> stageWrite(net::Request& req, net::ResponseWriter& w);
  void handleWrite(net::Request& req, net::ResponseWriter& w);
  void handleMkdir(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleRename(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleDelete(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleCopy(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleReveal(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  void handleDownload(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleFolderDownload(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBatchDownload(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleArchive(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void handleBatchArchive(net::Request& req, net::ResponseWriter& w, const Caller& caller);

  void handleExtract(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  // What an extraction would meet, before it runs: the files it would replace and the items
  // whose kind it would change (which it refuses), so that the browser can ask first.
  void handleExtractCheck(net::Request& req, net::ResponseWriter& w, const Caller& caller);
  void extract(net::Request& req, net::ResponseWriter& w, const Caller& caller, bool dry_run);
  // Uploads: the gate, the account's upload slot and the staging file before the body arrives
  // (stage...), the move into place or the unpacking once it is in (handle...).
  std::unique_ptr<UploadBody> admitUpload(net::Request& req, net::ResponseWriter& w);
  std::unique_ptr<net::BodySink> stageUpload(net::Request& req, net::ResponseWriter& w);
  std::unique_ptr<net::BodySink> stageUploadZip(net::Request& req, net::ResponseWriter& w);
  void handleUpload(net::Request& req, net::ResponseWriter& w);
  void handleUploadZip(net::Request& req, net::ResponseWriter& w);
  // Unpacks the zip archive open as `zip` (opened through the root's handle) into the folder
  // `dest_rel` of `root` through a staging folder; the number of files written. The end of
  // `ctx` stops it at any point and undoes what it did.
  Result<std::uint64_t> extractInto(const Context& ctx, const FileRoot& root, platform::File& zip,
                                    const std::string& dest_rel);

  host::Host& host_;
  SessionStore& sessions_;
  UploadSlots& uploads_;
  const FileLimits limits_;
  const std::shared_ptr<platform::BrowserOpener> opener_;
  KeyedSlots extractions_{kMaxExtractionsPerAccount};
};

}  // namespace kv::webpanel::detail
