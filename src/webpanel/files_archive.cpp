// The file manager's downloads and archives: one file with byte ranges, a folder streamed as a
// zip archive, a selection as one zip archive, and zip archives made inside the server's files.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <variant>

#include "archive/zip_stream.h"
#include "base/strings.h"
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/paths.h"
#include "webpanel/detail/files.h"
#include "webpanel/detail/panel.h"

namespace kv::webpanel::detail {

using platform::FileType;

namespace {

// Sends files and zip archives to the client and makes archives inside the server folder. A folder
// download writes its zip straight into the reply while walking the tree; the status has gone out
// by then, so a failure can only be shown by abandoning the transfer. The other archives are
// written by createZip to a staging file first, which leaves room for a proper error reply, and
// are then either sent by serveFile or renamed to a free name. The walks keep to kMaxPathDepth, do
// not follow links and go through names in sorted order.
constexpr std::size_t kZipBuffer = 4096;
constexpr int kMaxZipCandidates = 10'000;
constexpr const char* kNoLinks = "symbolic links cannot be archived";

void plainError(net::ResponseWriter& w, int status, std::string_view text) {
  // Keeps a browser from guessing another content type for the error text.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Reply(status, std::string(text) + "\n");
}

// GMT can be a literal because gmtime yields UTC: 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::int64_t unix_seconds) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT",
                     fmt::gmtime(static_cast<std::time_t>(unix_seconds)));
}

std::optional<std::int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  // Day and month names in HTTP dates are English, so parsing must not depend on the process's
  // locale.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  // An empty header or another date form ends here, and the callers then treat the condition as
  // not met.
  if (in.fail()) return std::nullopt;
  // The calendar date in UTC, without the POSIX-only timegm.
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so 94 and 10 stand for November 1994.
  auto day = year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                            std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
  // get_time checks the fields one by one; a day that the month does not have, such as 31
  // February, is caught only here.
  if (!day.ok()) return std::nullopt;
  // Dividing the days since 1970 by one second gives a number of seconds: 2 January 1970 is one
  // day and yields 86400, to which the time of day is added.
  return static_cast<std::int64_t>(sys_days(day).time_since_epoch() / seconds(1)) +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// A regular file with its length, modification time, one byte range and If-Modified-Since;
// several ranges get the whole file.
void serveFile(net::Request& req, net::ResponseWriter& w, platform::File& f,
               const platform::FileInfo& info, std::string_view content_type) {
  const std::uint64_t size = info.size;
  w.SetHeader("Last-Modified", httpDate(info.mtime));
  w.SetHeader("Accept-Ranges", "bytes");
  // A client that sends If-None-Match wants a comparison by tag, and HTTP then has the date
  // ignored. Otherwise a file no newer than the client's copy gets a 304 without a body.
  if (auto since = parseHttpDate(req.Header("If-Modified-Since"));
      since && req.Header("If-None-Match").empty() && info.mtime <= *since) {
    w.WriteHeader(304);
    return;
  }
  std::string range_header = req.Header("Range");
  // The client wants a range only if the file is still the one it has part of. Another date, or a
  // tag, which does not parse as a date, clears the range, so the whole file is sent.
  if (std::string if_range = req.Header("If-Range"); !if_range.empty()) {
    auto at = parseHttpDate(if_range);
    if (!at || *at != info.mtime) range_header.clear();
  }
  auto ranges = parseRanges(range_header, size);
  if (!ranges) {
    // When no range touches the file, this header tells the client the real length so that it can
    // ask again.
    if (Is(ranges.error(), ErrNoOverlap)) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    }
    return plainError(w, 416, ranges.error().What());
  }
  std::uint64_t start = 0, length = size;
  int status = 200;
  // With no range or several, the start, length and status set above remain and the whole file
  // goes out as 200.
  if (ranges->size() == 1) {
    start = ranges->front().start;
    length = ranges->front().length;
    status = 206;
    // The last position is inclusive: 50 bytes from 100 of a 1000-byte file read "bytes
    // 100-149/1000".
    w.SetHeader("Content-Range", "bytes " + std::to_string(start) + "-" +
                                     std::to_string(start + length - 1) + "/" +
                                     std::to_string(size));
  }
  w.SetHeader("Content-Type", content_type);
  w.SetHeader("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD gets the same headers as GET, including the length, but no content.
  if (req.method == "HEAD" || length == 0) return;
  if (start > 0) {
    // The headers are already out, so an error reply is no longer possible; the transfer can only
    // be broken off.
    if (auto st = f.Seek(start); !st) return w.Abandon();
  }
  std::vector<char> buf(kCopyBuffer);
  while (length > 0) {
    // The minimum keeps the body to the promised Content-Length even if the file grows while it is
    // sent.
    auto n = f.Read(buf.data(), std::min<std::uint64_t>(buf.size(), length));
    // A file that shrinks or fails while it is sent: the transfer fails visibly.
    if (!n || *n == 0) return w.Abandon();
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    length -= *n;
  }
}

archive::ZipStream::Facts factsOf(const platform::FileInfo& info) {
  return {.known = true, .mode = info.mode & platform::kPermissionBits, .mtime = info.mtime};
}

// One file into the archive under `name`.
Status addZipFile(const Context& ctx, archive::ZipStream& zip, const platform::ConfinedDir& dir,
                  const std::string& rel, const std::string& name,
                  const archive::ZipStream::Facts& facts) {
  // Opened before the entry is begun, so an unreadable file does not leave an empty entry in the
  // archive.
  auto in = dir.OpenRead(rel);
  if (!in) return Fail(in.error());
  if (auto st = zip.Begin(name, facts); !st) return st;
  auto [n, st] = copyWithContext(
      ctx, [&](std::string_view b) { return zip.Write(b); },
      [&](char* b, std::size_t len) { return in->Read(b, len); });
  (void)n;
  if (!st) return st;
  // The entry is completed only after its whole content has been copied. On an error it stays
  // open, and the archive is of no use to the caller.
  return zip.End();
}

// Walks the folder `rel` depth-first in byte order of the names, naming each file `prefix`
// followed by its path below the folder. `links_fail`: a link stops the walk with kNoLinks;
// otherwise links are skipped. `skip` names a file never to include.
Status addZipTree(const Context& ctx, archive::ZipStream& zip, const platform::ConfinedDir& dir,
                  const std::string& rel, const std::string& prefix, bool links_fail,
                  const std::string& skip) {
  if (ctx.Done()) return ctx.Err();
  auto entries = dir.List(rel);
  if (!entries) return Fail(entries.error());
  // An empty folder at the limit is harmless. One with contents is an error here, because an
  // archive that lacked them would look complete; the folder download leaves them out instead.
  if (!entries->empty() && pathDepth(rel) >= kMaxPathDepth) {
    return Fail(fmt::format("{} holds folders nested more than {} levels deep",
                            FileRoot::ReplyPath(rel), kMaxPathDepth));
  }
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    if (ctx.Done()) return ctx.Err();
    std::string path = joinRel(rel, e.name);
    // Type, size and time are read afresh. An item that vanished since the listing fails the walk.
    auto info = dir.Stat(path);
    if (!info) return Fail(info.error());
    if (info->type == FileType::kLink) {
      if (links_fail) return Fail(kNoLinks);
      continue;
    }
    if (info->type == FileType::kDir) {
      // The prefix grows with the path: inside "cfg/", the folder maps is walked with "cfg/maps/".
      // Entries are begun for files only, so an empty folder leaves no trace in the archive.
      if (auto st = addZipTree(ctx, zip, dir, path, prefix + e.name + "/", links_fail, skip); !st) {
        return st;
      }
      continue;
    }
    // Both are paths relative to the root. An empty `skip` matches nothing, since a path built
    // here has at least one name.
    if (path == skip) continue;
    if (auto st = addZipFile(ctx, zip, dir, path, prefix + e.name, factsOf(*info)); !st) return st;
  }
  return Ok();
}

// Writes a zip archive of `sources` into the open file `out` (which lies at `out_rel` of `dir`
// when it is inside the root, so that it never archives itself). A single source on its own
// skips the links inside it; a selection refuses them.
Status createZip(const Context& ctx, const platform::ConfinedDir& dir,
                 const std::vector<std::string>& sources, bool selection, platform::File& out,
                 const std::string& out_rel) {
  archive::ZipStream zip([&](std::string_view b) { return out.WriteAll(b); }, kZipBuffer);
  for (const auto& src : sources) {
    auto info = dir.Stat(src);
    if (!info) return Fail(info.error());
    // A link named as a source fails in both modes; `selection` decides only about links found
    // inside folders.
    if (info->type == FileType::kLink) return Fail(kNoLinks);
    if (info->type == FileType::kDir) {
      // Entries start at the source's own name, so "mods/maps" is stored under "maps/" and the
      // folders above it do not appear.
      if (auto st = addZipTree(ctx, zip, dir, src, baseName(src) + "/", selection, out_rel); !st) {
        return st;
      }
    } else if (src != out_rel) {
      if (auto st = addZipFile(ctx, zip, dir, src, baseName(src), factsOf(*info)); !st) return st;
    }
  }
  // A zip ends with the directory by which readers find the entries, so without this step the
  // archive could not be opened.
  return zip.Finish();
}

// The requested paths of a selection, resolved: each once, none the root, none a link.
std::variant<std::vector<std::string>, std::string> resolveFileSelection(
    const FileRoot& root, const base::OrderedJson& body) {
  std::vector<std::string> requested;
  for (auto it = body.begin(); it != body.end(); ++it) {
    // The key matches in any letter case, and a later match replaces the list gathered from an
    // earlier one.
    if (!base::EqualFold(it.key(), "paths") || !it.value().is_array()) continue;
    requested.clear();
    // An element that is not a string becomes "", which resolves to the root and so fails the
    // selection below; it is not dropped quietly.
    for (const auto& v : it.value()) requested.push_back(v.is_string() ? v.get<std::string>() : "");
  }
  if (requested.empty()) return std::string("Select at least one item.");
  std::vector<std::string> out;
  for (const auto& r : requested) {
    auto rel = root.Resolve(r);
    if (!rel || rel->empty()) return std::string("Invalid file selection.");
    // The handlers compare the returned text with this constant to answer 403 and not 400.
    if (root.Hidden(*rel)) return std::string(kSecretOwnerOnly);
    // Compared after resolving, so "a" and "./a" count as one item and are archived once.
    if (std::find(out.begin(), out.end(), *rel) != out.end()) continue;
    // A missing item fails the whole selection, so the client does not get an archive that
    // silently lacks something it chose.
    auto info = root.Dir().Stat(*rel);
    if (!info || info->type == FileType::kLink) return std::string("Selected item was not found.");
    out.push_back(*rel);
  }
  if (out.empty()) return std::string("Select at least one item.");
  return out;
}

// Either error counts only once the request itself has ended; a timeout from elsewhere still gets
// an error reply.
bool archiveCancelled(const Status& st, const Context& ctx) {
  return !st && ctx.Done() && (Is(st.error(), ErrCanceled) || Is(st.error(), ErrDeadlineExceeded));
}

}  // namespace

Result<std::string> availableZipPath(const platform::ConfinedDir& dir, const std::string& rel) {
  std::string base = rel;
  // Only something other than a folder loses its ending: the file server.cfg gives server.zip,
  // while a folder v1.2 gives v1.2.zip.
  auto info = dir.Stat(rel);
  if (!info || info->type != FileType::kDir) {
    std::string name = baseName(rel);
    auto dot = name.rfind('.');
    // A dot in first place is part of the name, so ".env" becomes ".env.zip". For "cfg/a.txt" the
    // name has 5 characters and its dot is at 1, so 9 - 4 = 5 characters remain: "cfg/a".
    if (dot != std::string::npos && dot != 0)
      base = rel.substr(0, rel.size() - (name.size() - dot));
  }
  // The names tried are "x.zip", "x (2).zip", "x (3).zip" and so on; the upper bound ends the
  // search in a folder full of them.
  for (int n = 1; n <= kMaxZipCandidates; ++n) {
    std::string candidate = n == 1 ? base + ".zip" : base + " (" + std::to_string(n) + ").zip";
    auto st = dir.Stat(candidate);
    // Only a clear "not found" makes a name free; another error moves on to the next one. The
    // answer can be out of date at once, so callers must rename without replacing.
    if (!st && Is(st.error(), ErrNotFound)) return candidate;
  }
  return Fail(Error("no free archive name for " + dir.Join(rel)));
}

void FileRoutes::handleDownload(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto rel = g->root.Resolve(req.Query("path"));
  if (!rel) return plainError(w, 400, "bad path");
  if (g->root.Hidden(*rel)) return plainError(w, 403, kSecretOwnerOnly);
  const auto& dir = g->root.Dir();
  auto info = dir.Stat(*rel);
  // Folders and special files get the same 404 as a missing item.
  if (!info || info->type != FileType::kFile) return plainError(w, 404, "404 page not found");
  auto f = dir.OpenRead(*rel);
  if (!f) return plainError(w, 404, "404 page not found");
  // Length and date come from the open handle, so they belong to the bytes being sent even if the
  // name has been given to another file since the first Stat.
  auto now = f->Stat();  // the file as opened
  if (!now) return plainError(w, 404, "404 page not found");
  w.SetHeader("Content-Disposition", attachmentHeader(baseName(*rel)));
  serveFile(req, w, *f, *now, "application/octet-stream");
}

void FileRoutes::handleFolderDownload(net::Request& req, net::ResponseWriter& w,
                                      const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto rel = g->root.Resolve(req.Query("path"));
  if (!rel) return plainError(w, 400, "bad path");
  // With `true` the root is refused as a whole for a caller from whom a file in it is hidden, as
  // the walk below does not filter single names.
  if (g->root.Hidden(*rel, true)) return plainError(w, 403, kSecretOwnerOnly);
  const auto& dir = g->root.Dir();
  auto info = dir.Stat(*rel);
  if (!info || info->type != FileType::kDir) return plainError(w, 404, "404 page not found");
  // The server folder's own name, by the system's separators: never the path above it.
  std::string name =
      rel->empty() ? platform::UTF8Of(platform::PathFromUTF8(g->root.Path()).filename())
                   : baseName(*rel);
  // A root that is a whole drive or "/" has no name of its own.
  if (name.empty()) name = "files";
  w.SetHeader("Content-Disposition", attachmentHeader(name + ".zip"));
  w.SetHeader("Content-Type", "application/zip");
  // Sent before anything is read and without a length, which is unknown until the walk ends. From
  // here on Abandon is the one way to report a failure.
  w.WriteHeader(200);
  archive::ZipStream zip(
      [&w](std::string_view b) -> Status {
        // Becomes an error of the zip calls, which ends the copy and the walk, so no more files
        // are read for a client that has left.
        if (!w.Write(b)) return Fail("client went away");
        return Ok();
      },
      kZipBuffer);
  bool broken = false;
  // Unreadable folders and files are left out; a file that fails once its entry has begun
  // ends the whole transfer, so that no entry is ever silently cut short.
  // Folders deeper than the file manager goes are left out like unreadable ones; the end of
  // the request ends the walk.
  std::function<bool(const std::string&, const std::string&)> walk =
      [&](const std::string& at, const std::string& prefix) -> bool {
    // From the walk, false means stop everything, while true means go on, also when a folder was
    // left out.
    if (w.Ctx().Done()) return false;
    if (pathDepth(at) >= kMaxPathDepth) return true;
    auto entries = dir.List(at);
    if (!entries) return true;
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : *entries) {
      if (w.Ctx().Done()) return false;
      std::string path = joinRel(at, e.name);
      auto st = dir.Stat(path);
      if (!st || st->type == FileType::kLink) continue;
      if (st->type == FileType::kDir) {
        // The false is handed up through every level, so one failure deep in the tree ends the
        // outer loops as well.
        if (!walk(path, prefix + e.name + "/")) return false;
        continue;
      }
      auto in = dir.OpenRead(path);
      if (!in) continue;
      if (!zip.Begin(prefix + e.name)) return false;
      auto [n, copied] = copyWithContext(
          w.Ctx(), [&](std::string_view b) { return zip.Write(b); },
          [&](char* b, std::size_t len) { return in->Read(b, len); });
      (void)n;
      if (!copied || !zip.End()) {
        broken = true;
        return false;
      }
    }
    return true;
  };
  // Finish runs only after a complete walk. Abandoning in the other cases lets the client see a
  // failed download and not a short archive that looks whole.
  if (!walk(*rel, "") || broken || !zip.Finish()) w.Abandon();
}

void FileRoutes::handleBatchDownload(net::Request& req, net::ResponseWriter& w,
                                     const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto sel = resolveFileSelection(g->root, lenientBody(req));
  if (auto* err = std::get_if<std::string>(&sel)) {
    return writeError(w, *err == kSecretOwnerOnly ? 403 : 400, *err);
  }
  // Built in the temporary folder first: errors can still be answered as JSON, the length is
  // known, and serveFile can handle ranges.
  auto opened = platform::ConfinedDir::Open(platform::TempDir());
  if (!opened) return writeError(w, 500, "cannot open the temporary folder");
  auto temp_dir = opened->ShownAs("temporary folder");
  auto temp = temp_dir.CreateTemp("", "kestrova-selected-", platform::kPrivateFileMode);
  if (!temp) return writeError(w, 500, g->root.Shown(temp.error().What()));
  // The guard covers the rest of the handler, so the file is removed after it has been sent and on
  // each earlier return.
  StagedItem staged(temp_dir, StagedItem::Kind::kFile, temp->second);
  // The archive lies outside the server's root and cannot meet itself, hence the empty name.
  auto st = createZip(w.Ctx(), g->root.Dir(), std::get<0>(sel), true, temp->first, "");
  if (archiveCancelled(st, w.Ctx())) return;
  if (!st) return writeError(w, 500, g->root.Shown(st.error().What()));
  // Closed before it is opened again for reading, so a write error that shows up only now is
  // answered before any content goes out.
  if (auto s = temp->first.Close(); !s) return writeError(w, 500, g->root.Shown(s.error().What()));
  auto f = temp_dir.OpenRead(temp->second);
  if (!f) return writeError(w, 500, g->root.Shown(f.error().What()));
  auto info = f->Stat();
  if (!info) return writeError(w, 500, g->root.Shown(info.error().What()));
  w.SetHeader("Content-Disposition", attachmentHeader("selected-items.zip"));
  serveFile(req, w, *f, *info, "application/zip");
}

void FileRoutes::handleArchive(net::Request& req, net::ResponseWriter& w, const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto rel = g->root.Resolve(bodyText(lenientBody(req), "path"));
  if (!rel) return writeError(w, 400, "Invalid path.");
  // Zipping the root would put the hidden file into the archive; for other callers the root is
  // refused a little further down.
  if (g->root.Hidden(*rel, true)) return writeError(w, 403, kSecretOwnerOnly);
  const auto& dir = g->root.Dir();
  auto info = dir.Stat(*rel);
  if (!info) return writeError(w, 404, "Not found.");
  if (info->type == FileType::kLink)
    return writeError(w, 400, "Symbolic links cannot be archived.");
  if (rel->empty()) return writeError(w, 400, "Invalid path.");
  std::string parent = parentRel(*rel);
  // Made in the item's own folder, so placing it later is a rename within one folder.
  auto temp = dir.CreateTemp(parent, ".kestrova-archive-", platform::kPrivateFileMode);
  if (!temp) return writeError(w, 500, g->root.Shown(temp.error().What()));
  StagedItem staged(dir, StagedItem::Kind::kFile, temp->second);
  auto st = createZip(w.Ctx(), dir, {*rel}, false, temp->first, staged.Rel());
  // Closed before every return and before the rename, whatever createZip returned.
  auto closed = temp->first.Close();
  if (archiveCancelled(st, w.Ctx())) return;
  // A failed close matters only when the archive was written without error; otherwise the first
  // error is the one to report.
  if (st && !closed) st = closed;
  if (!st) return writeError(w, 500, g->root.Shown(st.error().What()));
  // The name is picked after the archive is written, which leaves little time for another request
  // to take it. If that happens, the rename fails and replaces nothing.
  auto target = availableZipPath(dir, *rel);
  if (!target) return writeError(w, 500, g->root.Shown(target.error().What()));
  if (auto s = dir.RenameNoReplace(staged.Rel(), *target); !s)
    return writeError(w, 500, g->root.Shown(s.error().What()));
  // After the rename the guard must no longer remove the item; on the returns above it still
  // clears the staging file.
  staged.Placed();
  writeJSON(w, 200,
            {{"ok", true}, {"name", baseName(*target)}, {"path", FileRoot::ReplyPath(*target)}});
}

void FileRoutes::handleBatchArchive(net::Request& req, net::ResponseWriter& w,
                                    const Caller& caller) {
  auto g = fileRootOf(caller, w);
  if (!g) return;
  auto body = lenientBody(req);
  auto sel = resolveFileSelection(g->root, body);
  if (auto* err = std::get_if<std::string>(&sel)) {
    return writeError(w, *err == kSecretOwnerOnly ? 403 : 400, *err);
  }
  const auto& dir = g->root.Dir();
  auto dest = g->root.Resolve(bodyText(body, "directory"));
  std::optional<platform::FileInfo> dest_info;
  if (dest) {
    if (auto i = dir.Stat(*dest)) dest_info = *i;
  }
  // A bad path, a missing folder and a path to something else all get the same reply.
  if (!dest || !dest_info || dest_info->type != FileType::kDir) {
    return writeError(w, 400, "Invalid archive destination.");
  }
  // Chosen before the archive is written, so a folder without a free name is reported without that
  // work. A name taken meanwhile makes the rename below fail.
  auto target = availableZipPath(dir, joinRel(*dest, "selected-items"));
  if (!target) return writeError(w, 500, g->root.Shown(target.error().What()));
  auto temp = dir.CreateTemp(*dest, ".kestrova-archive-", platform::kPrivateFileMode);
  if (!temp) return writeError(w, 500, g->root.Shown(temp.error().What()));
  StagedItem staged(dir, StagedItem::Kind::kFile, temp->second);
  // The destination may be one of the selected folders or lie inside one, so the staging file's
  // own path is passed for the walk to leave out.
  auto st = createZip(w.Ctx(), dir, std::get<0>(sel), true, temp->first, staged.Rel());
  auto closed = temp->first.Close();
  if (archiveCancelled(st, w.Ctx())) return;
  if (st && !closed) st = closed;
  if (!st) return writeError(w, 500, g->root.Shown(st.error().What()));
  // Until this rename the archive exists only under its staging name, so users do not see a
  // half-written one under the final name.
  if (auto s = dir.RenameNoReplace(staged.Rel(), *target); !s)
    return writeError(w, 500, g->root.Shown(s.error().What()));
  staged.Placed();
  writeJSON(w, 200,
            {{"ok", true}, {"name", baseName(*target)}, {"path", FileRoot::ReplyPath(*target)}});
}

}  // namespace kv::webpanel::detail
