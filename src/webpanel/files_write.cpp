// The editor's save: its body is decoded while it arrives and the file's text goes straight to
// a staging file beneath the server's root, so that a save costs a few kilobytes of memory
// whatever its size, and is renamed over the file once it is complete.
#include "webpanel/detail/files.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/write_body.h"
#include "platform/file_modes.h"

namespace kv::webpanel::detail {

using platform::FileType;

// A save's body on its way into its staging file. The staging file goes on every way out unless
// the handler has put it in place.
class FileRoutes::WriteBody : public net::BodySink {
 public:
  explicit WriteBody(Gate g)
      : gate(std::move(g)),
        decoder({.begin = [this] { return restart(); },
                 .write = [this](std::string_view b) { return file.WriteAll(b); }}) {}
  ~WriteBody() override { drop(); }

  Status Write(std::string_view bytes) override {
    if (written) written = decoder.Feed(bytes);
    return written;
  }

  // An empty staging file in the root's top folder.
  Status restart() {
    drop();
    auto temp = gate.root.Dir().CreateTemp("", ".kestrova-write-", platform::kPrivateFileMode);
    if (!temp) return Fail(temp.error());
    file = std::move(temp->first);
    staged = std::move(temp->second);
    return Ok();
  }

  void drop() {
    if (file.Valid()) (void)file.Close();
    if (!staged.empty()) (void)gate.root.Dir().Remove(staged);
    staged.clear();
  }

  Gate gate;
  platform::File file;
  std::string staged;  // relative to the root
  WriteBodyDecoder decoder;
  Status written = Ok();
};

std::unique_ptr<net::BodySink> FileRoutes::stageWrite(net::Request& req, net::ResponseWriter& w) {
  auto g = authorizeFiles(req, w);
  if (!g) return nullptr;
  auto body = std::make_unique<WriteBody>(std::move(*g));
  if (auto st = body->restart(); !st) {
    return writeError(w, 500, body->gate.root.Shown(st.error().What())), nullptr;
  }
  return body;
}

void FileRoutes::handleWrite(net::Request& req, net::ResponseWriter& w) {
  auto* body = dynamic_cast<WriteBody*>(req.body_sink.get());
  if (body == nullptr) return writeError(w, 500, "The save did not arrive.");
  auto& root = body->gate.root;
  if (!body->written) return writeError(w, 500, root.Shown(body->written.error().What()));
  if (w.Ctx().Done()) return;
  if (auto st = body->decoder.Finish(); !st) return writeError(w, 500, root.Shown(st.error().What()));
  // A malformed body reads as empty fields; the text staged so far goes.
  if (body->decoder.Malformed() || !body->decoder.HasContent()) {
    if (auto st = body->restart(); !st) return writeError(w, 500, root.Shown(st.error().What()));
  }
  std::string requested = body->decoder.Path();
  auto rel = root.Resolve(requested);
  if (!rel) return writeError(w, 400, root.TooDeep(requested) ? kTooDeep : "Invalid path.");
  if (root.Hidden(*rel)) return writeError(w, 403, kSecretOwnerOnly);
  const auto& dir = root.Dir();
  std::string what = "write " + FileRoot::ReplyPath(*rel);
  if (rel->empty()) return writeError(w, 500, what + ": is a directory");
  // A file keeps its rights (a private configuration stays private, a script stays
  // executable); a new one gets the usual shared mode.
  int mode = platform::kSharedFileMode;
  if (auto info = dir.Stat(*rel)) {
    if (info->type == FileType::kDir) return writeError(w, 500, what + ": is a directory");
    if (info->type == FileType::kFile) mode = info->mode & platform::kPermissionBits;
  }
  std::string parent = parentRel(*rel);
  if (auto st = dir.MkdirAll(parent, platform::kSharedDirMode); !st) {
    return writeError(w, 500, root.Shown(st.error().What()));
  }
  Status st = body->file.SetMode(mode);
  auto closed = body->file.Close();
  if (st && !closed) st = closed;
  if (st) {
    if (auto info = dir.Stat(*rel); info && info->type == FileType::kDir) {
      st = Fail(Error(what + ": is a directory"));
    }
  }
  // Staged in the root's top folder and renamed over the file, so that a failed write leaves
  // the old content.
  if (st) st = dir.Rename(body->staged, *rel);
  if (!st) return writeError(w, 500, root.Shown(st.error().What()));
  body->staged.clear();
  if (auto server = host_.ServerByID(body->gate.id)) (void)host_.ReconcileServerPort(*server);
  writeOK(w);
}

}  // namespace kv::webpanel::detail
