// The file rules every install of the catalogue shares: paths kept inside the server folder,
// file names made safe, and zip archives unpacked without their wrapper folder. Pure or
// confined to the folders they are given; any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/confined.h"

namespace kv::catalogue::detail {

// `rel` (either separator) joined below the absolute form of `root`, "." and ".." steps
// resolved: the absolute path and true when it lies strictly inside `root`; "" and false when
// it is the root itself, leaves it, is absolute, names a drive ("C:") or begins with "..".
std::pair<std::string, bool> safeJoin(const std::string& root, std::string_view rel);
// The same rule, giving the cleaned relative form ("a/b") of a path that lies inside.
std::optional<std::string> safeRelative(const std::string& root, std::string_view rel);

// Trimmed; each of / \ : * ? " < > | made "_"; trailing dots and spaces removed. "" stays "".
std::string sanitizeFileName(std::string_view name);
// sanitizeFileName of the trimmed name, trailing dots and spaces removed; "Mod" when empty.
std::string sanitizeSegment(std::string_view name);
// `path` relative to `root` with "/" separators; `path` itself (with "/") when it has none.
std::string relToServer(const std::string& root, const std::string& path);
// The path exists and is no folder.
bool fileExists(const std::string& path);
// The first path that exists (file or folder), or "".
std::string firstExisting(std::initializer_list<std::string> paths);

// The single folder every entry of an archive lies in ("pack" for pack/a.lua and pack/b/c.lua);
// "" when an entry (a file) lies at the top or two entries differ in their first name. A folder
// entry that names the wrapper itself ("pack/") counts as lying in it.
std::string commonZipRoot(const std::vector<archive::Entry>& entries);

struct UnzipLimits {
  archive::Limits limits;
  Context ctx = Context::Background();  // ends the extraction, undoing it
};
// Unpacks the zip at `archive_path` into the folder `dest` (created readable by all when missing),
// its wrapper folder (commonZipRoot) removed. Every entry is judged before anything is written: one
// that would land outside `dest` fails with "zip entry escapes destination: <name>"; links,
// devices and set-user or set-group entries are refused; the caps hold. Modes are masked (no
// write for others, no special bits). A failure while unpacking leaves `dest` as it was; an
// entry of the same name as something in `dest` replaces it.
Status unzipStripWrapper(const std::string& archive_path, const std::string& dest,
                         const UnzipLimits& limits);

// Where an archive entry goes: its path below the folder being filled ("/" separators), or
// nullopt to leave it out. It receives the entry's name with "/" separators.
using EntryTarget = std::function<std::optional<std::string>(std::string_view name)>;
// Unpacks the zip at `archive_path` into the folder `base` (created readable by all) entry by
// entry, each file where `target` puts it; folder entries are left to the files. Every entry is
// judged before anything is written: links, devices and set-user or set-group entries are refused,
// and a target that is `base` itself or lies outside it fails with "zip entry escapes destination:
// <name>". The files are unpacked beside their places first and moved there once the whole
// archive read well, so a broken archive changes nothing. A later entry for the same place
// wins. The places written, in archive order.
Result<std::vector<std::string>> extractMapped(const std::string& archive_path,
                                               const platform::ConfinedDir& base,
                                               const EntryTarget& target,
                                               const UnzipLimits& limits);
// The same into `base`, a folder inside the server folder `root` reached from `root` without
// following any link (made when missing), so that a link planted in the server folder cannot
// turn the unpacking elsewhere.
Result<std::vector<std::string>> extractMapped(const std::string& archive_path,
                                               const std::string& root, const std::string& base,
                                               const EntryTarget& target,
                                               const UnzipLimits& limits);

// Copies the file at `from` (a file of the program's own, such as a download) to `name` in `dir`:
// written beside it and renamed over it, so a link or folder planted at `name` is replaced, never
// followed, and no reader sees half a file.
Status copyIntoFolder(const std::string& from, const platform::ConfinedDir& dir,
                      const std::string& name);

// The folder `path` inside the server folder `root`, made when missing and opened confined
// from `root`: a link anywhere below `root` on the way is an error of kind ErrOutsideFolder.
Result<platform::ConfinedDir> openBeneath(const std::string& root, const std::string& path);

// Writes one archive entry's content to `target` (a file readable by all, created or truncated;
// its folder created likewise). The caller has checked that `target` lies where it may.
Status extractZipFile(const archive::ReadContent& read, const std::string& target);

}  // namespace kv::catalogue::detail
