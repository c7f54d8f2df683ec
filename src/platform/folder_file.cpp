#include "platform/folder_file.h"

#include <cerrno>
#include <filesystem>

#include "platform/paths.h"

namespace kv::platform {

namespace {

Error folderFileOutside(const std::string& folder, const std::string& path) {
  return Error(path + " does not lie inside " + folder + ": " + ErrOutsideFolder.name,
               &ErrOutsideFolder);
}

struct folderFileAt {
  ConfinedDir dir;
  std::string rel;
};

Result<folderFileAt> openFolderFile(const std::string& folder, const std::string& path) {
  auto rel = InsideFolder(folder, path);
  if (!rel) return Fail(rel.error());
  auto dir = ConfinedDir::Open(folder);
  if (!dir) return Fail(dir.error());
  return folderFileAt{std::move(*dir), std::move(*rel)};
}

}  // namespace

Result<std::string> InsideFolder(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = PathFromUTF8(path);
  std::string rel;
  if (p.is_absolute()) {
    std::string base = UTF8Of(PathFromUTF8(folder).lexically_normal());
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    fs::path r = p.lexically_normal().lexically_relative(PathFromUTF8(base));
    rel = r.generic_string();
    if (r.empty() || r.is_absolute()) return Fail(folderFileOutside(folder, path));
  } else {
    rel = p.generic_string();
  }
  // Checks the steps: no "..", no absolute remainder, no NUL.
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(folderFileOutside(folder, path));
  std::string out;
  for (const auto& part : *parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Result<FileInfo> StatInFolder(const std::string& folder, const std::string& path) {
  auto at = openFolderFile(folder, path);
  if (!at) return Fail(at.error());
  return at->dir.Stat(at->rel);
}

Status MkdirInFolder(const std::string& folder, const std::string& path, int mode) {
  auto at = openFolderFile(folder, path);
  if (!at) return Fail(at.error());
  return at->dir.MkdirAll(at->rel, mode);
}

Result<std::string> ReadInFolder(const std::string& folder, const std::string& path,
                                 std::size_t max) {
  auto at = openFolderFile(folder, path);
  if (!at) return Fail(at.error());
  auto file = at->dir.OpenRead(at->rel);
  if (!file) return Fail(file.error());
  auto tooLarge = [&] {
    return Fail(Error(at->dir.Join(at->rel) + " is larger than " + std::to_string(max) + " bytes"));
  };
  if (auto info = file->Stat(); info && info->size > max) return tooLarge();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > max) return tooLarge();
    out.append(buf, *n);
  }
  return out;
}

Status ReplaceInFolder(const std::string& folder, const std::string& path, std::string_view data,
                       int mode, ModeRule rule) {
  auto at = openFolderFile(folder, path);
  if (!at) return Fail(at.error());
  const ConfinedDir& dir = at->dir;
  const std::string& rel = at->rel;
  if (rel.empty()) return Fail(Error::FromErrno("write " + folder, EISDIR));
  int final_mode = mode;
  if (auto info = dir.Stat(rel)) {
    if (info->type == FileType::kDir)
      return Fail(Error::FromErrno("write " + dir.Join(rel), EISDIR));
    if (info->type != FileType::kFile) {
      return Fail(
          Error("write " + dir.Join(rel) + ": " + ErrOutsideFolder.name, &ErrOutsideFolder));
    }
    if (rule == ModeRule::kKeepExisting) final_mode = info->mode & 0777;
  } else if (!Is(info.error(), ErrNotFound)) {
    return Fail(info.error());
  }
  std::string parent;
  if (auto slash = rel.rfind('/'); slash != std::string::npos) parent = rel.substr(0, slash);
  // Made with its final rights, before a byte of the data is in it.
  auto temp = dir.CreateTemp(parent, ".kestrova-save-", final_mode);
  if (!temp) return Fail(temp.error());
  auto& [file, temp_rel] = *temp;
  Status st = file.WriteAll(data);
  if (Status closed = file.Close(); st && !closed) st = closed;
  if (st) st = dir.Rename(temp_rel, rel);
  if (!st) (void)dir.Remove(temp_rel);
  return st;
}

}  // namespace kv::platform
