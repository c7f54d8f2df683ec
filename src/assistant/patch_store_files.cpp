// The patch store's file access: every operation opens its own handle beneath the server
// folder or the recovery folder, checked against the identity taken when the store was made.
#include <string>

#include "assistant/detail/patch_record.h"
#include "assistant/detail/paths.h"
#include "assistant/patch_store.h"
#include "assistant/patch_text.h"
#include "base/crypto.h"
#include "platform/confined.h"
#include "platform/file_modes.h"

namespace kv::assistant {

namespace {

std::string storeNewHexId() {
  std::string id = base::NewUUID();
  std::erase(id, '-');
  return id;
}

// The folder opened beneath a handle, refused when it is no longer the folder the store was
// made with, or has become a link.
Result<platform::ConfinedDir> storeOpenRooted(const std::string& path, std::uint64_t volume,
                                              std::uint64_t index) {
  auto before = platform::StatPath(path, false);
  if (!before || before->type != platform::FileType::kDir || before->volume != volume ||
      before->index != index) {
    return Fail("patch directory changed or became linked");
  }
  auto dir = platform::ConfinedDir::Open(path);
  if (!dir) return Fail(dir.error());
  auto opened = dir->Stat("");
  if (!opened || opened->type != platform::FileType::kDir || opened->volume != volume ||
      opened->index != index) {
    return Fail("patch directory changed while opening it");
  }
  return std::move(*dir);
}

// Reads at most `limit` + 1 bytes, so a file longer than the limit shows as such.
Result<std::string> storeReadCapped(platform::File& f, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() <= limit) {
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto got = f.Read(buf, want);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

std::string storeParentOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

}  // namespace

Result<std::string> AiFilePatchStore::relative(std::string_view path) const {
  std::string slashed = detail::forwardSlashes(path);
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.find(':') != std::string_view::npos || slashed.starts_with('/')) {
    return Fail("patch path must be relative to the server root");
  }
  auto resolved = detail::resolveUnder(root_, path);
  if (!resolved || resolved->rel.empty()) {
    return Fail("patch path escapes the server sandbox or is linked");
  }
  return resolved->rel;
}

Result<AiFilePatchStore::FileBytes> AiFilePatchStore::readBytes(std::string_view path) const {
  auto rel = relative(path);
  if (!rel) return Fail(rel.error());
  auto dir = storeOpenRooted(root_, root_identity_.volume, root_identity_.index);
  if (!dir) return Fail(dir.error());
  auto info = dir->Stat(*rel);
  if (!info) {
    if (Is(info.error(), ErrNotFound)) return FileBytes{};
    return Fail(info.error());
  }
  if (info->type != platform::FileType::kFile || info->size > kPatchFileLimit) {
    return Fail("patches require a regular text file no larger than 512 KiB");
  }
  auto f = dir->OpenRead(*rel);
  if (!f) return Fail(f.error());
  auto opened = f->Stat();
  if (!opened || opened->type != platform::FileType::kFile || opened->volume != info->volume ||
      opened->index != info->index) {
    return Fail("file changed while reading the patch revision");
  }
  auto bytes = storeReadCapped(*f, kPatchFileLimit);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > kPatchFileLimit) return Fail("file exceeds the 512 KiB patch limit");
  return FileBytes{
      .bytes = std::move(*bytes), .exists = true, .mode = opened->mode & platform::kPermissionBits};
}

Status AiFilePatchStore::write(std::string_view path, std::string_view bytes, int mode,
                               std::string_view expected_revision) const {
  auto rel = relative(path);
  if (!rel) return Fail(rel.error());
  auto dir = storeOpenRooted(root_, root_identity_.volume, root_identity_.index);
  if (!dir) return Fail(dir.error());
  const std::string parent = storeParentOf(*rel);
  if (!parent.empty()) {
    if (auto st = dir->MkdirAll(parent, platform::kSharedDirMode); !st) return st;
  }
  rel = relative(path);
  if (!rel) return Fail(rel.error());

  const std::string temp =
      (parent.empty() ? "" : parent + "/") + ".kestrova-ai-" + storeNewHexId() + ".tmp";
  auto f = dir->Create(temp, mode, true);
  if (!f) return Fail(f.error());
  bool renamed = false;
  struct TempGuard {
    const platform::ConfinedDir& dir;
    const std::string& name;
    const bool& renamed;
    ~TempGuard() {
      if (!renamed) (void)dir.Remove(name);
    }
  } guard{*dir, temp, renamed};

  for (auto st : {f->SetMode(mode), f->WriteAll(bytes), f->Sync(), f->Close()}) {
    if (!st) return st;
  }
  auto now = readBytes(path);
  if (!now) return Fail(now.error());
  if (aiPatchRevision(now->bytes, now->exists) != expected_revision) {
    return Fail("file changed before atomic patch write; no overwrite performed");
  }
  if (now->exists && (now->mode & 0200) != (mode & 0200)) {
    return Fail("file permissions changed before atomic patch write; no overwrite performed");
  }
  rel = relative(path);
  if (!rel) return Fail(rel.error());
  if (auto st = dir->Rename(temp, *rel); !st) return st;
  renamed = true;
  return Ok();
}

Status AiFilePatchStore::removeCreated(std::string_view path,
                                       std::string_view expected_revision) const {
  auto rel = relative(path);
  if (!rel) return Fail(rel.error());
  auto dir = storeOpenRooted(root_, root_identity_.volume, root_identity_.index);
  if (!dir) return Fail(dir.error());
  auto now = readBytes(path);
  if (!now) return Fail(now.error());
  if (aiPatchRevision(now->bytes, now->exists) != expected_revision) {
    return Fail("file changed before rollback deletion");
  }
  return dir->Remove(*rel);
}

Status AiFilePatchStore::save(const AiPatchRecord& record) const {
  auto dir = storeOpenRooted(state_dir_, state_identity_.volume, state_identity_.index);
  if (!dir) return Fail(dir.error());
  std::string text = detail::encodePatchRecord(record);
  if (text.size() > kPatchRecordLimit) return Fail("patch recovery record exceeds its size limit");
  const std::string temp = ".patch-" + storeNewHexId() + ".tmp";
  auto f = dir->Create(temp, platform::kPrivateFileMode, true);
  if (!f) return Fail(f.error());
  bool renamed = false;
  struct TempGuard {
    const platform::ConfinedDir& dir;
    const std::string& name;
    const bool& renamed;
    ~TempGuard() {
      if (!renamed) (void)dir.Remove(name);
    }
  } guard{*dir, temp, renamed};
  for (auto st : {f->WriteAll(text), f->Sync(), f->Close()}) {
    if (!st) return st;
  }
  if (auto st = dir->Rename(temp, record.proposal.id + ".json"); !st) return st;
  renamed = true;
  return Ok();
}

Result<std::string> AiFilePatchStore::readRecordFile(const std::string& name) const {
  auto dir = storeOpenRooted(state_dir_, state_identity_.volume, state_identity_.index);
  if (!dir) return Fail(dir.error());
  auto info = dir->Stat(name);
  if (!info || info->type != platform::FileType::kFile || info->size > kPatchRecordLimit) {
    return Fail("patch recovery record is unavailable or invalid");
  }
  auto f = dir->OpenRead(name);
  if (!f) return Fail("patch recovery record is unavailable or invalid");
  auto text = storeReadCapped(*f, kPatchRecordLimit);
  if (!text) return Fail(text.error());
  if (text->size() > kPatchRecordLimit) return Fail("patch recovery record exceeds its size limit");
  return std::move(*text);
}

Result<AiPatchReadResult> AiFilePatchStore::Read(std::string_view path) const {
  auto rel = relative(path);
  if (!rel) return Fail(rel.error());
  auto file = readBytes(*rel);
  if (!file) return Fail(file.error());
  AiPatchReadResult out{.path = *rel, .revision = aiPatchRevision(file->bytes, file->exists)};
  if (!file->exists) {
    out.encoding = kEncodingUTF8;
    out.line_ending = "none";
    return out;
  }
  auto decoded = aiPatchDecode(file->bytes);
  if (!decoded) return Fail(decoded.error());
  out.text = std::move(decoded->text);
  out.encoding = std::move(decoded->encoding);
  out.line_ending = aiPatchLineEnding(out.text);
  return out;
}

}  // namespace kv::assistant
