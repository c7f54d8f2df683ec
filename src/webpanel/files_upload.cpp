// The file manager's uploads: a file is staged beside its target and put in place, the replaced
// item guarded by a backup that is put back when the swap fails; an uploaded archive is unpacked
// by the extraction (files_extract.cpp).
#include <algorithm>

#include "base/strings.h"
#include "webpanel/detail/files.h"
#include "webpanel/detail/panel.h"

namespace kv::webpanel::detail {

using platform::FileType;

namespace {

bool cancelledBy(const Status& st, const Context& ctx) {
  return !st && ctx.Done() && (Is(st.error(), ErrCanceled) || Is(st.error(), ErrDeadlineExceeded));
}

// Puts `from` at `to`. An item already at `to` is moved aside to a reserved backup name first
// and put back when the swap fails; a backup that cannot be put back is reported.
Status replacePath(const platform::ConfinedDir& dir, const std::string& from, const std::string& to,
                   bool exists) {
  if (!exists) return dir.RenameNoReplace(from, to);
  auto reserve = dir.CreateTemp(parentRel(to), ".kestrova-extract-backup-", 0600);
  if (!reserve) return Fail(reserve.error());
  std::string backup = reserve->second;
  auto closed = reserve->first.Close();
  if (auto st = dir.Remove(backup); !st) return st;
  if (!closed) return closed;
  if (auto st = dir.Rename(to, backup); !st) return st;
  auto swapped = dir.RenameNoReplace(from, to);
  if (swapped) return removeAllContext(Context::Background(), dir, backup);
  if (auto restored = dir.RenameNoReplace(backup, to); !restored) {
    return Fail(Error(swapped.error().What() + "; the previous item could not be put back (" +
                      restored.error().What() + ") and is kept as " + dir.Join(backup)));
  }
  return swapped;
}

// How copying a request body into a file ended.
struct BodyCopy {
  Status st;
  bool read_failed = false;  // the body could not be read: the client is gone or over the cap
};

// Copies the request body into `file` as it arrives, one buffer at a time, stopping when `ctx`
// ends.
BodyCopy writeBody(const Context& ctx, net::Request& req, platform::File& file) {
  BodyCopy out;
  std::string_view held = req.body;
  out.st = copyWithContext(
               ctx, [&](std::string_view b) { return file.WriteAll(b); },
               [&](char* b, std::size_t len) -> Result<std::size_t> {
                 if (req.body_stream != nullptr) {
                   auto n = req.body_stream->Read(b, len);
                   if (!n) out.read_failed = true;
                   return n;
                 }
                 std::size_t k = std::min(len, held.size());
                 std::copy_n(held.data(), k, b);
                 held.remove_prefix(k);
                 return k;
               })
               .second;
  return out;
}

}  // namespace

void FileRoutes::handleUpload(net::Request& req, net::ResponseWriter& w) {
  auto g = authorizeFiles(req, w);
  if (!g) return;
  auto slot = uploads_.Take(g->session);
  if (!slot) return writeError(w, 429, kTooManyUploads);
  std::string name = req.Query("rel");
  if (base::TrimSpace(name).empty()) return writeError(w, 400, "Missing file name.");
  std::string folder = req.Query("path");
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string requested = folder.empty() && req.Query("path").empty() ? name : folder + "/" + name;
  auto rel = g->root.Lexical(requested);
  if (!rel || rel->empty()) return writeError(w, 400, "Invalid path.");
  std::string parent = parentRel(*rel);
  if (g->root.ContainsLink(parent)) {
    return writeError(w, 400, "Symbolic-link paths are not supported.");
  }
  const auto& dir = g->root.Dir();
  if (auto st = dir.MkdirAll(parent, 0755); !st) return writeError(w, 500, st.error().What());
  auto temp = dir.CreateTemp(parent, ".kestrova-upload-", 0600);
  if (!temp) return writeError(w, 500, temp.error().What());
  std::string staged = temp->second;
  struct Cleanup {
    const platform::ConfinedDir& dir;
    std::string& rel;
    ~Cleanup() {
      if (!rel.empty()) (void)dir.Remove(rel);
    }
  } cleanup{dir, staged};
  auto copied = writeBody(w.Ctx(), req, temp->first);
  if (!copied.st) {
    (void)temp->first.Close();
    // A body that could not be read ends the request without a reply (the server answers one
    // over its cap).
    if (copied.read_failed || cancelledBy(copied.st, w.Ctx())) return;
    return writeError(w, 500, copied.st.error().What());
  }
  (void)temp->first.SetMode(0644);
  if (auto st = temp->first.Close(); !st) return writeError(w, 500, st.error().What());
  auto target = dir.Stat(*rel);
  if (!target && !Is(target.error(), ErrNotFound)) {
    return writeError(w, 500, target.error().What());
  }
  if (auto st = replacePath(dir, staged, *rel, target.has_value()); !st) {
    return writeError(w, 500, st.error().What());
  }
  staged.clear();
  writeJSON(w, 200, {{"ok", true}, {"saved", 1}});
}

void FileRoutes::handleUploadZip(net::Request& req, net::ResponseWriter& w) {
  auto g = authorizeFiles(req, w);
  if (!g) return;
  auto slot = uploads_.Take(g->session);
  if (!slot) return writeError(w, 429, kTooManyUploads);
  auto dest = g->root.Resolve(req.Query("path"));
  if (!dest) return writeError(w, 400, "Invalid path.");
  const auto& dir = g->root.Dir();
  if (auto st = dir.MkdirAll(*dest, 0755); !st) return writeError(w, 500, st.error().What());
  // Staged in the destination, beneath the root's handle: the system's temporary folder may
  // be held in memory.
  auto temp = dir.CreateTemp(*dest, ".kestrova-upload-", 0600);
  if (!temp) return writeError(w, 500, temp.error().What());
  struct Cleanup {
    const platform::ConfinedDir& dir;
    std::string rel;
    ~Cleanup() { (void)dir.Remove(rel); }
  } cleanup{dir, temp->second};
  auto copied = writeBody(w.Ctx(), req, temp->first);
  if (!copied.st) {
    (void)temp->first.Close();
    if (copied.read_failed || cancelledBy(copied.st, w.Ctx())) return;
    return writeError(w, 500, copied.st.error().What());
  }
  if (auto st = temp->first.Close(); !st) return writeError(w, 500, st.error().What());
  auto zip = dir.OpenRead(temp->second);
  if (!zip) return writeError(w, 500, zip.error().What());
  auto saved = extractInto(w.Ctx(), g->root, *zip, *dest);
  if (!saved) {
    if (cancelledBy(Fail(saved.error()), w.Ctx())) return;
    return writeError(w, 500, saved.error().What());
  }
  writeJSON(w, 200, {{"ok", true}, {"saved", static_cast<std::int64_t>(*saved)}});
}

}  // namespace kv::webpanel::detail
