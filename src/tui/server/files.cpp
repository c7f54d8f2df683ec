// The file browser of the Files section: folders of the server read beneath the server folder
// (a name, a link or ".." never leads outside it), sorted folders first, and the pane.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/confined.h"
#include "platform/paths.h"
#include "tui/server/format.h"
#include "tui/server/scene.h"
#include "tui/style/safe.h"

namespace kv::tui {

namespace {

namespace fs = std::filesystem;

// Lexically clean, without a trailing separator (a root keeps its own). The names keep the
// system's spelling.
fs::path filesClean(const fs::path& p) {
  fs::path out = p.lexically_normal();
  while (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

std::string filesLower(std::string_view s) { return base::ToLower(s); }

// The names of `path` below `folder`, joined with "/", for a path that IsWithin places there;
// both clean. Counted off name by name: the system may spell the folder's part of the path in
// another letter case or with a trailing dot that it does not read.
std::string filesBelow(const fs::path& path, const fs::path& folder) {
  auto it = path.begin();
  for (auto f = folder.begin(); f != folder.end() && it != path.end(); ++f) ++it;
  std::string out;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '/';
    out += platform::UTF8Of(*it);
  }
  return out;
}

}  // namespace

bool withinRoot(std::string_view root, std::string_view path) {
  if (root.empty()) return false;
  std::error_code ec;
  fs::path r = filesClean(fs::absolute(platform::PathFromUTF8(root), ec));
  if (ec) return false;
  fs::path p = filesClean(fs::absolute(platform::PathFromUTF8(path), ec));
  if (ec) return false;
  if (!platform::IsWithin(platform::UTF8Of(p), platform::UTF8Of(r))) return false;
  // A first name that begins with two dots is refused as well ("..old", or "..\x" where a
  // backslash is part of a name).
  return !filesBelow(p, r).starts_with("..");
}

std::string fileManagerPath(std::string_view root, std::string_view folder) {
  auto slashed = [](std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return filesClean(platform::PathFromUTF8(out));
  };
  const fs::path r = slashed(root);
  if (r.empty() || r == ".") return "root";
  const fs::path f = slashed(folder);
  if (!platform::IsWithin(platform::UTF8Of(f), platform::UTF8Of(r))) return "root";
  const std::string s = filesBelow(f, r);
  return s.empty() || s == "." ? "root" : "root / " + s;
}

Result<FolderListing> listServerFolder(const std::string& root, const std::string& requested) {
  const std::string clean = platform::UTF8Of(filesClean(platform::PathFromUTF8(requested)));
  const std::string folder = withinRoot(root, clean) ? clean : root;
  std::error_code ec;
  const fs::path abs_root = filesClean(fs::absolute(platform::PathFromUTF8(root), ec));
  const fs::path abs_folder = filesClean(fs::absolute(platform::PathFromUTF8(folder), ec));
  const std::string rel = filesBelow(abs_folder, abs_root);
  // The folder is opened beneath the server folder: a link on the way is refused, not followed.
  auto top = platform::ConfinedDir::Open(root);
  if (!top) return std::unexpected(top.error());
  platform::ConfinedDir dir = *top;
  if (!rel.empty() && rel != ".") {
    auto sub = top->Sub(rel);
    if (!sub) return std::unexpected(sub.error());
    dir = std::move(*sub);
  }
  auto names = dir.List("");
  if (!names) return std::unexpected(names.error());
  FolderListing out{.cwd = folder};
  for (const auto& e : *names) {
    auto info = dir.Stat(e.name);
    // Links are not followed: they could lead anywhere.
    if (!info || info->type == platform::FileType::kLink) continue;
    out.entries.push_back(FileEntry{
        .name = e.name,
        .path = platform::UTF8Of(platform::PathFromUTF8(folder) / platform::PathFromUTF8(e.name)),
        .dir = info->type == platform::FileType::kDir,
        .size = static_cast<std::int64_t>(info->size),
        .mod = info->mtime});
  }
  std::sort(out.entries.begin(), out.entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return filesLower(a.name) < filesLower(b.name);
  });
  return out;
}

Status openPath(const Services& svc, const std::string& path) {
  return svc.desktop->Reveal(path, false);
}

Cmd ServerScene::loadFiles(const std::string& path) const {
  return Cmd([id = m_.server.id.Int(), root = m_.file_root, path] {
    ServerFilesMsg m{.server_id = id};
    if (auto r = listServerFolder(root, path)) {
      m.cwd = std::move(r->cwd);
      m.entries = std::move(r->entries);
    } else {
      m.err = r.error();
    }
    return Msg(std::move(m));
  });
}

Cmd ServerScene::onFiles(const ServerFilesMsg& m) {
  if (m.server_id != m_.server.id.Int()) return {};
  m_.file_err.clear();
  if (m.err) {
    // The last good folder stays current, so going up and refreshing act on it.
    m_.file_err = m.err->What();
    m_.file_entries.clear();
    return {};
  }
  m_.file_cwd = m.cwd;
  m_.file_entries = m.entries;
  if (m_.section == kSectionFiles) {
    const int n = static_cast<int>(m_.file_entries.size());
    m_.item_index = std::clamp(m_.item_index, 0, std::max(n - 1, 0));
  }
  return {};
}

Cmd ServerScene::openParentDir() const {
  const fs::path cwd = filesClean(platform::PathFromUTF8(m_.file_cwd));
  const std::string parent = platform::UTF8Of(cwd.parent_path());
  if (parent.empty() || parent == platform::UTF8Of(cwd) || !withinRoot(m_.file_root, parent)) {
    return {};
  }
  return loadFiles(parent);
}

Cmd ServerScene::openSelectedPath() const {
  if (m_.file_entries.empty()) return {};
  const int i = std::clamp(m_.item_index, 0, static_cast<int>(m_.file_entries.size()) - 1);
  return Cmd(
      [svc = svc_, id = m_.server.id.Int(), path = m_.file_entries[static_cast<size_t>(i)].path] {
        if (auto st = openPath(*svc, path); !st) {
          return Msg(ServerNoteMsg{.server_id = id,
                                   .text = svc->Format("open: {value1}", {{"value1", st.error()}}),
                                   .err = true});
        }
        return Msg();
      });
}

std::string ServerScene::filesView(int width) const {
  std::vector<std::string> lines = {
      styles_.card_title.Render(svc_->Text("File manager")),
      styles_.mute_dim.Render(SafeLine(fileManagerPath(m_.file_root, m_.file_cwd))), ""};
  if (!m_.file_err.empty()) {
    lines.push_back(styles_.err.Render(SafeLine(m_.file_err)));
  } else if (m_.file_entries.empty()) {
    lines.push_back(styles_.mute.Render(svc_->Text("Empty folder.")));
  } else {
    const int n = static_cast<int>(m_.file_entries.size());
    int rows = 0;
    const int from = windowStart(n, m_.item_index, m_.height, &rows);
    const std::string dir_size = "<" + svc_->Text("dir") + ">";
    for (int i = from; i < from + rows; ++i) {
      const FileEntry& e = m_.file_entries[static_cast<size_t>(i)];
      const std::string size = e.dir ? dir_size : humanSize(e.size);
      std::string row = std::string(e.dir ? "dir " : "file") + " " +
                        padCells(paneCut(e.name, 32), 32) + " " +
                        Spaces(std::max(8 - Width(size), 0)) + size + "  " + localMinute(e.mod);
      lines.push_back(paneRow(i == m_.item_index, row));
    }
  }
  lines.emplace_back("");
  lines.push_back(styles_.mute_dim.Render(
      svc_->Text("Enter opens folders/files   Backspace goes up   o opens in OS")));
  return styles_.panel.Width(width - 2).Render(base::Join(lines, "\n"));
}

}  // namespace kv::tui
