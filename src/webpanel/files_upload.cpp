// The file manager's uploads: a file is staged beside its target and put in place, the replaced
// item guarded by a backup that is put back when the swap fails; an uploaded archive is unpacked
// by the extraction (files_extract.cpp).
#include <algorithm>

#include "base/strings.h"
#include "platform/file_modes.h"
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
  auto reserve =
      dir.CreateTemp(parentRel(to), ".kestrova-extract-backup-", platform::kPrivateFileMode);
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

}  // namespace

// An upload's body on its way into its staging file beneath the server's root. The staging file
// goes on every way out unless the handler has put it in place.
class FileRoutes::UploadBody : public net::BodySink {
 public:
  explicit UploadBody(Gate g) : gate(std::move(g)) {}
  ~UploadBody() override {
    if (file.Valid()) (void)file.Close();
    if (!staged.empty()) (void)gate.root.Dir().Remove(staged);
  }

  Status Write(std::string_view bytes) override {
    if (written) written = file.WriteAll(bytes);
    return written;
  }

  Gate gate;
  std::optional<UploadSlots::Slot> slot;
  platform::File file;
  std::string staged;     // the staging file, relative to the root
  std::string target;     // where the upload goes (upload) or unpacks (upload-zip)
  Status written = Ok();  // the first failure to take bytes
};

std::unique_ptr<FileRoutes::UploadBody> FileRoutes::admitUpload(net::Request& req,
                                                                net::ResponseWriter& w) {
  auto g = authorizeFiles(req, w);
  if (!g) return nullptr;
  auto body = std::make_unique<UploadBody>(std::move(*g));
  UploadBody* sink = body.get();
  // An account holds only so many uploads at once, and a session's end ends its uploads.
  if (auto slot = uploads_.Take(body->gate.session, [sink] { sink->Abort(); })) {
    body->slot.emplace(std::move(*slot));
  } else {
    writeError(w, 429, kTooManyUploads);
    return nullptr;
  }
  return body;
}

std::unique_ptr<net::BodySink> FileRoutes::stageUpload(net::Request& req, net::ResponseWriter& w) {
  auto body = admitUpload(req, w);
  if (!body) return nullptr;
  auto& root = body->gate.root;
  std::string name = req.Query("rel");
  if (base::TrimSpace(name).empty()) return writeError(w, 400, "Missing file name."), nullptr;
  std::string folder = req.Query("path");
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string requested = folder.empty() && req.Query("path").empty() ? name : folder + "/" + name;
  auto rel = root.Lexical(requested);
  if (!rel || rel->empty()) return writeError(w, 400, "Invalid path."), nullptr;
  if (root.Hidden(*rel)) return writeError(w, 403, kSecretOwnerOnly), nullptr;
  std::string parent = parentRel(*rel);
  if (root.ContainsLink(parent)) {
    return writeError(w, 400, "Symbolic-link paths are not supported."), nullptr;
  }
  const auto& dir = root.Dir();
  // A name this system reads as something else (on Windows a device or a stream) is refused
  // before a byte of the upload is taken.
  if (auto at = dir.Stat(*rel); !at && Is(at.error(), platform::ErrOutsideFolder)) {
    return writeError(w, 400, "Invalid path."), nullptr;
  }
  if (auto st = dir.MkdirAll(parent, platform::kSharedDirMode); !st) {
    return writeError(w, 500, st.error().What()), nullptr;
  }
  auto temp = dir.CreateTemp(parent, ".kestrova-upload-", platform::kPrivateFileMode);
  if (!temp) return writeError(w, 500, temp.error().What()), nullptr;
  body->file = std::move(temp->first);
  body->staged = std::move(temp->second);
  body->target = std::move(*rel);
  return body;
}

void FileRoutes::handleUpload(net::Request& req, net::ResponseWriter& w) {
  auto* body = dynamic_cast<UploadBody*>(req.body_sink.get());
  if (body == nullptr) return writeError(w, 500, "The upload did not arrive.");
  if (!body->written) return writeError(w, 500, body->written.error().What());
  // The session ended meanwhile: the upload ends with it.
  if (w.Ctx().Done()) return;
  const auto& dir = body->gate.root.Dir();
  (void)body->file.SetMode(platform::kSharedFileMode);
  if (auto st = body->file.Close(); !st) return writeError(w, 500, st.error().What());
  auto target = dir.Stat(body->target);
  if (!target && Is(target.error(), platform::ErrOutsideFolder)) {
    return writeError(w, 400, "Invalid path.");
  }
  if (!target && !Is(target.error(), ErrNotFound)) {
    return writeError(w, 500, target.error().What());
  }
  if (auto st = replacePath(dir, body->staged, body->target, target.has_value()); !st) {
    return writeError(w, 500, st.error().What());
  }
  body->staged.clear();
  writeJSON(w, 200, {{"ok", true}, {"saved", 1}});
}

std::unique_ptr<net::BodySink> FileRoutes::stageUploadZip(net::Request& req,
                                                          net::ResponseWriter& w) {
  auto body = admitUpload(req, w);
  if (!body) return nullptr;
  auto dest = body->gate.root.Resolve(req.Query("path"));
  if (!dest) return writeError(w, 400, "Invalid path."), nullptr;
  const auto& dir = body->gate.root.Dir();
  if (auto st = dir.MkdirAll(*dest, platform::kSharedDirMode); !st) {
    return writeError(w, 500, st.error().What()), nullptr;
  }
  // Staged in the destination, beneath the root's handle: the system's temporary folder may
  // be held in memory.
  auto temp = dir.CreateTemp(*dest, ".kestrova-upload-", platform::kPrivateFileMode);
  if (!temp) return writeError(w, 500, temp.error().What()), nullptr;
  body->file = std::move(temp->first);
  body->staged = std::move(temp->second);
  body->target = std::move(*dest);
  return body;
}

void FileRoutes::handleUploadZip(net::Request& req, net::ResponseWriter& w) {
  auto* body = dynamic_cast<UploadBody*>(req.body_sink.get());
  if (body == nullptr) return writeError(w, 500, "The upload did not arrive.");
  if (!body->written) return writeError(w, 500, body->written.error().What());
  if (w.Ctx().Done()) return;
  const auto& dir = body->gate.root.Dir();
  if (auto st = body->file.Close(); !st) return writeError(w, 500, st.error().What());
  auto zip = dir.OpenRead(body->staged);
  if (!zip) return writeError(w, 500, zip.error().What());
  auto saved = extractInto(w.Ctx(), body->gate.root, *zip, body->target);
  if (!saved) {
    if (cancelledBy(Fail(saved.error()), w.Ctx())) return;
    return writeError(w, Is(saved.error(), ErrExtractKindClash) ? 409 : 500,
                      saved.error().What());
  }
  writeJSON(w, 200, {{"ok", true}, {"saved", static_cast<std::int64_t>(*saved)}});
}

}  // namespace kv::webpanel::detail
