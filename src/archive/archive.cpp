#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "platform/confined.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/paths.h"

namespace kv::archive {

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 64 * 1024;
constexpr std::string_view kTempPrefix = ".kestrova-extract-";
// A replaced file waits under this name until the extraction is over; it may be the only copy
// of that file, so leftovers of a killed run are kept, unlike the temporary files.
constexpr std::string_view kBackupPrefix = ".kestrova-extract-backup-";

struct ReadFree {
  void operator()(::archive* a) const { archive_read_free(a); }
};
using ReadPtr = std::unique_ptr<::archive, ReadFree>;

Error archiveError(::archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, text ? text : "unreadable archive"));
}

// Feeds libarchive from a file that is already open; it must outlive the reader.
class FileFeed {
 public:
  explicit FileFeed(platform::File& file) : file_(file), buf_(kBlock) {}

  // Back to the start for a fresh reader.
  Status Rewind() {
    auto info = file_.Stat();
    if (!info) return Fail(info.error());
    size_ = info->size;
    pos_ = 0;
    return file_.Seek(0);
  }
  Status Attach(::archive* a) {
    archive_read_set_callback_data(a, this);
    archive_read_set_read_callback(a, &FileFeed::read);
    archive_read_set_seek_callback(a, &FileFeed::seek);
    archive_read_set_skip_callback(a, &FileFeed::skip);
    if (archive_read_open1(a) != ARCHIVE_OK) return Fail(archiveError(a, "open " + file_.Name()));
    return Ok();
  }

  // The first `n` bytes, leaving the file at its start; after Rewind.
  Result<std::string> Head(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = file_.Read(out.data() + got, n - got);
      if (!r) return Fail(r.error());
      if (*r == 0) break;
      got += *r;
    }
    out.resize(got);
    if (auto st = file_.Seek(0); !st) return Fail(st.error());
    return out;
  }
  std::uint64_t Size() const { return size_; }

 private:
  static la_ssize_t read(::archive* a, void* self_ptr, const void** out) {
    auto* self = static_cast<FileFeed*>(self_ptr);
    auto n = self->file_.Read(self->buf_.data(), self->buf_.size());
    if (!n) {
      archive_set_error(a, EIO, "%s", n.error().What().c_str());
      return ARCHIVE_FATAL;
    }
    self->pos_ += *n;
    *out = self->buf_.data();
    return static_cast<la_ssize_t>(*n);
  }
  static la_int64_t seek(::archive*, void* self_ptr, la_int64_t offset, int whence) {
    auto* self = static_cast<FileFeed*>(self_ptr);
    la_int64_t base = whence == SEEK_CUR   ? static_cast<la_int64_t>(self->pos_)
                      : whence == SEEK_END ? static_cast<la_int64_t>(self->size_)
                                           : 0;
    la_int64_t to = base + offset;
    if (to < 0 || !self->file_.Seek(static_cast<std::uint64_t>(to))) return ARCHIVE_FATAL;
    self->pos_ = static_cast<std::uint64_t>(to);
    return to;
  }
  static la_int64_t skip(::archive* a, void* self_ptr, la_int64_t request) {
    auto* self = static_cast<FileFeed*>(self_ptr);
    if (request <= 0) return 0;
    la_int64_t left =
        static_cast<la_int64_t>(self->size_ > self->pos_ ? self->size_ - self->pos_ : 0);
    la_int64_t by = std::min(request, left);
    if (seek(a, self_ptr, by, SEEK_CUR) < 0) return ARCHIVE_FATAL;
    return by;
  }

  platform::File& file_;
  std::vector<char> buf_;
  std::uint64_t pos_ = 0;
  std::uint64_t size_ = 0;
};

// A 7-Zip archive's first 32 bytes say where its header lies and how long it is. Libarchive
// sizes a buffer from that before it finds the file shorter, so a few hundred bytes could make
// it ask for gigabytes: a header that does not fit in the file is refused here. A self-extracting
// archive (no signature at the start) is left to libarchive.
Status checkSevenZipStart(std::string_view head, std::uint64_t file_size, const std::string& name) {
  constexpr std::string_view kSignature("7z\xbc\xaf\x27\x1c", 6);
  constexpr std::uint64_t kStartHeader = 32;
  if (head.size() < kStartHeader || !head.starts_with(kSignature)) return Ok();
  auto le64 = [&](size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  const std::uint64_t offset = le64(12), size = le64(20);
  const std::uint64_t room = file_size > kStartHeader ? file_size - kStartHeader : 0;
  if (offset > room || size > room - offset) {
    return Fail(fmt::format("open {}: damaged 7-Zip archive: its header lies past the end", name));
  }
  return Ok();
}

// Libarchive converts names through the locale; the caller holds a ScopedUTF8Text while the
// returned reader lives. With `feed` the archive is read from its file, from the start;
// otherwise it is opened by `path`.
Result<ReadPtr> openRead(const std::string& path, Format format, FileFeed* feed = nullptr) {
  ReadPtr a(archive_read_new());
  if (!a) return Fail("cannot read archives");
  switch (format) {
    case Format::kZip:
      archive_read_support_format_zip(a.get());
      break;
    case Format::kSevenZip:
      archive_read_support_format_7zip(a.get());
      break;
    case Format::kTar:
      archive_read_support_format_tar(a.get());
      archive_read_support_filter_gzip(a.get());
      archive_read_support_filter_bzip2(a.get());
      archive_read_support_filter_xz(a.get());
      break;
  }
  if (feed != nullptr) {
    if (auto st = feed->Rewind(); !st) return Fail(st.error());
    if (format == Format::kSevenZip) {
      auto head = feed->Head(32);
      if (!head) return Fail(head.error());
      if (auto st = checkSevenZipStart(*head, feed->Size(), path); !st) return Fail(st.error());
    }
    if (auto st = feed->Attach(a.get()); !st) return Fail(st.error());
    return a;
  }
  if (format == Format::kSevenZip) {
    auto head = platform::ReadFileStart(path, 32);
    auto info = platform::StatPath(path, true);
    if (head && info) {
      if (auto st = checkSevenZipStart(*head, info->size, path); !st) return Fail(st.error());
    }
  }
  if (archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), "open " + path));
  }
  return a;
}

// The next header; nullptr at the end.
Result<archive_entry*> nextHeader(::archive* a, const std::string& path) {
  archive_entry* e = nullptr;
  int r = archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return nullptr;
  if (r < ARCHIVE_WARN) return Fail(archiveError(a, path));
  return e;
}

// A name as the archive holds it: its UTF-8 form, else the locale's. Libarchive on Windows keeps
// the names it reads in wide characters, and makes both of those through the code page, which
// lacks most of the world's letters: there the wide form is the one to read.
template <class Utf8, class Local, class Wide>
std::optional<std::string> textOf(archive_entry* e, Utf8 utf8, Local local, Wide wide) {
#ifdef _WIN32
  if (const wchar_t* w = wide(e)) {
    const std::filesystem::path name = w;  // the system's own wide form
    return platform::UTF8Of(name);
  }
#else
  (void)wide;
#endif
  if (const char* t = utf8(e)) return t;
  if (const char* t = local(e)) return t;
  return std::nullopt;
}

std::optional<std::string> hardlinkOf(archive_entry* e) {
  return textOf(e, archive_entry_hardlink_utf8, archive_entry_hardlink, archive_entry_hardlink_w);
}

std::string nameOf(archive_entry* e) {
  return textOf(e, archive_entry_pathname_utf8, archive_entry_pathname, archive_entry_pathname_w)
      .value_or("");
}

EntryType typeOf(archive_entry* e) {
  if (hardlinkOf(e)) return EntryType::kHardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR:
      return EntryType::kDir;
    case AE_IFLNK:
      return EntryType::kSymlink;
    case AE_IFREG:
    case 0:
      return EntryType::kFile;
    default:
      return EntryType::kOther;
  }
}

std::string linkOf(archive_entry* e) {
  if (auto hard = hardlinkOf(e)) return *hard;
  return textOf(e, archive_entry_symlink_utf8, archive_entry_symlink, archive_entry_symlink_w)
      .value_or("");
}

Entry entryOf(archive_entry* e) {
  Entry out;
  out.name = nameOf(e);
  out.type = typeOf(e);
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
    out.size = static_cast<std::uint64_t>(archive_entry_size(e));
  }
  out.mode = static_cast<int>(archive_entry_perm(e) & platform::kPermissionBits);
  out.set_id = (archive_entry_perm(e) & 06000) != 0;
  if (archive_entry_mtime_is_set(e)) out.mtime = archive_entry_mtime(e);
  if (out.type == EntryType::kSymlink || out.type == EntryType::kHardlink) out.link = linkOf(e);
  return out;
}

std::string slashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool hasDriveLetter(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The steps of a stored name read with both separators; nullopt for an absolute, drive-letter
// or ".." name.
std::optional<std::vector<std::string>> safeParts(std::string_view raw) {
  std::string name = slashed(raw);
  if (name.starts_with('/') || hasDriveLetter(name)) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& p : base::Split(name, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(p);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string parentOf(const std::string& rel) {
  auto cut = rel.rfind('/');
  return cut == std::string::npos ? "" : rel.substr(0, cut);
}

// Names the system reserves for devices, with or without an extension ("NUL.txt").
bool isDeviceName(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9';
}

// One entry as extraction will handle it.
struct Planned {
  std::string raw;  // the name as stored, for messages
  std::string rel;  // its place below the destination
  EntryType type = EntryType::kFile;
  int perm = platform::kSharedFileMode;
  std::int64_t mtime = 0;
  std::string link;   // a symbolic link's text; a hard link's target (as `rel`)
  bool skip = false;  // a folder named again
};

class Judge {
 public:
  Judge(const platform::ConfinedDir& root, const ExtractOptions& opts) : root_(root), opts_(opts) {}

  Error unsafe(std::string_view what, const std::string& raw) const {
    return Error(fmt::format("{} {}: {}", opts_.label, what, raw), &ErrUnsafeEntry);
  }
  Error escapes(const std::string& raw) const { return unsafe("entry escapes destination", raw); }
  Error throughLink(const std::string& raw) const {
    return unsafe("entry escapes destination through a link", raw);
  }

  // Judges one entry in archive order.
  Status Add(const Entry& e) {
    if (plan_.size() >= opts_.limits.max_entries) {
      return Fail(Error(
          fmt::format("{} archive has more than {} entries", opts_.label, opts_.limits.max_entries),
          &ErrTooLarge));
    }
    Planned p{.raw = e.name, .type = e.type, .perm = e.mode, .mtime = e.mtime};
    auto parts = safeParts(e.name);
    if (!parts) return Fail(escapes(e.name));
    if (parts->size() > opts_.limits.max_depth) {
      return Fail(Error(fmt::format("{} entry is nested more than {} levels deep: {}", opts_.label,
                                    opts_.limits.max_depth, e.name),
                        &ErrTooLarge));
    }
    p.rel = joined(*parts, parts->size());
    if (p.rel.empty()) {
      // The destination itself: only a folder entry may name it, and it changes nothing.
      if (e.type != EntryType::kDir) return Fail(escapes(e.name));
      p.skip = true;
      plan_.push_back(std::move(p));
      return Ok();
    }
    for (const auto& part : *parts) {
      if (isDeviceName(part)) return Fail(unsafe("entry has a device name", e.name));
    }
    if (e.type == EntryType::kOther) {
      return Fail(unsafe("entry is neither a file, a folder nor a link", e.name));
    }

    // Every folder above it: not a link or file of this archive, not a link on disk.
    for (size_t i = 1; i < parts->size(); ++i) {
      std::string up = joined(*parts, i);
      auto it = seen_.find(up);
      if (it != seen_.end() && it->second != EntryType::kDir) {
        if (it->second == EntryType::kSymlink) return Fail(throughLink(e.name));
        return Fail(unsafe("entry lies inside a file", e.name));
      }
      if (it == seen_.end()) seen_[up] = EntryType::kDir;
      if (onDisk(up) == platform::FileType::kLink) return Fail(throughLink(e.name));
    }
    if (auto it = seen_.find(p.rel); it != seen_.end()) {
      if (it->second == EntryType::kDir && e.type == EntryType::kDir) {
        p.skip = true;
        plan_.push_back(std::move(p));
        return Ok();
      }
      return Fail(unsafe("archive holds this name more than once", e.name));
    }
    seen_[p.rel] = e.type == EntryType::kHardlink ? EntryType::kFile : e.type;
    if (e.type == EntryType::kDir && onDisk(p.rel) == platform::FileType::kLink) {
      return Fail(unsafe("directory escapes destination through a link", e.name));
    }

    if (e.type == EntryType::kSymlink) {
      if (e.link.empty()) return Fail(throughLink(e.name));
      p.link = e.link;
      // Judged now against the links seen so far, and again once all are known.
      if (auto st = checkLink(p); !st) return st;
    }
    if (e.type == EntryType::kHardlink) {
      // Written as a copy of a file this archive wrote before it.
      auto target = safeParts(e.link);
      if (!target) return Fail(throughLink(e.name));
      std::string rel = joined(*target, target->size());
      auto it = files_.find(rel);
      if (it == files_.end()) return Fail(throughLink(e.name));
      p.link = rel;
      p.perm = it->second;  // one file under two names: the copy has the same mode
    }
    if (e.type == EntryType::kFile) files_[p.rel] = e.mode;
    if (e.type == EntryType::kFile || e.type == EntryType::kHardlink) {
      declared_ += e.size;
      if (declared_ > opts_.limits.max_total_bytes) return Fail(tooLarge());
    }
    plan_.push_back(std::move(p));
    return Ok();
  }

  // Once every entry is known: each link must lead to a place inside the destination without
  // passing through any link (of the archive or already on disk), whichever order they come in.
  Status CheckLinks() {
    for (const auto& p : plan_) {
      if (p.type != EntryType::kSymlink || p.skip) continue;
      if (auto st = checkLink(p); !st) return st;
    }
    return Ok();
  }

  Error tooLarge() const {
    return Error(fmt::format("{} archive would extract more than {} bytes", opts_.label,
                             opts_.limits.max_total_bytes),
                 &ErrTooLarge);
  }

  std::vector<Planned>& Plan() { return plan_; }

 private:
  Status checkLink(const Planned& p) {
    std::string text = slashed(p.link);
    if (text.starts_with('/') || hasDriveLetter(text)) return Fail(throughLink(p.raw));
    std::vector<std::string> at;
    if (auto parent = parentOf(p.rel); !parent.empty()) at = base::Split(parent, '/');
    for (const auto& step : base::Split(text, '/')) {
      if (step.empty() || step == ".") continue;
      if (step == "..") {
        if (at.empty()) return Fail(throughLink(p.raw));
        at.pop_back();
        continue;
      }
      at.push_back(step);
      std::string here = joined(at, at.size());
      auto it = seen_.find(here);
      if (it != seen_.end() && it->second == EntryType::kSymlink) return Fail(throughLink(p.raw));
      if (onDisk(here) == platform::FileType::kLink) return Fail(throughLink(p.raw));
    }
    return Ok();
  }

  // What is on disk at `rel` now; nullopt when nothing (or it cannot be told).
  std::optional<platform::FileType> onDisk(const std::string& rel) {
    if (auto it = disk_.find(rel); it != disk_.end()) return it->second;
    std::optional<platform::FileType> t;
    auto info = root_.Stat(rel);
    if (info) {
      t = info->type;
    } else if (Is(info.error(), platform::ErrOutsideFolder)) {
      t = platform::FileType::kLink;
    }
    disk_[rel] = t;
    return t;
  }

  const platform::ConfinedDir& root_;
  const ExtractOptions& opts_;
  std::vector<Planned> plan_;
  std::unordered_map<std::string, EntryType> seen_;  // every name and implied folder so far
  // Regular files so far and their modes (the targets of hard links).
  std::unordered_map<std::string, int> files_;
  std::unordered_map<std::string, std::optional<platform::FileType>> disk_;
  std::uint64_t declared_ = 0;
};

// What one extraction has done so far, undone in reverse order when it fails. Every step is
// recorded, looked up and undone once, so the record costs time in proportion to the entries.
class Undo {
 public:
  Undo(const platform::ConfinedDir& root, std::uint64_t& steps)
      : root_(root), steps_taken_(steps) {}
  ~Undo() {
    if (committed_) {
      for (const auto& s : steps_) {
        ++steps_taken_;
        if (s.kind == Step::kBackup) (void)root_.Remove(s.other);
      }
      return;
    }
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      ++steps_taken_;
      switch (it->kind) {
        case Step::kMade:
          (void)root_.Remove(it->rel);
          break;
        case Step::kBackup:
          (void)root_.Rename(it->other, it->rel);
          break;
        case Step::kGone:
          break;
      }
    }
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  // A folder, temporary file, file or link this extraction made.
  void Made(std::string rel) {
    ++steps_taken_;
    made_at_[rel] = steps_.size();
    steps_.push_back({Step::kMade, std::move(rel), {}});
  }
  void MadeAll(const std::vector<std::string>& rels) {
    for (const auto& r : rels) Made(r);
  }
  // `temp` became `target`, after whatever was there was backed up: undoing removes the
  // target before the backup comes back.
  void Moved(const std::string& temp, std::string target) {
    ++steps_taken_;
    if (auto it = made_at_.find(temp); it != made_at_.end()) {
      steps_[it->second].kind = Step::kGone;
      made_at_.erase(it);
    }
    Made(std::move(target));
  }
  // What was at `rel` waits at `backup` until the extraction is over.
  void BackedUp(std::string rel, std::string backup) {
    ++steps_taken_;
    steps_.push_back({Step::kBackup, std::move(rel), std::move(backup)});
  }
  void Commit() { committed_ = true; }

 private:
  struct Step {
    enum Kind { kMade, kBackup, kGone } kind;
    std::string rel;
    std::string other;
  };
  const platform::ConfinedDir& root_;
  std::uint64_t& steps_taken_;
  std::vector<Step> steps_;
  std::unordered_map<std::string, size_t> made_at_;  // a made item's step
  bool committed_ = false;
};

// Moves whatever file or link is at `rel` aside to a reserved name beside it.
Status backUp(const platform::ConfinedDir& root, const std::string& rel, Undo& undo) {
  auto info = root.Stat(rel);
  if (!info) return Is(info.error(), ErrNotFound) ? Ok() : Status(Fail(info.error()));
  if (info->type == platform::FileType::kDir) {
    return Fail(Error("replace " + root.Join(rel) + ": Is a directory", &ErrIsADirectory));
  }
  auto reserved = root.CreateTemp(parentOf(rel), kBackupPrefix, platform::kPrivateFileMode);
  if (!reserved) return Fail(reserved.error());
  (void)reserved->first.Close();
  if (auto st = root.Rename(rel, reserved->second); !st) {
    (void)root.Remove(reserved->second);
    return st;
  }
  undo.BackedUp(rel, reserved->second);
  return Ok();
}

Status extractBeneath(const std::string& path, const platform::ConfinedDir& dest,
                      const ExtractOptions& opts, FileFeed* feed = nullptr);

Status extract(const std::string& path, const std::string& dest, const ExtractOptions& opts) {
  platform::ScopedUTF8Text utf8;
  auto a = openRead(path, opts.format);
  if (!a) return Fail(a.error());

  std::error_code ec;
  bool dest_existed = fs::exists(fs::symlink_status(platform::PathFromUTF8(dest), ec));
  if (auto st = platform::MkdirAll(dest, platform::kSharedDirMode); !st) return st;
  struct DropCreated {
    const std::string& dest;
    bool keep;
    ~DropCreated() {
      std::error_code ec;
      if (!keep) fs::remove(platform::PathFromUTF8(dest), ec);  // only when empty again
    }
  } drop_created{dest, dest_existed};
  auto root = platform::ConfinedDir::Open(dest);
  if (!root) return Fail(root.error());
  auto st = extractBeneath(path, *root, opts);
  if (st) drop_created.keep = true;
  return st;
}

// Permission bits an extracted item gets: nothing that lets group or others write, no
// set-user, set-group or sticky bit.
int fileModeOf(int perm) {
  int mode = perm & platform::kExecutableMode;
  return mode != 0 ? mode : platform::kSharedFileMode;
}
int folderModeOf(int perm) { return (perm & platform::kSharedDirMode) | platform::kPrivateDirMode; }

// Extraction into a folder already opened, which is the only way it is reached.
Status extractBeneath(const std::string& path, const platform::ConfinedDir& dest,
                      const ExtractOptions& opts, FileFeed* feed) {
  platform::ScopedUTF8Text utf8;
  const Context& ctx = opts.ctx;
  ExtractStats stats;
  struct Report {
    ExtractStats& stats;
    ExtractStats* out;
    ~Report() {
      if (out != nullptr) *out = stats;
    }
  } report{stats, opts.stats};
  if (ctx.Done()) return ctx.Err();
  auto a = openRead(path, opts.format, feed);
  if (!a) return Fail(a.error());
  const platform::ConfinedDir* root = &dest;

  // First pass: every name, link and size is judged before anything is written.
  Judge judge(*root, opts);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto e = nextHeader(a->get(), path);
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    if (auto st = judge.Add(entryOf(*e)); !st) return st;
  }
  if (auto st = judge.CheckLinks(); !st) return st;

  // Second pass: files go to temporary names; they take their places once all are written.
  a = ReadPtr();
  a = openRead(path, opts.format, feed);
  if (!a) return Fail(a.error());
  Undo undo(*root, stats.journal_steps);
  struct Pending {
    std::string temp, rel;
  };
  std::vector<Pending> files;
  std::vector<const Planned*> links;
  std::unordered_map<std::string, std::string> temp_of;  // file → its temporary name
  std::unordered_set<std::string> ready;                 // folders that exist
  std::uint64_t written = 0;
  std::vector<char> buf(kBlock);
  for (auto& p : judge.Plan()) {
    if (ctx.Done()) return ctx.Err();
    auto e = nextHeader(a->get(), path);
    if (!e) return Fail(e.error());
    if (*e == nullptr || nameOf(*e) != p.raw) {
      return Fail(fmt::format("{} archive changed while it was read: {}", opts.label, path));
    }
    if (p.skip) continue;
    std::vector<std::string> made;
    if (p.type == EntryType::kDir) {
      auto st = root->MkdirAll(p.rel, folderModeOf(p.perm), &made);
      undo.MadeAll(made);
      if (!st) return st;
      ++stats.folders;
      continue;
    }
    std::string parent = parentOf(p.rel);
    // Every later step opens the folder beneath the root again, never through a link, so a
    // folder made or found once need not be made again.
    if (!ready.contains(parent)) {
      auto st = root->MkdirAll(parent, platform::kSharedDirMode, &made);
      undo.MadeAll(made);
      if (!st) return st;
      ready.insert(parent);
    }
    if (p.type == EntryType::kSymlink && opts.links == Links::kCreate) {
      links.push_back(&p);
      continue;
    }
    auto temp = root->CreateTemp(parent, kTempPrefix, fileModeOf(p.perm));
    if (!temp) return Fail(temp.error());
    undo.Made(temp->second);
    platform::File& out = temp->first;
    auto put = [&](std::string_view bytes) -> Status {
      if (ctx.Done()) return ctx.Err();
      written += bytes.size();
      if (written > opts.limits.max_total_bytes) return Fail(judge.tooLarge());
      return out.WriteAll(bytes);
    };
    if (p.type == EntryType::kFile) {
      for (;;) {
        la_ssize_t n = archive_read_data(a->get(), buf.data(), buf.size());
        if (n < 0) return Fail(archiveError(a->get(), path));
        if (n == 0) break;
        if (auto s = put(std::string_view(buf.data(), static_cast<size_t>(n))); !s) return s;
      }
    } else if (p.type == EntryType::kSymlink) {
      // Where links are not made, the link becomes a file holding its text.
      if (auto s = put(p.link); !s) return s;
    } else {
      auto src = root->OpenRead(temp_of.at(p.link));
      if (!src) return Fail(src.error());
      for (;;) {
        auto n = src->Read(buf.data(), buf.size());
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        if (auto s = put(std::string_view(buf.data(), *n)); !s) return s;
      }
    }
    if (p.mtime > 0) (void)out.SetModTime(p.mtime);
    if (auto s = out.Close(); !s) return s;
    temp_of[p.rel] = temp->second;
    files.push_back({temp->second, p.rel});
    ++stats.files;
  }

  for (const auto& f : files) {
    if (ctx.Done()) return ctx.Err();
    if (auto st = backUp(*root, f.rel, undo); !st) return st;
    if (auto st = root->Rename(f.temp, f.rel); !st) return st;
    undo.Moved(f.temp, f.rel);
  }
  for (const Planned* l : links) {
    if (ctx.Done()) return ctx.Err();
    if (auto st = backUp(*root, l->rel, undo); !st) return st;
    if (auto st = root->Symlink(l->link, l->rel); !st) return st;
    undo.Made(l->rel);
  }
  undo.Commit();
  return Ok();
}

// The archive name of an entry matched loosely: "\" as "/", no "." steps or doubled separators.
std::string looseName(std::string_view name) {
  std::vector<std::string> parts;
  for (const auto& p : base::Split(slashed(name), '/')) {
    if (!p.empty() && p != ".") parts.push_back(p);
  }
  return joined(parts, parts.size());
}

}  // namespace

Result<Format> FormatOf(std::string_view file_name) {
  std::string lower = base::ToLower(file_name);
  for (std::string_view ext : {".zip", ".jar"}) {
    if (lower.ends_with(ext)) return Format::kZip;
  }
  if (lower.ends_with(".7z")) return Format::kSevenZip;
  for (std::string_view ext : {".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz"}) {
    if (lower.ends_with(ext)) return Format::kTar;
  }
  return Fail(fmt::format("unknown archive format: {}", file_name));
}

namespace {

Result<std::vector<Entry>> list(const std::string& path, Format format, const Limits& limits,
                                FileFeed* feed) {
  platform::ScopedUTF8Text utf8;
  auto a = openRead(path, format, feed);
  if (!a) return Fail(a.error());
  std::vector<Entry> out;
  for (;;) {
    auto e = nextHeader(a->get(), path);
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    if (out.size() >= limits.max_entries) {
      return Fail(Error(fmt::format("{} has more than {} entries", path, limits.max_entries),
                        &ErrTooLarge));
    }
    out.push_back(entryOf(*e));
  }
  return out;
}

}  // namespace

Result<std::vector<Entry>> List(const std::string& path, Format format, const Limits& limits) {
  return list(path, format, limits, nullptr);
}

Result<std::vector<Entry>> List(platform::File& file, Format format, const Limits& limits) {
  FileFeed feed(file);
  return list(file.Name(), format, limits, &feed);
}

Result<std::string> ReadEntry(const std::string& path, Format format, std::string_view name,
                              std::uint64_t max_bytes) {
  platform::ScopedUTF8Text utf8;
  auto a = openRead(path, format);
  if (!a) return Fail(a.error());
  const std::string want = looseName(name);
  for (;;) {
    auto e = nextHeader(a->get(), path);
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    if (typeOf(*e) != EntryType::kFile || looseName(nameOf(*e)) != want) continue;
    std::string out;
    std::vector<char> buf(kBlock);
    for (;;) {
      la_ssize_t n = archive_read_data(a->get(), buf.data(), buf.size());
      if (n < 0) return Fail(archiveError(a->get(), path));
      if (n == 0) break;
      if (out.size() + static_cast<size_t>(n) > max_bytes) {
        return Fail(Error(fmt::format("{} in {} is larger than {} bytes", name, path, max_bytes),
                          &ErrTooLarge));
      }
      out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }
  return Fail(Error(fmt::format("{} not found in {}", name, path), &ErrNotFound));
}

namespace {

Status forEach(const std::string& path, Format format,
               const std::function<Status(const Entry&, const ReadContent&)>& visit,
               const Limits& limits, FileFeed* feed) {
  platform::ScopedUTF8Text utf8;
  auto a = openRead(path, format, feed);
  if (!a) return Fail(a.error());
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::vector<char> buf(kBlock);
  for (;;) {
    auto e = nextHeader(a->get(), path);
    if (!e) return Fail(e.error());
    if (*e == nullptr) break;
    if (++entries > limits.max_entries) {
      return Fail(Error(fmt::format("{} has more than {} entries", path, limits.max_entries),
                        &ErrTooLarge));
    }
    Entry entry = entryOf(*e);
    bool read = false;
    ReadContent content = [&](const ContentSink& sink) -> Status {
      if (read) return Fail("the content of " + entry.name + " was already read");
      read = true;
      for (;;) {
        la_ssize_t n = archive_read_data(a->get(), buf.data(), buf.size());
        if (n < 0) return Fail(archiveError(a->get(), path));
        if (n == 0) return Ok();
        total += static_cast<std::uint64_t>(n);
        if (total > limits.max_total_bytes) {
          return Fail(
              Error(fmt::format("{} unpacks to more than {} bytes", path, limits.max_total_bytes),
                    &ErrTooLarge));
        }
        if (auto st = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
      }
    };
    if (auto st = visit(entry, content); !st) return st;
  }
  return Ok();
}

}  // namespace

Status ForEach(const std::string& path, Format format,
               const std::function<Status(const Entry&, const ReadContent&)>& visit,
               const Limits& limits) {
  return forEach(path, format, visit, limits, nullptr);
}

Status ForEach(platform::File& file, Format format,
               const std::function<Status(const Entry&, const ReadContent&)>& visit,
               const Limits& limits) {
  FileFeed feed(file);
  return forEach(file.Name(), format, visit, limits, &feed);
}

Status ExtractAll(const std::string& path, const std::string& dest, const ExtractOptions& opts) {
  return extract(path, dest, opts);
}

Status ExtractAllBeneath(const std::string& path, const platform::ConfinedDir& dest,
                         const ExtractOptions& opts) {
  return extractBeneath(path, dest, opts);
}

Status ExtractAllBeneath(platform::File& file, const platform::ConfinedDir& dest,
                         const ExtractOptions& opts) {
  FileFeed feed(file);
  return extractBeneath(file.Name(), dest, opts, &feed);
}

}  // namespace kv::archive
