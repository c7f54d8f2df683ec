// Confined file access on Windows: every step is opened relative to the handle of the folder
// before it (NtCreateFile with a root directory), as itself when it is a reparse point
// (FILE_OPEN_REPARSE_POINT), and refused when it is one: symbolic links, junctions and mount
// points never lead anywhere. Names are checked by NTFS's rules before any open, so that a
// name the file system would read differently (a trailing dot or blank, a device name, a
// stream) never reaches it.
#include "platform/confined.h"

#include <windows.h>
#include <winternl.h>

#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/windows/win.h"

namespace kv::platform {

namespace {

// The owner-only descriptor where `mode` grants no one else anything; else none, so that the
// folder's inherited access applies.
PSECURITY_DESCRIPTOR securityFor(win::OwnerOnly& owner, int mode) {
  return win::OwnerOnlyMode(mode) && owner.Valid() ? owner.Attributes()->lpSecurityDescriptor
                                                   : nullptr;
}

// The reparse data of links (ntifs.h, which user-mode headers lack).
struct LinkReparseData {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  union {
    struct {
      USHORT SubstituteNameOffset, SubstituteNameLength, PrintNameOffset, PrintNameLength;
      ULONG Flags;
      WCHAR PathBuffer[1];
    } SymbolicLinkReparseBuffer;
    struct {
      USHORT SubstituteNameOffset, SubstituteNameLength, PrintNameOffset, PrintNameLength;
      WCHAR PathBuffer[1];
    } MountPointReparseBuffer;
  };
};

constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;  // 1970 in 100 ns since 1601

Error outside(std::string_view what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + ErrOutsideFolder.name, &ErrOutsideFolder);
}

Error statusError(std::string_view what, const std::string& path, NTSTATUS status) {
  return win::FromCode(std::string(what) + " " + path, ::RtlNtStatusToDosError(status));
}

// A name NTFS takes as written: no stream (":"), no character it refuses or reads as a
// separator or wildcard, no trailing dot or blank (which it drops), and no device name (CON,
// NUL, COM1, ... with or without an extension), which opens the device instead of a file.
bool acceptableName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == dev) return false;
  }
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
      base[3] >= '0' && base[3] <= '9') {
    return false;
  }
  // COM¹, LPT² ...: the superscript digits name devices too.
  if ((base.starts_with("COM") || base.starts_with("LPT")) &&
      (base.substr(3) == "\xC2\xB9" || base.substr(3) == "\xC2\xB2" || base.substr(3) == "\xC2\xB3")) {
    return false;
  }
  return true;
}

struct Opened {
  NativeHandle handle;
  DWORD attributes = 0;
};

// Opens `name` relative to the folder `dir`, never following a reparse point. ERROR-free
// result: the handle and the attributes of what was opened.
Result<Opened> openAt(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG disposition,
                      ULONG options, const std::string& where, PSECURITY_DESCRIPTOR sd = nullptr,
                      ULONG attributes = FILE_ATTRIBUTE_NORMAL, std::string_view what = "open") {
  if (!acceptableName(name)) return Fail(outside(what, where));
  std::wstring wname = win::Widen(name);
  UNICODE_STRING us;
  us.Buffer = wname.data();
  us.Length = static_cast<USHORT>(wname.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, sd);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io, nullptr,
                               attributes, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               disposition,
                               options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                               nullptr, 0);
  if (st < 0) return Fail(statusError(what, where, st));
  Opened out{win::Own(h), 0};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(win::LastError("stat " + where));
  }
  out.attributes = tag.FileAttributes;
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(outside("open", where));
  }
  return out;
}

FileInfo infoOf(HANDLE h, DWORD attributes) {
  BY_HANDLE_FILE_INFORMATION bh{};
  FileInfo fi;
  if (!::GetFileInformationByHandle(h, &bh)) return fi;
  if (attributes == 0) attributes = bh.dwFileAttributes;
  fi.type = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileType::kLink
            : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? FileType::kDir
                                                        : FileType::kFile;
  if (fi.type == FileType::kFile) {
    fi.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  }
  // The permission bits Windows has: the read-only attribute is the write bit.
  fi.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  if (fi.type == FileType::kDir) fi.mode |= 0111;
  std::int64_t t = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(bh.ftLastWriteTime.dwHighDateTime) << 32) |
      bh.ftLastWriteTime.dwLowDateTime);
  fi.mtime = (t - kUnixEpochTicks) / 10000000;
  fi.volume = bh.dwVolumeSerialNumber;
  fi.index = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return fi;
}

std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string randomSuffix() { return base::HexLower(base::RandomBytes(6)); }

Status markDeleted(HANDLE h, const std::string& where) {
  FILE_DISPOSITION_INFO di{};
  di.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &di, sizeof di)) return Ok();
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    // A read-only file: its attribute goes first, as `rm -f` would.
    FILE_BASIC_INFO bi{};
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi) &&
        (bi.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
      bi.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
      if (bi.FileAttributes == 0) bi.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (::SetFileInformationByHandle(h, FileBasicInfo, &bi, sizeof bi) &&
          ::SetFileInformationByHandle(h, FileDispositionInfo, &di, sizeof di)) {
        return Ok();
      }
    }
  }
  return Fail(win::FromCode("remove " + where, err));
}

// Opens `name` in `dir` to remove or rename it, as itself (a link is the link). To read its
// facts alone it asks for nothing else: leave to delete is refused for any file that another
// program holds open without granting it (Java's, a running server's), reading its facts never.
Result<NativeHandle> openEntry(HANDLE dir, const std::string& name, const std::string& where,
                               ACCESS_MASK access = DELETE | FILE_WRITE_ATTRIBUTES) {
  if (!acceptableName(name)) return Fail(outside("open", where));
  std::wstring wname = win::Widen(name);
  UNICODE_STRING us{static_cast<USHORT>(wname.size() * sizeof(wchar_t)),
                    static_cast<USHORT>(wname.size() * sizeof(wchar_t)), wname.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                               FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (st < 0) return Fail(statusError("open", where, st));
  return win::Own(h);
}

std::string finalPath(HANDLE h) {
  wchar_t buf[32768];
  DWORD n = ::GetFinalPathNameByHandleW(h, buf, 32768, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 32768) return "";
  std::wstring w(buf, n);
  if (w.starts_with(L"\\\\?\\UNC\\")) w = L"\\\\" + w.substr(8);
  else if (w.starts_with(L"\\\\?\\")) w = w.substr(4);
  return win::Narrow(w);
}

std::vector<DirEntry> listHandle(HANDLE h, bool& ok) {
  std::vector<DirEntry> out;
  alignas(8) char buf[64 * 1024];
  ok = true;
  bool first = true;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo
                                                 : FileIdBothDirectoryInfo,
                                        buf, sizeof buf)) {
      if (::GetLastError() != ERROR_NO_MORE_FILES) ok = false;
      break;
    }
    first = false;
    for (auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf);;) {
      std::wstring_view wname(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (wname != L"." && wname != L"..") {
        FileType t = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileType::kLink
                     : (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? FileType::kDir
                                                                        : FileType::kFile;
        out.push_back({win::Narrow(wname), t});
      }
      if (e->NextEntryOffset == 0) break;
      e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<char*>(e) + e->NextEntryOffset);
    }
  }
  return out;
}

Status removeAllAt(HANDLE dir, const std::string& name, const std::string& where) {
  auto h = openEntry(dir, name, where);
  if (!h) return Fail(h.error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  ::GetFileInformationByHandleEx(win::HandleOf(*h), FileAttributeTagInfo, &tag, sizeof tag);
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    auto d = openAt(dir, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN, FILE_DIRECTORY_FILE,
                    where);
    if (!d) return Fail(d.error());
    bool ok = true;
    for (const auto& e : listHandle(win::HandleOf(d->handle), ok)) {
      if (auto st = removeAllAt(win::HandleOf(d->handle), e.name, where + "/" + e.name); !st) {
        return st;
      }
    }
    if (!ok) return Fail(win::LastError("list " + where));
  }
  return markDeleted(win::HandleOf(*h), where);
}

Status renameHandle(HANDLE h, HANDLE to_dir, const std::string& to_name, bool replace,
                    const std::string& where) {
  if (!acceptableName(to_name)) return Fail(outside("rename", where));
  std::wstring w = win::Widen(to_name);
  std::string buf(sizeof(FILE_RENAME_INFO) + w.size() * sizeof(wchar_t), '\0');
  auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  ri->ReplaceIfExists = replace ? TRUE : FALSE;
  ri->RootDirectory = to_dir;
  ri->FileNameLength = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  std::memcpy(ri->FileName, w.data(), w.size() * sizeof(wchar_t));
  BOOL ok = ::SetFileInformationByHandle(h, FileRenameInfo, ri, static_cast<DWORD>(buf.size()));
  if (!ok && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system that takes no folder handle with a rename (Wine) gets the folder's full path,
    // read from that same handle.
    std::string dir = finalPath(to_dir);
    if (!dir.empty()) {
      std::wstring full = L"\\??\\" + win::Widen(dir) + L"\\" + w;
      std::string full_buf(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t), '\0');
      auto* fi = reinterpret_cast<FILE_RENAME_INFO*>(full_buf.data());
      fi->ReplaceIfExists = replace ? TRUE : FALSE;
      fi->RootDirectory = nullptr;
      fi->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
      std::memcpy(fi->FileName, full.data(), full.size() * sizeof(wchar_t));
      ok = ::SetFileInformationByHandle(h, FileRenameInfo, fi, static_cast<DWORD>(full_buf.size()));
    }
  }
  if (!ok) {
    DWORD err = ::GetLastError();
    Error e = win::FromCode("rename " + where, err);
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
      return Fail(Error(e.What(), &ErrExists));
    }
    return Fail(e);
  }
  return Ok();
}

// Why `from` may not take the place of what is at `name` in `to_dir`: a folder is never
// replaced, nor a file by a folder. Nothing when it may (nothing there, a link, which is
// replaced and never followed, or `from` itself in another letter case). The handle on what is
// there is closed before the rename, which an open handle would refuse.
std::optional<std::string> replaceRefused(HANDLE from, HANDLE to_dir, const std::string& name,
                                          const std::string& where) {
  auto existing = openAt(to_dir, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, where);
  if (!existing) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!::GetFileInformationByHandle(from, &a) ||
      !::GetFileInformationByHandle(win::HandleOf(existing->handle), &b)) {
    return std::nullopt;
  }
  if (a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
      a.nFileIndexLow == b.nFileIndexLow) {
    return std::nullopt;
  }
  if (existing->attributes & FILE_ATTRIBUTE_DIRECTORY) return "is a folder";
  FILE_ATTRIBUTE_TAG_INFO tag{};
  ::GetFileInformationByHandleEx(from, FileAttributeTagInfo, &tag, sizeof tag);
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return "not a folder";
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> SplitRelative(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return Fail("resolve: a name holds a NUL");
  // "\" separates as "/" does; "C:x" and "\\server" are absolute.
  if (rel.starts_with('/') || rel.starts_with('\\') ||
      (rel.size() >= 2 && rel[1] == ':')) {
    return Fail(outside("resolve", std::string(rel)));
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/' && rel[i] != '\\') continue;
    std::string_view p = rel.substr(start, i - start);
    start = i + 1;
    if (p.empty() || p == ".") continue;
    if (p == "..") return Fail(outside("resolve", std::string(rel)));
    parts.emplace_back(p);
  }
  return parts;
}

Result<FileInfo> StatPath(const std::string& path, bool follow_links) {
  HANDLE h = ::CreateFileW(win::WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("stat " + path));
  NativeHandle owned = win::Own(h);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  return infoOf(h, tag.FileAttributes);
}

// --- File ---

Result<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(win::HandleOf(h_), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got,
                  nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return Fail(win::FromCode("read " + name_, err));
  }
  return static_cast<size_t>(got);
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    if (!::WriteFile(win::HandleOf(h_), data.data(),
                     static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), &put, nullptr)) {
      return Fail(win::LastError("write " + name_));
    }
    data.remove_prefix(put);
  }
  return Ok();
}

Status File::Sync() {
  if (!::FlushFileBuffers(win::HandleOf(h_))) return Fail(win::LastError("sync " + name_));
  return Ok();
}

Status File::SetMode(int mode) {
  FILE_BASIC_INFO bi{};
  HANDLE h = win::HandleOf(h_);
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi)) {
    return Fail(win::LastError("chmod " + name_));
  }
  if (mode & 0200) {
    bi.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
  } else {
    bi.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (bi.FileAttributes == 0) bi.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &bi, sizeof bi)) {
    return Fail(win::LastError("chmod " + name_));
  }
  return Ok();
}

Status File::SetModTime(std::int64_t unix_seconds) {
  std::uint64_t t = static_cast<std::uint64_t>(unix_seconds * 10000000 + kUnixEpochTicks);
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  if (!::SetFileTime(win::HandleOf(h_), nullptr, &ft, &ft)) {
    return Fail(win::LastError("set time of " + name_));
  }
  return Ok();
}

Status File::Seek(std::uint64_t offset) {
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(win::HandleOf(h_), li, nullptr, FILE_BEGIN)) {
    return Fail(win::LastError("seek " + name_));
  }
  return Ok();
}

Result<FileInfo> File::Stat() const { return infoOf(win::HandleOf(h_), 0); }

Status File::Close() {
  if (!h_.Valid()) return Ok();
  HANDLE h = reinterpret_cast<HANDLE>(h_.Release());
  if (!::CloseHandle(h)) return Fail(win::LastError("close " + name_));
  return Ok();
}

// --- ConfinedDir ---

Result<ConfinedDir> ConfinedDir::Open(const std::string& path, Resolver) {
  HANDLE h = ::CreateFileW(win::WidePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE |
                               FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("open " + path));
  NativeHandle owned = win::Own(h);
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh) || !(bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail("open " + path + ": not a folder");
  }
  return ConfinedDir(std::move(owned), path, false);
}

Result<ConfinedDir> ConfinedDir::Sub(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  auto d = openDir(*parts);
  if (!d) return Fail(d.error());
  return ConfinedDir(std::move(*d), Join(rel), beneath_);
}

std::string ConfinedDir::Join(std::string_view rel) const {
  if (rel.empty() || rel == ".") return path_;
  return path_ + (path_.ends_with('/') || path_.ends_with('\\') ? "" : "\\") + std::string(rel);
}

Result<NativeHandle> ConfinedDir::openDir(const std::vector<std::string>& parts) const {
  HANDLE root = win::HandleOf(*root_);
  if (parts.empty()) {
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), root, ::GetCurrentProcess(), &dup, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return Fail(win::LastError("open " + path_));
    }
    return win::Own(dup);
  }
  NativeHandle cur;
  for (size_t i = 0; i < parts.size(); ++i) {
    HANDLE at = i == 0 ? root : win::HandleOf(cur);
    auto d = openAt(at, parts[i], FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN,
                    FILE_DIRECTORY_FILE, Join(joinParts(parts, i + 1)));
    if (!d) return Fail(d.error());
    cur = std::move(d->handle);
  }
  return cur;
}

Result<std::pair<NativeHandle, std::string>> ConfinedDir::parentOf(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  if (parts->empty()) return Fail("resolve " + path_ + ": the folder itself");
  std::string last = std::move(parts->back());
  parts->pop_back();
  auto dir = openDir(*parts);
  if (!dir) return Fail(dir.error());
  return std::make_pair(std::move(*dir), std::move(last));
}

Result<FileInfo> ConfinedDir::Stat(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  if (parts->empty()) return infoOf(win::HandleOf(*root_), 0);
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  if (!acceptableName(p->second)) return Fail(outside("stat", Join(rel)));
  // Opened as itself: a link is reported as one.
  auto h = openEntry(win::HandleOf(p->first), p->second, Join(rel), 0);
  if (!h) return Fail(h.error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  ::GetFileInformationByHandleEx(win::HandleOf(*h), FileAttributeTagInfo, &tag, sizeof tag);
  return infoOf(win::HandleOf(*h), tag.FileAttributes);
}

Result<std::vector<DirEntry>> ConfinedDir::List(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  auto dir = openDir(*parts);
  if (!dir) return Fail(dir.error());
  bool ok = true;
  auto out = listHandle(win::HandleOf(*dir), ok);
  if (!ok) return Fail(win::LastError("list " + Join(rel)));
  return out;
}

Status ConfinedDir::MkdirAll(std::string_view rel, int mode,
                             std::vector<std::string>* created) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  win::OwnerOnly owner;
  PSECURITY_DESCRIPTOR sd = securityFor(owner, mode);
  NativeHandle cur;
  for (size_t i = 0; i < parts->size(); ++i) {
    HANDLE at = i == 0 ? win::HandleOf(*root_) : win::HandleOf(cur);
    std::string sub = joinParts(*parts, i + 1);
    auto made = openAt(at, (*parts)[i], FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_CREATE,
                       FILE_DIRECTORY_FILE, Join(sub), sd, FILE_ATTRIBUTE_NORMAL, "mkdir");
    if (made) {
      if (created) created->push_back(sub);
      cur = std::move(made->handle);
      continue;
    }
    if (Is(made.error(), ErrOutsideFolder)) return Fail(made.error());
    auto existing = openAt(at, (*parts)[i], FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN,
                           FILE_DIRECTORY_FILE, Join(sub));
    if (!existing) {
      if (Is(existing.error(), ErrOutsideFolder)) return Fail(outside("mkdir", Join(sub)));
      return Fail(made.error());
    }
    cur = std::move(existing->handle);
  }
  return Ok();
}

Result<File> ConfinedDir::OpenRead(std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  auto f = openAt(win::HandleOf(p->first), p->second, GENERIC_READ, FILE_OPEN, 0, Join(rel));
  if (!f) return Fail(f.error());
  if (f->attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail("open " + Join(rel) + ": is a folder");
  if (::GetFileType(win::HandleOf(f->handle)) != FILE_TYPE_DISK) return Fail(outside("open", Join(rel)));
  return File(std::move(f->handle), Join(rel));
}

Result<File> ConfinedDir::Create(std::string_view rel, int mode, bool exclusive) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  win::OwnerOnly owner;
  PSECURITY_DESCRIPTOR sd = securityFor(owner, mode);
  HANDLE dir = win::HandleOf(p->first);
  if (!exclusive) {
    // What is there now must be a regular file (never a link, whose target an overwrite
    // would not reach anyway, nor a folder).
    auto existing = openAt(dir, p->second, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, Join(rel));
    if (!existing && Is(existing.error(), ErrOutsideFolder)) return Fail(existing.error());
    if (existing && (existing->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail("open " + Join(rel) + ": is a folder");
    }
  }
  auto f = openAt(dir, p->second, GENERIC_READ | GENERIC_WRITE,
                  exclusive ? FILE_CREATE : FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE, Join(rel),
                  sd, (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY);
  if (!f) return Fail(f.error());
  return File(std::move(f->handle), Join(rel));
}

Result<File> ConfinedDir::OpenAppend(std::string_view rel, int mode) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  win::OwnerOnly owner;
  PSECURITY_DESCRIPTOR sd = securityFor(owner, mode);
  // Append access without write access: the system puts every write at the end, also between
  // the writes of another appender. A reparse point in its place is refused by openAt.
  auto f = openAt(win::HandleOf(p->first), p->second, FILE_APPEND_DATA, FILE_OPEN_IF,
                  FILE_NON_DIRECTORY_FILE, Join(rel), sd,
                  (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY);
  if (!f) return Fail(f.error());
  if (::GetFileType(win::HandleOf(f->handle)) != FILE_TYPE_DISK) {
    return Fail(outside("append to", Join(rel)));
  }
  return File(std::move(f->handle), Join(rel));
}

Result<FileLock> ConfinedDir::TryLock(std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  win::OwnerOnly owner;
  PSECURITY_DESCRIPTOR sd = owner.Valid() ? owner.Attributes()->lpSecurityDescriptor : nullptr;
  // Opened, or made for this user alone, as a regular file beneath the folder and never
  // truncated; a reparse point in its place is refused by openAt.
  auto f = openAt(win::HandleOf(p->first), p->second, GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF,
                  FILE_NON_DIRECTORY_FILE, Join(rel), sd);
  if (!f) return Fail(f.error());
  HANDLE h = win::HandleOf(f->handle);
  if (::GetFileType(h) != FILE_TYPE_DISK) return Fail(outside("lock", Join(rel)));
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      return Fail(Error("lock " + Join(rel) + ": held by another process", &ErrLockViolation));
    }
    return Fail(win::FromCode("lock " + Join(rel), err));
  }
  return FileLock(std::move(f->handle));
}

Result<std::pair<File, std::string>> ConfinedDir::CreateTemp(std::string_view dir,
                                                             std::string_view prefix,
                                                             int mode) const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + randomSuffix();
    std::string rel = dir.empty() || dir == "." ? name : std::string(dir) + "/" + name;
    auto f = Create(rel, mode, true);
    if (f) return std::make_pair(std::move(*f), rel);
    if (!Is(f.error(), ErrExists)) return Fail(f.error());
  }
  return Fail("create temporary file in " + Join(dir) + ": no free name");
}

Result<std::string> ConfinedDir::CreateTempDir(std::string_view dir, std::string_view prefix,
                                               int mode) const {
  auto parent = Sub(dir);
  if (!parent) return Fail(parent.error());
  win::OwnerOnly owner;
  PSECURITY_DESCRIPTOR sd = securityFor(owner, mode);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + randomSuffix();
    std::string rel = dir.empty() || dir == "." ? name : std::string(dir) + "/" + name;
    auto made = openAt(win::HandleOf(*parent->root_), name, FILE_LIST_DIRECTORY, FILE_CREATE,
                       FILE_DIRECTORY_FILE, Join(rel), sd);
    if (made) return rel;
    if (!Is(made.error(), ErrExists)) return Fail(made.error());
  }
  return Fail("create temporary folder in " + Join(dir) + ": no free name");
}

Status ConfinedDir::Remove(std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  auto h = openEntry(win::HandleOf(p->first), p->second, Join(rel));
  if (!h) return Fail(h.error());
  return markDeleted(win::HandleOf(*h), Join(rel));
}

Status ConfinedDir::RemoveAll(std::string_view rel) const {
  auto parts = SplitRelative(rel);
  if (!parts) return Fail(parts.error());
  if (parts->empty()) {
    bool ok = true;
    for (const auto& e : listHandle(win::HandleOf(*root_), ok)) {
      if (auto st = removeAllAt(win::HandleOf(*root_), e.name, Join(e.name)); !st) return st;
    }
    return Ok();
  }
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  auto st = removeAllAt(win::HandleOf(p->first), p->second, Join(rel));
  if (!st && Is(st.error(), ErrNotFound)) return Ok();
  return st;
}

Status ConfinedDir::Rename(std::string_view from, std::string_view to) const {
  auto src = parentOf(from);
  if (!src) return Fail(src.error());
  auto dst = parentOf(to);
  if (!dst) return Fail(dst.error());
  auto h = openEntry(win::HandleOf(src->first), src->second, Join(from));
  if (!h) return Fail(h.error());
  // Only a file or a link is ever replaced, as POSIX's rename has it: Wine lets a folder take a
  // file's place and a file a folder's, and the replaced one is gone with all it held.
  const std::string where = Join(from) + " → " + Join(to);
  if (auto refused = replaceRefused(win::HandleOf(*h), win::HandleOf(dst->first), dst->second,
                                    Join(to))) {
    return Fail("rename " + where + ": " + *refused);
  }
  return renameHandle(win::HandleOf(*h), win::HandleOf(dst->first), dst->second, true,
                      where);
}

Status ConfinedDir::RenameNoReplace(std::string_view from, std::string_view to) const {
  auto src = parentOf(from);
  if (!src) return Fail(src.error());
  auto dst = parentOf(to);
  if (!dst) return Fail(dst.error());
  auto h = openEntry(win::HandleOf(src->first), src->second, Join(from));
  if (!h) return Fail(h.error());
  return renameHandle(win::HandleOf(*h), win::HandleOf(dst->first), dst->second, false,
                      Join(from) + " → " + Join(to));
}

Result<std::uint64_t> ConfinedDir::FreeSpace() const {
  std::string where = finalPath(win::HandleOf(*root_));
  if (where.empty()) return Fail(win::LastError("free space of " + path_));
  ULARGE_INTEGER available{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(win::WidePath(where).c_str(), &available, &total, &free)) {
    return Fail(win::LastError("free space of " + path_));
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

Status ConfinedDir::Symlink(std::string_view target, std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  if (!acceptableName(p->second)) return Fail(outside("symlink", Join(rel)));
  std::string dir = finalPath(win::HandleOf(p->first));
  if (dir.empty()) return Fail(win::LastError("symlink " + Join(rel)));
  std::wstring link = win::WidePath(dir + "\\" + p->second);
  std::wstring to = win::Widen(target);
  for (auto& c : to) {
    if (c == L'/') c = L'\\';
  }
  if (!::CreateSymbolicLinkW(link.c_str(), to.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return Fail(win::LastError("symlink " + Join(rel)));
  }
  return Ok();
}

Result<std::string> ConfinedDir::ReadLink(std::string_view rel) const {
  auto p = parentOf(rel);
  if (!p) return Fail(p.error());
  auto h = openEntry(win::HandleOf(p->first), p->second, Join(rel));
  if (!h) return Fail(h.error());
  alignas(8) char buf[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  if (!::DeviceIoControl(win::HandleOf(*h), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf,
                         &got, nullptr)) {
    return Fail(win::LastError("readlink " + Join(rel)));
  }
  auto* rd = reinterpret_cast<LinkReparseData*>(buf);
  const wchar_t* path = nullptr;
  USHORT offset = 0, length = 0;
  if (rd->ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    path = rd->SymbolicLinkReparseBuffer.PathBuffer;
    offset = rd->SymbolicLinkReparseBuffer.PrintNameOffset;
    length = rd->SymbolicLinkReparseBuffer.PrintNameLength;
    if (length == 0) {
      offset = rd->SymbolicLinkReparseBuffer.SubstituteNameOffset;
      length = rd->SymbolicLinkReparseBuffer.SubstituteNameLength;
    }
  } else if (rd->ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
    path = rd->MountPointReparseBuffer.PathBuffer;
    offset = rd->MountPointReparseBuffer.PrintNameOffset;
    length = rd->MountPointReparseBuffer.PrintNameLength;
  } else {
    return Fail("readlink " + Join(rel) + ": not a link");
  }
  return win::Narrow(std::wstring_view(path + offset / sizeof(wchar_t), length / sizeof(wchar_t)));
}

}  // namespace kv::platform
