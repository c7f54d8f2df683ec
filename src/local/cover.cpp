#include "local/cover.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/strings.h"
#include "platform/cachedir.h"
#include "platform/confined.h"
#include "platform/disk_space.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kCoverExts = {".png",  ".jpg", ".jpeg",
                                                        ".webp", ".bmp", ".gif"};
constexpr std::uint64_t kMinBackupRoom = 64ull << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::uint16_t be16(std::string_view s, size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                    static_cast<unsigned char>(s[at + 1]));
}

bool pngHeader(std::string_view d) {
  static constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  if (d.size() < 33 || d.substr(0, 8) != kSig) return false;
  if (be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return false;
  return be32(d, 16) > 0 && be32(d, 20) > 0;
}

bool gifHeader(std::string_view d) {
  if (d.size() < 13) return false;
  return d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a";
}

// Walks the markers up to the first frame header, which carries the picture's size.
bool jpegHeader(std::string_view d) {
  if (d.size() < 4 || static_cast<unsigned char>(d[0]) != 0xFF ||
      static_cast<unsigned char>(d[1]) != 0xD8) {
    return false;
  }
  size_t at = 2;
  while (at + 4 <= d.size()) {
    if (static_cast<unsigned char>(d[at]) != 0xFF) return false;
    auto marker = static_cast<unsigned char>(d[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return false;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    std::uint16_t len = be16(d, at + 2);
    if (len < 2) return false;
    bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 8 || at + 2 + 8 > d.size()) return false;
      std::uint16_t height = be16(d, at + 5);
      std::uint16_t width = be16(d, at + 7);
      int components = static_cast<unsigned char>(d[at + 9]);
      return width > 0 && height > 0 && components > 0;
    }
    at += 2 + len;
  }
  return false;
}

}  // namespace

ReadFn ReadFrom(std::string_view data) {
  return [data](char* buf, size_t n) mutable -> Result<size_t> {
    size_t k = std::min(n, data.size());
    std::memcpy(buf, data.data(), k);
    data.remove_prefix(k);
    return k;
  };
}

std::string CoverDir() {
  std::string base;
  if (auto app = platform::AppDataDir(); app && !base::TrimSpace(*app).empty()) {
    base = *app;
  } else if (std::string home = platform::HomeDir(); !home.empty()) {
    base = home;
  } else {
    base = ".";
  }
  std::string dir = (platform::PathFromUTF8(base) / "kestrova" / "covers").string();
  (void)platform::MkdirAll(dir, platform::kSharedDirMode);
  return dir;
}

std::string CoverPath(std::int64_t id) {
  if (id <= 0) return "";
  std::string dir = CoverDir();
  for (auto ext : kCoverExts) {
    fs::path p = platform::PathFromUTF8(dir) / fmt::format("{}{}", id, ext);
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return p.string();
  }
  return "";
}

void RemoveCover(std::int64_t id) {
  std::string dir = CoverDir();
  for (auto ext : kCoverExts) {
    std::error_code ec;
    fs::remove(platform::PathFromUTF8(dir) / fmt::format("{}{}", id, ext), ec);
  }
}

std::string CoverContentType(std::string_view path) {
  std::string_view last = path;
  if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) {
    last = last.substr(slash + 1);
  }
  std::string ext;
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) ext = lower(last.substr(dot));
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

namespace detail {

bool readableImageHeader(std::string_view head) {
  return pngHeader(head) || gifHeader(head) || jpegHeader(head);
}

Status copyFileTo(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Fail(Error::FromErrno("open " + from, errno));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Error::FromErrno("create " + to, errno));
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) out.write(buf.data(), in.gcount());
    if (!out) return Fail("write " + to);
  }
  if (in.bad()) return Fail("read " + from);
  out.flush();
  if (!out) return Fail("write " + to);
  return Ok();
}

}  // namespace detail

Status SaveCover(std::int64_t id, std::string_view ext_in, const ReadFn& data) {
  if (id <= 0) return Fail("unknown server");
  std::string ext = lower(base::TrimSpace(ext_in));
  if (std::ranges::find(kCoverExts, ext) == kCoverExts.end()) {
    return Fail("pick a PNG, JPG, WEBP, BMP or GIF");
  }
  auto tmp_dir = platform::ConfinedDir::Open(platform::TempDir());
  if (!tmp_dir) return Fail(tmp_dir.error());
  auto tmp = tmp_dir->CreateTemp("", "kv-cover-", platform::kPrivateFileMode);
  if (!tmp) return Fail(tmp.error());
  struct Cleanup {
    const platform::ConfinedDir& dir;
    std::string rel;
    ~Cleanup() { (void)dir.Remove(rel); }
  } cleanup{*tmp_dir, tmp->second};

  // One byte past the cap tells an over-long picture from one of exactly the cap.
  std::uint64_t copied = 0;
  std::vector<char> buf(64 * 1024);
  while (copied <= kMaxCoverBytes) {
    size_t want =
        static_cast<size_t>(std::min<std::uint64_t>(buf.size(), kMaxCoverBytes + 1 - copied));
    auto n = data(buf.data(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto st = tmp->first.WriteAll(std::string_view(buf.data(), *n)); !st) return st;
    copied += *n;
  }
  if (auto st = tmp->first.Close(); !st) return st;
  if (copied > kMaxCoverBytes) {
    return Fail(fmt::format("that image is over the {} MB limit", kMaxCoverBytes >> 20));
  }
  std::string tmp_path = tmp_dir->Join(tmp->second);
  if (ext != ".webp" && ext != ".bmp") {
    auto bytes = platform::ReadFile(tmp_path);
    if (!bytes) return Fail(bytes.error());
    if (!detail::readableImageHeader(*bytes)) {
      return Fail("that file is not an image the panel can read");
    }
  }
  RemoveCover(id);
  return detail::copyFileTo(
      tmp_path, (platform::PathFromUTF8(CoverDir()) / fmt::format("{}{}", id, ext)).string());
}

std::uint64_t DirSize(const std::string& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      total += DirSize(it->path().string());
    } else if (fs::is_regular_file(st)) {
      auto size = it->file_size(sec);
      if (!sec) total += size;
    }
  }
  return total;
}

BackupRoom HasRoomForBackup(const std::string& server_folder, const std::string& target) {
  BackupRoom out;
  out.needed = std::max(DirSize(server_folder) / 3, kMinBackupRoom);
  auto free = platform::FreeDiskBytes(target);
  if (!free) return out;
  out.free = *free;
  out.room = out.free >= out.needed;
  return out;
}

}  // namespace kv::local
