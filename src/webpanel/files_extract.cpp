// The file manager's extraction: an archive is unpacked into a hidden staging folder and only a
// complete unpack is merged into the destination. Every step of the merge is written down, so
// that a failure or the end of the request puts the destination back as it was. The work grows
// with the entries; the request's end stops it between entries, blocks of data and merge steps.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "archive/archive.h"
#include "base/strings.h"
#include "platform/file_modes.h"
#include "webpanel/detail/files.h"
#include "webpanel/detail/panel.h"

namespace kv::webpanel::detail {

using platform::FileType;

namespace {

constexpr const char* kExtractUnsafe = "archive contains an unsafe path";
constexpr const char* kExtractLinkEntry = "archive contains a symbolic link";
constexpr const char* kExtractLinkConflict = "archive conflicts with a symbolic link";

Error extractKindClash(const std::vector<std::string>& names) {
  std::vector<std::string> shown(names.begin(), names.begin() + std::min<size_t>(names.size(), 8));
  return Error(fmt::format("The archive would replace a folder with a file or a file with a "
                           "folder: {}{}. Nothing was extracted.",
                           base::Join(shown, ", "), names.size() > shown.size() ? ", ..." : ""),
               &ErrExtractKindClash);
}

bool extractCancelled(const Status& st, const Context& ctx) {
  return !st && ctx.Done() && (Is(st.error(), ErrCanceled) || Is(st.error(), ErrDeadlineExceeded));
}

// An entry name taken below a folder: "\" read as "/", no "..", no absolute name or drive.
bool extractSafeName(std::string_view raw) {
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/')) return false;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return false;
  }
  for (const auto& part : base::Split(name, '/')) {
    if (part == "..") return false;
  }
  return true;
}

// The items of the destination that an archive's entries would meet: files it would replace,
// and items whose kind differs from the entry's (a file where a folder stands, or the other way
// round), by path below the destination, in name order.
struct ExtractClashes {
  std::vector<std::string> replaces;
  std::vector<std::string> conflicts;
};

ExtractClashes extractClashes(const platform::ConfinedDir& dir, const std::string& dest_rel,
                              const std::vector<archive::Entry>& entries) {
  // Every path the archive makes, with whether it is a folder: the entries, and the folders
  // above them.
  std::map<std::string, bool> made;
  for (const auto& e : entries) {
    if (e.type != archive::EntryType::kFile && e.type != archive::EntryType::kDir) continue;
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    std::vector<std::string> parts;
    for (const auto& p : base::Split(name, '/')) {
      if (!p.empty() && p != ".") parts.push_back(p);
    }
    std::string path;
    for (size_t i = 0; i < parts.size(); ++i) {
      path = path.empty() ? parts[i] : path + "/" + parts[i];
      bool folder = i + 1 < parts.size() || e.type == archive::EntryType::kDir;
      auto [it, fresh] = made.emplace(path, folder);
      if (!fresh) it->second = it->second || folder;
    }
  }
  ExtractClashes out;
  std::string skip;  // a path whose descendants need no look: missing, or a clash already
  for (const auto& [path, folder] : made) {
    if (!skip.empty() && path.starts_with(skip)) continue;
    skip.clear();
    auto info = dir.Stat(joinRel(dest_rel, path));
    if (!info) {
      skip = path + "/";
      continue;
    }
    if (info->type == FileType::kLink) continue;  // the merge refuses it with its own text
    if ((info->type == FileType::kDir) != folder) {
      out.conflicts.push_back(path);
      skip = path + "/";
    } else if (!folder) {
      out.replaces.push_back(path);
    }
  }
  return out;
}

// Moves staged items into the destination and remembers each move. Replaced items wait in
// `aside` (a hidden folder beside the staging folder) until the merge is over.
class ExtractMerge {
 public:
  ExtractMerge(const Context& ctx, const platform::ConfinedDir& dir, std::string aside)
      : ctx_(ctx), dir_(dir), aside_(std::move(aside)) {}
  ExtractMerge(const ExtractMerge&) = delete;
  ExtractMerge& operator=(const ExtractMerge&) = delete;
  // Anything not committed is undone.
  ~ExtractMerge() {
    if (!committed_) undo();
  }

  // Merges the staged item into the destination: folders entry by entry (in name order),
  // anything else put in place, replacing what was there.
  Status Item(const std::string& staged, const std::string& dest) {
    if (ctx_.Done()) return ctx_.Err();
    auto from = dir_.Stat(staged);
    if (!from) return Fail(from.error());
    auto to = dir_.Stat(dest);
    if (!to && !Is(to.error(), ErrNotFound)) {
      if (Is(to.error(), platform::ErrOutsideFolder)) return Fail(kExtractLinkConflict);
      return Fail(to.error());
    }
    if (to && to->type == FileType::kLink) return Fail(kExtractLinkConflict);
    // Checked before staging too; here for what changed since.
    if (to && (from->type == FileType::kDir) != (to->type == FileType::kDir)) {
      return Fail(extractKindClash({dest}));
    }
    if (to && from->type == FileType::kDir && to->type == FileType::kDir) {
      auto entries = dir_.List(staged);
      if (!entries) return Fail(entries.error());
      std::sort(entries->begin(), entries->end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
      for (const auto& e : *entries) {
        if (auto st = Item(joinRel(staged, e.name), joinRel(dest, e.name)); !st) return st;
      }
      return Ok();
    }
    if (!to) {
      if (auto st = dir_.RenameNoReplace(staged, dest); !st) return st;
      steps_.push_back({dest, ""});
      return Ok();
    }
    std::string backup = nextAside();
    if (auto st = dir_.Rename(dest, backup); !st) return st;
    if (auto st = dir_.RenameNoReplace(staged, dest); !st) {
      (void)dir_.RenameNoReplace(backup, dest);
      return st;
    }
    steps_.push_back({dest, backup});
    return Ok();
  }

  void Commit() { committed_ = true; }

 private:
  struct Step {
    std::string dest;
    std::string backup;  // what stood at `dest` before; "" for nothing
  };

  std::string nextAside() { return joinRel(aside_, std::to_string(++aside_count_)); }

  // In reverse order: each placed item leaves (into `aside`, removed with it) and the item it
  // replaced comes back. Renames only, so undoing takes no longer than the merge did.
  void undo() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (!dir_.Rename(it->dest, nextAside())) continue;
      if (!it->backup.empty()) (void)dir_.RenameNoReplace(it->backup, it->dest);
    }
  }

  const Context& ctx_;
  const platform::ConfinedDir& dir_;
  const std::string aside_;
  std::vector<Step> steps_;
  std::uint64_t aside_count_ = 0;
  bool committed_ = false;
};

}  // namespace

Result<std::uint64_t> FileRoutes::extractInto(const Context& ctx, const FileRoot& root,
                                              platform::File& zip, const std::string& dest_rel) {
  const auto& dir = root.Dir();
  const std::size_t depth = pathDepth(dest_rel);
  if (depth >= kMaxPathDepth) return Fail(kTooDeep);
  archive::Limits limits{.max_total_bytes = limits_.max_extract_bytes,
                         .max_entries = limits_.max_extract_entries,
                         .max_depth = kMaxPathDepth - depth};
  if (auto free = dir.FreeSpace()) {
    std::uint64_t room =
        *free > limits_.extract_free_reserve ? *free - limits_.extract_free_reserve : 0;
    limits.max_total_bytes = std::min(limits.max_total_bytes, room);
  }
  auto entries = archive::List(zip, archive::Format::kZip, limits);
  if (!entries) return Fail(entries.error());
  std::uint64_t files = 0;
  for (const auto& e : *entries) {
    if (!extractSafeName(e.name)) return Fail(kExtractUnsafe);
    if (root.Hidden(joinRel(dest_rel, e.name))) return Fail(kSecretOwnerOnly);
    if (e.type == archive::EntryType::kSymlink || e.type == archive::EntryType::kHardlink) {
      return Fail(kExtractLinkEntry);
    }
    if (e.type == archive::EntryType::kFile) ++files;
  }
  if (auto clashes = extractClashes(dir, dest_rel, *entries); !clashes.conflicts.empty()) {
    return Fail(extractKindClash(clashes.conflicts));
  }
  entries->clear();
  entries->shrink_to_fit();
  if (ctx.Done()) return Fail(ctx.Err().error());

  // The staging folder holds the unpacked archive; the folder beside it the items that the
  // merge replaced (kept under the backup prefix: after a kill they may be the only copy).
  auto staging = dir.CreateTempDir(dest_rel, ".kestrova-extract-", platform::kPrivateDirMode);
  if (!staging) return Fail(staging.error());
  StagedItem staged_tree(dir, StagedItem::Kind::kTree, *staging);
  auto into = dir.Sub(*staging);
  if (!into) return Fail(into.error());
  archive::ExtractOptions opts{.format = archive::Format::kZip,
                               .label = "zip",
                               .links = archive::Links::kAsFile,
                               .limits = limits,
                               .ctx = ctx};
  if (auto st = archive::ExtractAllBeneath(zip, *into, opts); !st) {
    if (Is(st.error(), archive::ErrUnsafeEntry)) return Fail(Wrap(st.error(), kExtractUnsafe));
    return Fail(st.error());
  }
  if (ctx.Done()) return Fail(ctx.Err().error());

  auto aside = dir.CreateTempDir(dest_rel, ".kestrova-extract-backup-", platform::kPrivateDirMode);
  if (!aside) return Fail(aside.error());
  StagedItem aside_tree(dir, StagedItem::Kind::kTree, *aside);
  auto staged = dir.List(*staging);
  if (!staged) return Fail(staged.error());
  std::sort(staged->begin(), staged->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  {
    // Declared after the cleanups, so that it is undone before they run.
    ExtractMerge merge(ctx, dir, *aside);
    for (const auto& e : *staged) {
      if (auto st = merge.Item(joinRel(*staging, e.name), joinRel(dest_rel, e.name)); !st) {
        return Fail(st.error());
      }
    }
    merge.Commit();
  }
  return files;
}

void FileRoutes::extract(net::Request& req, net::ResponseWriter& w, const Caller& caller,
                         bool dry_run) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto rel = g->root.Resolve(bodyText(lenientBody(req), "path"));
  if (!rel || !base::ToLower(*rel).ends_with(".zip")) {
    return writeError(w, 400, "Select a ZIP archive.");
  }
  auto info = g->root.Dir().Stat(*rel);
  if (!info || info->type != FileType::kFile) return writeError(w, 404, "Archive not found.");
  auto slot = extractions_.Take(std::to_string(g->account));
  if (!slot) {
    return writeError(w, 429,
                      "Too many extractions in progress for this account; wait for one to finish.");
  }
  // Read through the handle it was found by, so that a link swapped in after the check above
  // cannot point the extraction at an archive outside the root.
  auto zip = g->root.Dir().OpenRead(*rel);
  if (!zip) return writeError(w, 404, "Archive not found.");
  // Listed within the same caps as the extraction, so that a listing alone cannot hold
  // without end.
  if (auto listed =
          archive::List(*zip, archive::Format::kZip,
                        {.max_total_bytes = ~0ull, .max_entries = limits_.max_extract_entries});
      !listed) {
    if (Is(listed.error(), archive::ErrTooLarge)) {
      return writeError(w, 400, g->root.Shown(listed.error().What()));
    }
    return writeError(w, 400, "Invalid ZIP archive.");
  }
  if (dry_run) {
    auto entries = archive::List(*zip, archive::Format::kZip,
                                 {.max_total_bytes = ~0ull, .max_entries = limits_.max_extract_entries});
    if (!entries) return writeError(w, 400, "Invalid ZIP archive.");
    auto clashes = extractClashes(g->root.Dir(), parentRel(*rel), *entries);
    writeJSON(w, 200,
              {{"ok", true}, {"replaces", clashes.replaces}, {"conflicts", clashes.conflicts}});
    return;
  }
  auto n = extractInto(w.Ctx(), g->root, *zip, parentRel(*rel));
  if (!n) {
    if (extractCancelled(Fail(n.error()), w.Ctx())) return;
    if (Is(n.error(), ErrExtractKindClash)) return writeError(w, 409, n.error().What());
    return writeError(w, 500, g->root.Shown(n.error().What()));
  }
  writeJSON(w, 200, {{"ok", true}, {"extracted", static_cast<std::int64_t>(*n)}});
}

void FileRoutes::handleExtract(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  extract(req, w, caller, false);
}

void FileRoutes::handleExtractCheck(net::Request& req, net::ResponseWriter& w,
                                    const Caller& caller) {
  extract(req, w, caller, true);
}

}  // namespace kv::webpanel::detail
