#include "local/leftovers.h"

#include <utility>
#include <vector>

#include "base/crypto.h"

namespace kv::local {

namespace {

using platform::FileType;

std::string leftoverJoin(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

bool leftoverGone(const Status& st) { return !st && Is(st.error(), ErrNotFound); }

// Empties the folder `top`, moving every folder found two levels down up into `top` first.
Status emptyTop(const Context& ctx, const platform::ConfinedDir& top) {
  const std::string tag = ".kestrova-delete-" + base::HexLower(base::RandomBytes(6)) + "-";
  std::uint64_t moved = 0;
  std::vector<std::string> pending{""};  // folders to empty; "" is `top` itself
  while (!pending.empty()) {
    std::string at = std::move(pending.back());
    pending.pop_back();
    auto entries = top.List(at);
    if (!entries) {
      if (Is(entries.error(), ErrNotFound)) continue;
      // No longer a folder: whatever it became goes as it is.
      if (Is(entries.error(), platform::ErrOutsideFolder)) {
        if (auto st = top.Remove(at); !st && !leftoverGone(st)) return st;
        continue;
      }
      return Fail(entries.error());
    }
    for (const auto& e : *entries) {
      if (ctx.Done()) return ctx.Err();
      std::string path = leftoverJoin(at, e.name);
      if (e.type != FileType::kDir) {
        if (auto st = top.Remove(path); !st && !leftoverGone(st)) return st;
        continue;
      }
      if (at.empty()) {
        pending.push_back(std::move(path));
        continue;
      }
      std::string up = tag + std::to_string(++moved);
      if (auto st = top.RenameNoReplace(path, up); !st) {
        if (leftoverGone(st)) continue;
        return st;
      }
      pending.push_back(std::move(up));
    }
    if (ctx.Done()) return ctx.Err();
    if (!at.empty()) {
      if (auto st = top.Remove(at); !st && !leftoverGone(st)) return st;
    }
  }
  return Ok();
}

}  // namespace

bool IsStagingName(std::string_view name) {
  if (name.starts_with(kSetAsidePrefix)) return false;
  for (std::string_view p : kStagingPrefixes) {
    if (name.starts_with(p) && name.size() > p.size()) return true;
  }
  return false;
}

Status RemoveTree(const Context& ctx, const platform::ConfinedDir& dir, const std::string& rel) {
  if (ctx.Done()) return ctx.Err();
  auto info = dir.Stat(rel);
  if (!info) {
    if (Is(info.error(), ErrNotFound)) return Ok();
    return Fail(info.error());
  }
  if (info->type == FileType::kDir) {
    auto top = dir.Sub(rel);
    if (!top) {
      if (Is(top.error(), ErrNotFound)) return Ok();
      // Replaced by a link meanwhile: the link itself goes below.
      if (!Is(top.error(), platform::ErrOutsideFolder)) return Fail(top.error());
    } else if (auto st = emptyTop(ctx, *top); !st) {
      return st;
    }
  }
  if (auto st = dir.Remove(rel); !st && !leftoverGone(st)) return st;
  return Ok();
}

std::uint64_t RemoveStagingLeftovers(const Context& ctx, const std::string& folder,
                                     std::int64_t before, std::size_t max_depth) {
  auto root = platform::ConfinedDir::Open(folder);
  if (!root) return 0;
  std::uint64_t removed = 0;
  std::vector<std::pair<std::string, std::size_t>> pending{{"", 0}};
  while (!pending.empty() && !ctx.Done()) {
    auto [at, depth] = std::move(pending.back());
    pending.pop_back();
    auto entries = root->List(at);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (ctx.Done()) break;
      std::string path = leftoverJoin(at, e.name);
      if (IsStagingName(e.name)) {
        auto info = root->Stat(path);
        if (info && info->mtime < before && RemoveTree(ctx, *root, path)) ++removed;
        continue;
      }
      if (e.type == FileType::kDir && depth + 1 < max_depth &&
          !e.name.starts_with(kSetAsidePrefix)) {
        pending.emplace_back(std::move(path), depth + 1);
      }
    }
  }
  return removed;
}

}  // namespace kv::local
