// The file manager's root, its confinement and the plain operations: list, read, write, make a
// folder, rename, delete, copy and show an item on the desktop.
#include "webpanel/detail/files.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/crypto.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "games/catalogue.h"
#include "local/fx.h"
#include "local/leftovers.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "webpanel/detail/general_settings.h"
#include "webpanel/detail/panel.h"
#include "webpanel/detail/routes.h"

namespace kv::webpanel::detail {

namespace fs = std::filesystem;
using platform::FileType;

namespace {

// Serves the file manager's requests inside one server folder. A handler gets a FileRoot from
// fileRootOf, turns the path in the request into one relative to that root, and from then on
// passes only the relative path to the root's ConfinedDir. The checks run from cheap to costly:
// resolveLexical works on the text, ContainsLink looks at the disk, Hidden guards the owner's
// file, and the operation comes last. Copies and folder deletions go through a staging name beside
// the item, so a half-done state does not sit under the real name. Error texts pass through Shown,
// which replaces the folder's real path with "/".
constexpr std::uint64_t kMaxEditBytes = 4 * 1024 * 1024;
constexpr const char* kInvalidPath = "Invalid path.";
constexpr const char* kLinkPaths = "Symbolic-link paths are not supported.";

// "a/./b/../c" → "a/c"; ".." above the first component makes it nothing.
std::optional<std::vector<std::string>> cleanParts(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& p : base::Split(path, '/')) {
    // Doubled, leading and trailing slashes produce empty names, so "/a//b/" gives the same two
    // parts as "a/b".
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // Climbing too far is refused, not clamped: "a/../../b" removes a, finds nothing left to
      // remove and fails. "a/.." on its own is fine and gives an empty list, which means the
      // starting folder itself.
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

// The result has no slash at either end, and an empty list gives "", the form in which relative
// paths name the root.
std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Backslashes are turned on every platform, so "a\..\b" is split and cleaned by cleanParts exactly
// like "a/../b".
std::string slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Letters folded for comparison (ASCII; other bytes compare as they are).
std::string folded(std::string_view s) { return base::ToLower(s); }

// Invalid UTF-8 sequences as U+FFFD, so that any file's bytes make a JSON string.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x82, or 0xF8 and above, fits none of the patterns and gets 0,
    // which marks it invalid.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // A sequence cut off by the end of the text fails here, before the loop could read past the
    // last byte.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four. For E2 82 AC that leaves 2; adding six bits from each further byte gives
      // 0x82 and then 0x20AC.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Well-formed bits are not enough. Overlong forms (C0 AF decodes to 0x2F, below 0x80),
      // UTF-16 surrogates and values above 0x10FFFF are invalid too and would not make valid JSON
      // text.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a good character after a broken one survives: E2 82 41
      // becomes two replacement characters followed by "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The literal Z is right because gmtime gives UTC: 0 becomes "1970-01-01T00:00:00Z".
std::string utcStamp(std::int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(unix_seconds)));
}

// Copies one regular file `from` to the new file handle `out`.
Status copyFileInto(const Context& ctx, const platform::ConfinedDir& dir, const std::string& from,
                    platform::File& out) {
  // `out` stays open whatever happens here; the callers close it and check that result as well,
  // because a write error may surface only at the close.
  auto in = dir.OpenRead(from);
  if (!in) return Fail(in.error());
  auto [n, st] = copyWithContext(
      ctx, [&](std::string_view b) { return out.WriteAll(b); },
      [&](char* b, std::size_t len) { return in->Read(b, len); });
  (void)n;
  return st;
}

// Recursive and not atomic: a failure leaves whatever was copied so far under `to`. That is
// acceptable because copyAtomicContext passes a staging folder as the target. The folder is made
// before its entries are listed, so empty folders are copied too.
Status copyDirContext(const Context& ctx, const platform::ConfinedDir& dir, const std::string& from,
                      const std::string& to) {
  if (ctx.Done()) return ctx.Err();
  if (auto st = dir.MkdirAll(to, platform::kSharedDirMode); !st) return st;
  auto entries = dir.List(from);
  if (!entries) return Fail(entries.error());
  // Sorting makes the order of the copy, and so the item at which it first fails, independent of
  // the order in which the system lists names.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    std::string src = joinRel(from, e.name), dst = joinRel(to, e.name);
    // One link anywhere in the tree fails the whole copy; it is neither followed nor left out
    // silently.
    if (e.type == FileType::kLink) return Fail("symbolic links cannot be copied");
    if (e.type == FileType::kDir) {
      if (auto st = copyDirContext(ctx, dir, src, dst); !st) return st;
      continue;
    }
    auto out = dir.Create(dst, platform::kSharedFileMode, true);
    if (!out) return Fail(out.error());
    auto st = copyFileInto(ctx, dir, src, *out);
    // The file is closed even after a failed copy, and the copy's error is reported in preference
    // to the close's.
    auto closed = out->Close();
    if (!st) return st;
    if (!closed) return closed;
  }
  return Ok();
}

// The destination appears whole or not at all: the copy is staged beside it and renamed into
// place; the staging item is removed on every way out.
Status copyAtomicContext(const Context& ctx, const platform::ConfinedDir& dir,
                         const std::string& from, const std::string& to,
                         const platform::FileInfo& info) {
  // Staging in the destination's own folder keeps the final rename within one folder. Missing
  // parents are made under their real names, not staged, so they remain if the copy fails later.
  std::string parent = parentRel(to);
  if (auto st = dir.MkdirAll(parent, platform::kSharedDirMode); !st) return st;
  // The guard starts without a name and gets one through Set once the item exists, so a failed
  // creation leaves it nothing to remove.
  StagedItem staged(dir, StagedItem::Kind::kTree);
  if (info.type == FileType::kDir) {
    auto made = dir.CreateTempDir(parent, ".kestrova-copy-", platform::kSharedDirMode);
    if (!made) return Fail(made.error());
    staged.Set(*made);
    // The staging folder exists already, so this relies on the MkdirAll that opens copyDirContext
    // accepting a folder that is there.
    if (auto st = copyDirContext(ctx, dir, from, staged.Rel()); !st) return st;
  } else {
    auto made = dir.CreateTemp(parent, ".kestrova-copy-", platform::kPrivateFileMode);
    if (!made) return Fail(made.error());
    staged.Set(made->second);
    platform::File& out = made->first;
    auto st = copyFileInto(ctx, dir, from, out);
    // The file stays private while it is being filled and takes the source's permission bits once
    // its content is complete. Failing to set them does not fail the copy. Files inside a copied
    // folder get kSharedFileMode instead.
    if (st) (void)out.SetMode(info.mode & platform::kPermissionBits);
    auto closed = out.Close();
    if (!st) return st;
    if (!closed) return closed;
  }
  // The last moment at which a cancelled request can end without the copy becoming visible.
  if (ctx.Done()) return ctx.Err();
  // The destination was checked before a copy that may have taken long. Refusing to replace
  // protects an item created there meanwhile, and handleCopy turns ErrExists into its 409 reply.
  if (auto st = dir.RenameNoReplace(staged.Rel(), to); !st) return st;
  // Called only after the rename has succeeded; until then the guard still has to remove the
  // staged copy.
  staged.Placed();
  return Ok();
}

// Whether the folder `rel` holds an item more than `levels` names below it; the walk goes no
// deeper than that and stops when `ctx` ends.
Result<bool> deeperThan(const Context& ctx, const platform::ConfinedDir& dir,
                        const std::string& rel, std::size_t levels) {
  // An explicit stack of folders, each with its depth below `rel`, replaces recursion. With
  // `levels` 1, an item a passes since 0 + 1 is not above 1, but an item inside a gives 1 + 1 = 2
  // and the answer is true.
  std::vector<std::pair<std::string, std::size_t>> pending{{rel, 0}};
  while (!pending.empty()) {
    auto [at, depth] = std::move(pending.back());
    pending.pop_back();
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto entries = dir.List(at);
    if (!entries) return Fail(entries.error());
    // An empty folder adds no names, so one that sits exactly at the limit is still acceptable.
    if (entries->empty()) continue;
    // Files count as well as folders, and the first item that is too deep settles the answer
    // without looking further.
    if (depth + 1 > levels) return true;
    for (const auto& e : *entries) {
      if (e.type == FileType::kDir) pending.emplace_back(joinRel(at, e.name), depth + 1);
    }
  }
  return false;
}

// A request whose client has gone gets no reply.
bool cancelled(const Status& st, const Context& ctx) {
  // ErrCanceled is enough by itself. A deadline error counts only when this request's own context
  // has ended, so a timeout from elsewhere is still reported to the client.
  return !st &&
         (Is(st.error(), ErrCanceled) || (ctx.Done() && Is(st.error(), ErrDeadlineExceeded)));
}

}  // namespace

// --- Confinement ---

std::optional<std::string> resolveLexical(std::string_view base, std::string_view requested) {
  // fs::absolute resolves a relative path against the current directory, so a blank base must not
  // get that far.
  if (base::TrimSpace(base).empty()) return std::nullopt;
  // System calls that take C strings stop at a NUL, and would see a shorter path than the one
  // checked here.
  if (requested.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // Normalising works on the text alone and does not follow links; finding those is left to
  // ContainsLink.
  const fs::path abs =
      fs::absolute(platform::PathFromUTF8(std::string(base)), ec).lexically_normal();
  if (ec || abs.empty()) return std::nullopt;
  // The base's names below its root ("/", "C:\", "\\server\share\"), "/" separated.
  const std::string root = abs.root_path().string();
  auto base_parts = cleanParts(slashed(abs.relative_path().generic_string()));
  if (!base_parts) return std::nullopt;
  std::string req = slashed(requested);
  // Leading slashes are dropped, so "/cfg" means cfg below the base and not an absolute path.
  size_t lead = req.find_first_not_of('/');
  req = lead == std::string::npos ? "" : req.substr(lead);
  // The whole joined path is cleaned, so that a climb out and back in by the same name stays.
  auto parts = cleanParts(joinParts(*base_parts) + "/" + req);
  if (!parts) return std::nullopt;
  // Both tests are needed. With base /srv/a, "../b" becomes /srv/b: it has as many names as the
  // base but lies outside it, so IsWithin refuses it. The count also guarantees that the erase
  // below has enough names to remove.
  if (parts->size() < base_parts->size() ||
      !platform::IsWithin(root + joinParts(*parts), root + joinParts(*base_parts))) {
    return std::nullopt;
  }
  // What remains is relative to the base: /srv/a/cfg/x under /srv/a gives "cfg/x", and the base
  // itself gives "".
  parts->erase(parts->begin(), parts->begin() + static_cast<std::ptrdiff_t>(base_parts->size()));
  return joinParts(*parts);
}

// Letter case is ignored on every platform, so "Cfg/a" and "./cfg/a" are the same path, while
// "/cfg" and "cfg" differ because one is absolute.
bool samePath(std::string_view a, std::string_view b) {
  auto pa = cleanParts(slashed(a)), pb = cleanParts(slashed(b));
  // A path that climbs above its own start has no cleaned form, so the raw texts are compared
  // instead.
  if (!pa || !pb) return folded(a) == folded(b);
  bool abs_a = slashed(a).starts_with('/'), abs_b = slashed(b).starts_with('/');
  return abs_a == abs_b && folded(joinParts(*pa)) == folded(joinParts(*pb));
}

// IsWithin takes the inner path first, the reverse of this signature; swapping the arguments would
// turn the answer around.
bool pathWithin(std::string_view base, std::string_view target) {
  return platform::IsWithin(target, base);
}

bool isLoopback(const net::Request& req) {
  // A tunnel relay dials from this machine on behalf of a visitor from anywhere.
  if (req.via_tunnel) return false;
  std::string host = req.remote_addr;
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string::npos) return false;
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  auto addr = base::IPAddress::Parse(host);
  return addr && !addr->HasZone() && addr->Unmapped().IsLoopback();
}

std::string attachmentHeader(std::string_view name) {
  // The plain name serves clients that do not read filename*. Quotes, backslashes and control
  // characters are left out of it because they could end the quoted value or the header line.
  std::string plain;
  for (char c : name) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      continue;
    }
    // One stand-in per character beyond ASCII: continuation bytes add none.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 && u < 0xC0) continue;
    // For "é.txt", whose first letter is the bytes C3 A9, C3 becomes "_" and A9 was skipped above,
    // giving "_.txt"; the encoded form below is "%C3%A9.txt".
    plain += u >= 0x80 ? '_' : c;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // These are the characters that may stand unescaped in a filename* value; a space, for one,
    // becomes %20. The cast to unsigned matters because isalnum is undefined for negative values.
    if (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 0xF];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// "a/b/c" gives "a/b", and a name directly in the root gives "", which is the root itself.
std::string parentRel(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
}

std::string baseName(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

std::string joinRel(std::string_view dir, std::string_view name) {
  // Without this case an item in the root would get a leading slash and no longer be a relative
  // path.
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

Result<FileRoot> FileRoot::Open(const std::string& path) {
  std::error_code ec;
  fs::path normal = fs::absolute(platform::PathFromUTF8(path), ec).lexically_normal();
  if (ec) return Fail(Error("resolve " + path + ": " + ec.message()));
  // A trailing separator ("C:\srv\", "/srv/") names the folder before it.
  while (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  std::string abs = platform::UTF8Of(normal);
  // The folders above may be links; the root itself may not, or whoever can replace it with
  // a link could hand out any folder of this PC.
  fs::path p = platform::PathFromUTF8(abs);
  // A file system root such as "/" or "C:\" has no parent to go through and no name of its own, so
  // it is opened directly.
  if (!p.has_relative_path()) {
    auto dir = platform::ConfinedDir::Open(abs);
    if (!dir) return Fail(dir.error());
    return FileRoot(dir->ShownAs("/"), std::move(abs));
  }
  // For /srv/game, /srv is opened by its path and game is then entered through that handle, so the
  // rule about links applies to the last name alone.
  auto parent = platform::ConfinedDir::Open(platform::UTF8Of(p.parent_path()));
  if (!parent) return Fail(parent.error());
  auto dir = parent->Sub(platform::UTF8Of(p.filename()));
  if (!dir) return Fail(dir.error());
  return FileRoot(dir->ShownAs("/"), std::move(abs));
}

// Paths outside the root and paths nested too deeply both give nullopt; a handler that wants to
// tell them apart asks TooDeep afterwards.
std::optional<std::string> FileRoot::Lexical(std::string_view requested) const {
  auto rel = resolveLexical(base_, requested);
  if (!rel || pathDepth(*rel) > kMaxPathDepth) return std::nullopt;
  return rel;
}

// True only for a path that is otherwise valid, so a climb out of the root is still answered as an
// invalid path.
bool FileRoot::TooDeep(std::string_view requested) const {
  auto rel = resolveLexical(base_, requested);
  return rel && pathDepth(*rel) > kMaxPathDepth;
}

std::string FileRoot::Shown(std::string_view text) const {
  std::string out(text);
  // With "/" as the base there is nothing to hide, and an empty base would match at every
  // position.
  if (base_.empty() || base_ == "/") return out;
  for (size_t at = out.find(base_); at != std::string::npos; at = out.find(base_, at)) {
    size_t end = at + base_.size();
    // The match has to end where a name ends: /srv/a must not be replaced inside /srv/ab. A colon
    // or a space counts as an end because error texts put them after a path.
    bool whole = end == out.size() || out[end] == '/' || out[end] == ':' || out[end] == ' ';
    if (!whole) {
      at = end;
      continue;
    }
    // A slash after the base is taken along, so with base /srv/a "/srv/a/cfg: denied" becomes
    // "/cfg: denied" and "/srv/a: denied" becomes "/: denied".
    out.replace(at, base_.size() + (end < out.size() && out[end] == '/' ? 1 : 0), "/");
    // The search goes on behind the inserted slash. With base /srv, "/srv/srv/x" becomes "/srv/x",
    // which must stay; searching from the slash again would shorten it to "/x".
    at += 1;
  }
  return out;
}

// The real path, for use outside the ConfinedDir. A base that ends in a slash gets no second one.
std::string FileRoot::Abs(std::string_view rel) const {
  if (rel.empty()) return base_;
  return base_ + (base_.ends_with('/') ? "" : "/") + std::string(rel);
}

// Adds the look at the disk to Lexical, and refuses a path whose last name is a link as well. A
// path that does not exist yet is accepted, which mkdir and the destinations of rename and copy
// depend on.
std::optional<std::string> FileRoot::Resolve(std::string_view requested) const {
  auto rel = Lexical(requested);
  if (!rel || ContainsLink(*rel)) return std::nullopt;
  return rel;
}

bool FileRoot::ContainsLink(std::string_view rel) const {
  std::string prefix;
  for (const auto& part : base::Split(rel, '/')) {
    if (part.empty() || part == ".") continue;
    prefix = joinRel(prefix, part);
    auto info = dir_.Stat(prefix);
    // Below a missing name there is nothing, hence no link either. Any other error counts as a
    // link, so a folder that cannot be examined is refused and not let through.
    if (!info) return !Is(info.error(), ErrNotFound);
    if (info->type == FileType::kLink) return true;
  }
  return false;
}

std::string FileRoot::ReplyPath(std::string_view rel) { return "/" + std::string(rel); }

bool FileRoot::Hidden(std::string_view rel, bool holding) const {
  if (secret_.empty()) return false;
  while (rel.starts_with("./")) rel.remove_prefix(2);
  // `holding` is for operations that take a folder with its contents: the root contains the secret
  // file, so copying or zipping the whole root is refused as well.
  if (holding && (rel.empty() || rel == ".")) return true;
  // Compared without letter case: on Windows ".ENV" is the same file.
  return base::EqualFold(rel, secret_);
}

// "a/b/c" counts 3 and "" counts 0; empty names and "." add nothing, so a spare slash does not
// change the depth.
std::size_t pathDepth(std::string_view rel) {
  std::size_t n = 0;
  for (const auto& part : base::Split(rel, '/')) {
    if (!part.empty() && part != ".") ++n;
  }
  return n;
}

std::optional<KeyedSlots::Slot> KeyedSlots::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  // A key seen for the first time starts at 0. The reference stays valid for the increment because
  // the lock is held until the return.
  int& held = held_[key];
  if (held >= per_key_) return std::nullopt;
  ++held;
  // The slot is handed this object and its key, the two things release needs to give the place
  // back.
  return Slot(this, key);
}

void KeyedSlots::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  // An entry is dropped when its last slot goes, 2 to 1 keeping it and 1 to 0 erasing it, so the
  // map does not grow with old keys. An unknown key is ignored.
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

std::pair<std::uint64_t, Status> copyWithContext(
    const Context& ctx, const std::function<Status(std::string_view)>& write,
    const std::function<Result<std::size_t>(char*, std::size_t)>& read) {
  std::vector<char> buf(kCopyBuffer);
  std::uint64_t total = 0;
  for (;;) {
    // Checked before each block, so a cancelled copy ends after at most one more read and write.
    if (ctx.Done()) return {total, ctx.Err()};
    auto n = read(buf.data(), buf.size());
    if (!n) return {total, Fail(n.error())};
    // A read of zero bytes means the end of the input, the one way to finish with success. The
    // total counts blocks that were written completely.
    if (*n == 0) return {total, Ok()};
    if (auto st = write(std::string_view(buf.data(), *n)); !st) return {total, st};
    total += *n;
  }
}

Status removeAllContext(const Context& ctx, const platform::ConfinedDir& dir,
                        const std::string& rel) {
  return local::RemoveTree(ctx, dir, rel);
}

// --- Routes ---

FileRoutes::FileRoutes(host::Host& host, SessionStore& sessions, UploadSlots& uploads,
                       FileLimits limits, std::shared_ptr<platform::BrowserOpener> opener)
    : host_(host),
      sessions_(sessions),
      uploads_(uploads),
      limits_(limits),
      opener_(std::move(opener)) {}

void FileRoutes::Register(RouteTable& t) {
  using Stage = std::unique_ptr<net::BodySink> (FileRoutes::*)(net::Request&, net::ResponseWriter&);
  // The options of a route whose body may be larger than the panel's default.
  auto sized = [](std::optional<std::uint64_t> cap, std::string too_large) {
    // Without a cap the options stay at their defaults; with one, the limit and the JSON reply for
    // exceeding it are set together.
    net::RouteOptions opts;
    if (cap) {
      opts.max_body_bytes = static_cast<std::size_t>(*cap);
      opts.too_large = net::RouteOptions::Reply{.content_type = "application/json",
                                                .body = encodeJSON({{"error", too_large}}),
                                                .headers = {}};
    }
    return opts;
  };
  // The handler runs behind fileGate and receives the Caller already admitted. The stored function
  // captures `this`, so these routes must outlive the table.
  auto route = [&](std::string_view pattern,
                   void (FileRoutes::*h)(net::Request&, net::ResponseWriter&, const Caller&),
                   std::optional<std::uint64_t> cap = std::nullopt, std::string too_large = "") {
    t.Add(
        pattern, fileGate(),
        [this, h](net::Request& req, net::ResponseWriter& w, const Caller& caller) {
          (this->*h)(req, w, caller);
        },
        sized(cap, std::move(too_large)));
  };
  // An upload passes the gate in its stage, before its body arrives (admitUpload).
  auto upload = [&](std::string_view pattern,
                    void (FileRoutes::*h)(net::Request&, net::ResponseWriter&), Stage stage) {
    net::RouteOptions opts = sized(limits_.max_upload_bytes, "File too large to upload.");
    opts.stage_body = [this, stage](net::Request& req, net::ResponseWriter& w) {
      return (this->*stage)(req, w);
    };
    // No gate is passed here and the handler gets no Caller, so admission rests on the stage.
    t.Add(
        pattern, [this, h](net::Request& req, net::ResponseWriter& w) { (this->*h)(req, w); },
        std::move(opts));
  };
  route("GET /api/server/{id}/files", &FileRoutes::handleList);
  route("GET /api/server/{id}/files/read", &FileRoutes::handleRead);
  // A save is decoded as it arrives, its text written straight to a staging file.
  {
    net::RouteOptions opts =
        sized(limits_.max_write_bytes, "File too large to save from the browser.");
    opts.stage_body = [this](net::Request& req, net::ResponseWriter& w) {
      return stageWrite(req, w);
    };
    // Added without fileGate like the uploads, which is why handleWrite takes no Caller either.
    t.Add(
        "POST /api/server/{id}/files/write",
        [this](net::Request& req, net::ResponseWriter& w) { handleWrite(req, w); },
        std::move(opts));
  }
  route("POST /api/server/{id}/files/mkdir", &FileRoutes::handleMkdir);
  route("POST /api/server/{id}/files/rename", &FileRoutes::handleRename);
  route("POST /api/server/{id}/files/delete", &FileRoutes::handleDelete);
  route("POST /api/server/{id}/files/copy", &FileRoutes::handleCopy);
  route("POST /api/server/{id}/files/reveal", &FileRoutes::handleReveal);
  route("GET /api/server/{id}/files/download", &FileRoutes::handleDownload);
  route("GET /api/server/{id}/files/download-folder", &FileRoutes::handleFolderDownload);
  route("POST /api/server/{id}/files/download-batch", &FileRoutes::handleBatchDownload);
  route("POST /api/server/{id}/files/archive", &FileRoutes::handleArchive);
  route("POST /api/server/{id}/files/archive-batch", &FileRoutes::handleBatchArchive);
  route("POST /api/server/{id}/files/extract", &FileRoutes::handleExtract);
  route("POST /api/server/{id}/files/extract-check", &FileRoutes::handleExtractCheck);
  // Uploads go to disk as they arrive, never whole into memory, and hold no worker meanwhile.
  upload("POST /api/server/{id}/files/upload", &FileRoutes::handleUpload, &FileRoutes::stageUpload);
  upload("POST /api/server/{id}/files/upload-zip", &FileRoutes::handleUploadZip,
         &FileRoutes::stageUploadZip);
}

// The route table and authorizeFiles share this one definition, so both admit by the same
// permission and refuse with the same message.
RouteGate FileRoutes::fileGate() {
  return RouteGate::Server(&host::PanelPerms::files, "No file permission.");
}

// For code reached without the route table's gate: it admits the caller first and then opens the
// root. On nullopt the reply has already been written and the caller should just return.
std::optional<FileRoutes::Gate> FileRoutes::authorizeFiles(net::Request& req,
                                                           net::ResponseWriter& w) {
  auto caller = admitCaller(host_, sessions_, fileGate(), req, w);
  if (!caller) return std::nullopt;
  return fileRootOf(*caller, w);
}

std::optional<FileRoutes::Gate> FileRoutes::fileRootOf(const Caller& caller,
                                                       net::ResponseWriter& w) {
  auto server = host_.ServerByID(caller.id);
  std::optional<FileRoot> root;
  if (server && !server->path.empty()) {
    if (auto r = FileRoot::Open(server->path)) root.emplace(std::move(*r));
  }
  // An unknown server, an empty path and a folder that will not open end in the same 409. Past
  // this point `server` is known to be set, because the root is filled only inside that test.
  if (!root) {
    writeError(w, 409, "Server path unavailable.");
    return std::nullopt;
  }
  // The bot's token: every bot route is the owner's, and so is this file.
  if (games::IsDiscordBot(server->game_slug) &&
      !caller.perms.owner) {
    root->HideSecret(".env");
  }
  if (local::IsFXServerGame(server->game_slug) &&
      local::TxAdminEnabled(*host_.Store(), static_cast<int>(caller.id))) {
    // For an FXServer with txAdmin enabled, the profile folder found below the server path takes
    // the place of the root. When none is found, or it cannot be opened, the server folder stays
    // the root.
    std::string profile = local::fxFindTxAdminProfile(server->path);
    if (!profile.empty()) {
      if (auto r = FileRoot::Open(profile)) root.emplace(std::move(*r));
    }
  }
  return Gate{caller.id, std::move(*root), caller.session, caller.session.user_id};
}

void FileRoutes::handleList(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto rel = g->root.Resolve(req.Query("path"));
  if (!rel) return writeError(w, 400, kInvalidPath);
  const auto& dir = g->root.Dir();
  auto entries = dir.List(*rel);
  if (!entries) return writeError(w, 404, "Folder not found.");
  struct Row {
    std::string key;
    base::OrderedJson item;
  };
  // Two lists put folders before files; each is then sorted by the name with its letters folded,
  // held apart from the JSON item.
  std::vector<Row> folders, files;
  for (const auto& e : *entries) {
    std::string path = joinRel(*rel, e.name);
    // The details are read afresh, so an item that vanished after the listing is left out and does
    // not fail the whole reply. A link is not a folder and therefore lands among the files.
    auto info = dir.Stat(path);
    if (!info) continue;
    bool is_dir = info->type == FileType::kDir;
    base::OrderedJson item = {{"name", validUTF8(e.name)},
                              {"path", validUTF8(FileRoot::ReplyPath(path))},
                              {"dir", is_dir},
                              {"size", is_dir ? 0 : static_cast<std::int64_t>(info->size)},
                              {"modified", utcStamp(info->mtime)}};
    (is_dir ? folders : files).push_back({folded(e.name), std::move(item)});
  }
  auto order = [](const Row& a, const Row& b) { return a.key < b.key; };
  std::sort(folders.begin(), folders.end(), order);
  std::sort(files.begin(), files.end(), order);
  base::OrderedJson items = base::OrderedJson::array();
  for (auto* list : {&folders, &files}) {
    for (auto& r : *list) items.push_back(std::move(r.item));
  }
  // The setting is only passed on for the browser to apply; nothing is filtered from the items
  // here.
  bool hide = generalBoolean(*host_.Store(), caller.session, "hide_system_files");
  writeJSON(w, 200,
            {{"path", validUTF8(FileRoot::ReplyPath(*rel))},
             {"root", rel->empty()},
             {"items", std::move(items)},
             {"hideSystem", hide}});
}

void FileRoutes::handleRead(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto rel = g->root.Resolve(req.Query("path"));
  if (!rel) return writeError(w, 400, kInvalidPath);
  // Asked before the file is looked up, so the reply is the same whether or not the secret file
  // exists.
  if (g->root.Hidden(*rel)) return writeError(w, 403, kSecretOwnerOnly);
  const auto& dir = g->root.Dir();
  auto info = dir.Stat(*rel);
  if (!info || info->type == FileType::kDir) return writeError(w, 404, "File not found.");
  // Refuses a large file before opening it. Exactly 4 * 1024 * 1024 = 4194304 bytes is still
  // accepted, here and in the loop below.
  if (info->size > kMaxEditBytes) {
    return writeError(w, 413, "File too large to edit in the browser.");
  }
  auto f = dir.OpenRead(*rel);
  if (!f) return writeError(w, 500, g->root.Shown(f.error().What()));
  // Read no more than the limit even when the file grows meanwhile.
  std::string content;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return writeError(w, 500, g->root.Shown(n.error().What()));
    if (*n == 0) break;
    content.append(buf.data(), *n);
    if (content.size() > kMaxEditBytes) {
      return writeError(w, 413, "File too large to edit in the browser.");
    }
  }
  // Bytes that are not valid UTF-8 arrive as U+FFFD, so for such a file the text sent is not byte
  // for byte what is on disk.
  writeJSON(w, 200,
            {{"path", validUTF8(FileRoot::ReplyPath(*rel))}, {"content", validUTF8(content)}});
}

void FileRoutes::handleMkdir(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  std::string requested = bodyText(lenientBody(req), "path");
  auto rel = g->root.Resolve(requested);
  // Resolve gives no reason for its refusal, so the requested text is examined again to pick the
  // message.
  if (!rel) return writeError(w, 400, g->root.TooDeep(requested) ? kTooDeep : kInvalidPath);
  if (auto st = g->root.Dir().MkdirAll(*rel, platform::kSharedDirMode); !st) {
    return writeError(w, 500, g->root.Shown(st.error().What()));
  }
  writeOK(w);
}

void FileRoutes::handleRename(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto body = lenientBody(req);
  auto from = g->root.Resolve(bodyText(body, "from"));
  auto to = g->root.Resolve(bodyText(body, "to"));
  if (!from || !to) {
    bool deep = g->root.TooDeep(bodyText(body, "from")) || g->root.TooDeep(bodyText(body, "to"));
    return writeError(w, 400, deep ? kTooDeep : kInvalidPath);
  }
  // Both ends matter: moving the secret to another name would make it readable, and moving a file
  // onto it would replace it.
  if (g->root.Hidden(*from) || g->root.Hidden(*to)) return writeError(w, 403, kSecretOwnerOnly);
  const auto& dir = g->root.Dir();
  auto info = dir.Stat(*from);
  if (!info) return writeError(w, 404, "Not found.");
  std::string what = "rename " + FileRoot::ReplyPath(*from) + " → " + FileRoot::ReplyPath(*to);
  // An empty path is the root, which can be neither moved nor replaced.
  if (from->empty() || to->empty()) return writeError(w, 500, what + ": invalid argument");
  // Only a file or link at the destination is replaced, never a folder.
  if (auto dest = dir.Stat(*to); dest && dest->type == FileType::kDir && !samePath(*from, *to)) {
    return writeError(w, 500, what + ": destination is a folder");
  }
  // A folder that stays at its depth or moves up cannot push its contents past the limit, so the
  // walk is needed only when it moves deeper.
  if (info->type == FileType::kDir && pathDepth(*to) > pathDepth(*from)) {
    // The subtraction cannot wrap, since Resolve has already held `to` to kMaxPathDepth. With `to`
    // at depth 3, the contents may reach kMaxPathDepth - 3 names below the folder.
    auto deeper = deeperThan(w.Ctx(), dir, *from, kMaxPathDepth - pathDepth(*to));
    if (!deeper) {
      if (cancelled(Fail(deeper.error()), w.Ctx())) return;
      return writeError(w, 500, g->root.Shown(deeper.error().What()));
    }
    if (*deeper) return writeError(w, 400, kTooDeep);
  }
  if (auto st = dir.Rename(*from, *to); !st)
    return writeError(w, 500, g->root.Shown(st.error().What()));
  writeOK(w);
}

void FileRoutes::handleDelete(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  // Lexical, not Resolve, so that a link can itself be deleted; only the folders above it are
  // checked for links further down.
  auto rel = g->root.Lexical(bodyText(lenientBody(req), "path"));
  if (!rel) return writeError(w, 400, kInvalidPath);
  if (rel->empty()) return writeError(w, 400, "Cannot delete the server root.");
  if (g->root.Hidden(*rel)) return writeError(w, 403, kSecretOwnerOnly);
  if (g->root.ContainsLink(parentRel(*rel))) return writeError(w, 400, kLinkPaths);
  const auto& dir = g->root.Dir();
  auto info = dir.Stat(*rel);
  if (!info) return writeError(w, 404, "Not found.");
  std::string target = *rel;
  std::string staged;
  if (info->type == FileType::kDir) {
    // The folder leaves its place at once and is emptied under a staging name: a run that
    // is killed meanwhile leaves an item that the next start of the daemon removes.
    std::string name = ".kestrova-delete-" + base::HexLower(base::RandomBytes(6));
    // Staged beside the original, so the rename stays within one folder. Six random bytes give 12
    // hex digits, which keeps simultaneous deletions apart.
    staged = joinRel(parentRel(*rel), name);
    if (auto moved = dir.RenameNoReplace(*rel, staged); !moved) {
      return writeError(w, 500, g->root.Shown(moved.error().What()));
    }
    target = staged;
  }
  auto st = removeAllContext(w.Ctx(), dir, target);
  // Stopped or failed part-way: what is left goes back under its name.
  if (!st && !staged.empty()) (void)dir.RenameNoReplace(staged, *rel);
  // Tested after the restore above, so a client that leaves midway also gets the remaining items
  // back under the old name.
  if (cancelled(st, w.Ctx())) return;
  if (!st) return writeError(w, 500, g->root.Shown(st.error().What()));
  writeOK(w);
}

void FileRoutes::handleCopy(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto body = lenientBody(req);
  auto from = g->root.Resolve(bodyText(body, "from"));
  auto to = g->root.Resolve(bodyText(body, "to"));
  if (!from || !to) {
    bool deep = g->root.TooDeep(bodyText(body, "from")) || g->root.TooDeep(bodyText(body, "to"));
    return writeError(w, 400, deep ? kTooDeep : kInvalidPath);
  }
  // `true` for the source because copying the root would duplicate the secret under a readable
  // path; for the destination only the secret's own name matters.
  if (g->root.Hidden(*from, true) || g->root.Hidden(*to)) {
    return writeError(w, 403, kSecretOwnerOnly);
  }
  if (samePath(*from, *to)) return writeError(w, 400, "Source and destination are the same.");
  if (g->root.ContainsLink(*from) || g->root.ContainsLink(parentRel(*to))) {
    return writeError(w, 400, kLinkPaths);
  }
  const auto& dir = g->root.Dir();
  auto info = dir.Stat(*from);
  if (!info) return writeError(w, 404, "Not found.");
  if (info->type == FileType::kLink) return writeError(w, 400, "Symbolic links cannot be copied.");
  // Copying a to a/b would stage inside a, and the walk would then meet its own output.
  if (info->type == FileType::kDir && pathWithin(*from, *to)) {
    return writeError(w, 400, "A folder cannot be copied inside itself.");
  }
  // The root always exists, so naming it as the destination is answered like any other taken name.
  if (to->empty()) return writeError(w, 409, "An item with that name already exists.");
  if (info->type == FileType::kDir) {
    // Both sides are unsigned, so the comparison keeps a path that is too deep from wrapping to a
    // huge allowance.
    std::size_t room = pathDepth(*to) > kMaxPathDepth ? 0 : kMaxPathDepth - pathDepth(*to);
    auto deeper = deeperThan(w.Ctx(), dir, *from, room);
    if (!deeper) {
      if (cancelled(Fail(deeper.error()), w.Ctx())) return;
      return writeError(w, 500, g->root.Shown(deeper.error().What()));
    }
    if (*deeper) return writeError(w, 400, kTooDeep);
  }
  // Finds a taken name before anything is copied. The rename that does not replace still decides
  // at the end, in case the name is taken meanwhile.
  if (auto dest = dir.Stat(*to); dest) {
    return writeError(w, 409, "An item with that name already exists.");
  } else if (!Is(dest.error(), ErrNotFound)) {
    return writeError(w, 500, g->root.Shown(dest.error().What()));
  }
  auto st = copyAtomicContext(w.Ctx(), dir, *from, *to, *info);
  if (cancelled(st, w.Ctx())) return;
  if (!st) {
    if (Is(st.error(), platform::ErrExists)) {
      return writeError(w, 409, "An item with that name already exists.");
    }
    return writeError(w, 500, g->root.Shown(st.error().What()));
  }
  writeOK(w);
}

void FileRoutes::handleReveal(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  // The window opens on the desktop of the machine the daemon runs on, so the request has to come
  // from that machine.
  if (!isLoopback(req)) return writeError(w, 403, "Only available on the local machine.");
  auto rel = g->root.Resolve(bodyText(lenientBody(req), "path"));
  if (!rel) return writeError(w, 400, kInvalidPath);
  auto info = g->root.Dir().Stat(*rel);
  if (!info) return writeError(w, 404, "Not found.");
  // The desktop works outside the ConfinedDir, so this needs the real path; the flag tells a file
  // from a folder.
  if (auto st = opener_->Reveal(g->root.Abs(*rel), info->type != FileType::kDir); !st) {
    return writeError(w, 500, g->root.Shown(st.error().What()));
  }
  writeOK(w);
}

}  // namespace kv::webpanel::detail
