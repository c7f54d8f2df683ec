#include "archive/zip_stream.h"

#include <zlib.h>

#include <chrono>
#include <limits>

#include "platform/file_modes.h"

namespace kv::archive {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUTF8 = 1 << 11;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;

void le16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& out, std::uint64_t v) {
  le16(out, v & 0xFFFF);
  le16(out, (v >> 16) & 0xFFFF);
}
void le64(std::string& out, std::uint64_t v) {
  le32(out, v & kMax32);
  le32(out, v >> 32);
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// MS-DOS date and time (UTC) of a Unix time; 1980-01-01 for anything earlier.
std::pair<std::uint16_t, std::uint16_t> dosTime(std::int64_t unix_seconds) {
  using namespace std::chrono;
  sys_seconds t{seconds(unix_seconds)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  int y = static_cast<int>(ymd.year());
  if (y < 1980) return {(1 << 5) | 1, 0};
  if (y > 2107) y = 2107;
  auto date =
      static_cast<std::uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                 static_cast<unsigned>(ymd.day()));
  auto time = static_cast<std::uint16_t>(
      (hms.hours().count() << 11) | (hms.minutes().count() << 5) | (hms.seconds().count() / 2));
  return {date, time};
}

}  // namespace

struct ZipStream::Entry {
  std::string name;
  Facts facts;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

struct ZipStream::Deflater {
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

ZipStream::ZipStream(Sink sink, std::size_t buffer_bytes)
    : sink_(std::move(sink)), cap_(buffer_bytes == 0 ? 1 : buffer_bytes) {
  buf_.reserve(cap_);
}

ZipStream::~ZipStream() = default;

Status ZipStream::flush() {
  if (buf_.empty()) return Ok();
  auto st = sink_(buf_);
  buf_.clear();
  if (!st) failed_ = true;
  return st;
}

Status ZipStream::put(std::string_view bytes) {
  offset_ += bytes.size();
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), cap_ - buf_.size());
    buf_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buf_.size() >= cap_) {
      if (auto st = flush(); !st) return st;
    }
  }
  return Ok();
}

Status ZipStream::Begin(std::string_view name, const Facts& facts) {
  if (failed_) return Fail("zip stream has failed");
  if (finished_ || open_) return Fail("zip entry started out of order");
  if (name.size() > kMax16) return Fail("zip entry name too long: " + std::string(name));
  Entry e{.name = std::string(name), .facts = facts, .offset = offset_};
  e.flags = kFlagDescriptor | (ascii(name) ? 0 : kFlagUTF8);
  auto [date, time] =
      facts.known ? dosTime(facts.mtime) : std::pair<std::uint16_t, std::uint16_t>{};
  std::string h;
  le32(h, kLocalSig);
  le16(h, 20);
  le16(h, e.flags);
  le16(h, kDeflate);
  le16(h, time);
  le16(h, date);
  le32(h, 0);  // checksum and sizes follow the data
  le32(h, 0);
  le32(h, 0);
  le16(h, e.name.size());
  le16(h, facts.known ? 9 : 0);
  h += e.name;
  if (facts.known) {  // extended timestamp: the modification time in Unix seconds
    le16(h, 0x5455);
    le16(h, 5);
    h += '\x01';
    le32(h, static_cast<std::uint32_t>(facts.mtime));
  }
  // One compressor serves every entry in turn.
  if (z_ == nullptr) {
    z_ = std::make_unique<Deflater>();
    if (deflateInit2(&z_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      failed_ = true;
      return Fail("zip: cannot start deflate");
    }
    z_->ready = true;
  } else if (deflateReset(&z_->z) != Z_OK) {
    failed_ = true;
    return Fail("zip: cannot start deflate");
  }
  entries_.push_back(std::move(e));
  open_ = true;
  if (auto st = put(h); !st) return st;
  return Ok();
}

Status ZipStream::deflate(std::string_view data, bool last) {
  Entry& e = entries_.back();
  char out[16384];
  z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    z_->z.next_out = reinterpret_cast<Bytef*>(out);
    z_->z.avail_out = sizeof out;
    int rc = ::deflate(&z_->z, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      failed_ = true;
      return Fail("zip: deflate failed");
    }
    std::size_t n = sizeof out - z_->z.avail_out;
    e.compressed += n;
    if (n > 0) {
      if (auto st = put(std::string_view(out, n)); !st) return st;
    }
    if (last ? rc == Z_STREAM_END : (z_->z.avail_in == 0 && z_->z.avail_out != 0)) break;
  }
  return Ok();
}

Status ZipStream::Write(std::string_view data) {
  if (failed_) return Fail("zip stream has failed");
  if (!open_) return Fail("zip data outside an entry");
  Entry& e = entries_.back();
  e.size += data.size();
  // zlib counts in 32-bit pieces.
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    e.crc = static_cast<std::uint32_t>(
        crc32(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    if (auto st = deflate(data.substr(0, n), false); !st) return st;
    data.remove_prefix(n);
  }
  return Ok();
}

Status ZipStream::End() {
  if (failed_) return Fail("zip stream has failed");
  if (!open_) return Fail("zip entry ended out of order");
  if (auto st = deflate({}, true); !st) return st;
  open_ = false;
  const Entry& e = entries_.back();
  std::string d;
  le32(d, kDescriptorSig);
  le32(d, e.crc);
  if (e.size > kMax32 || e.compressed > kMax32) {
    le64(d, e.compressed);
    le64(d, e.size);
  } else {
    le32(d, e.compressed);
    le32(d, e.size);
  }
  return put(d);
}

Status ZipStream::Finish() {
  if (failed_) return Fail("zip stream has failed");
  if (open_) {
    if (auto st = End(); !st) return st;
  }
  if (finished_) return Fail("zip stream already finished");
  finished_ = true;
  const std::uint64_t cd_start = offset_;
  for (const Entry& e : entries_) {
    bool big = e.size > kMax32 || e.compressed > kMax32 || e.offset > kMax32;
    std::string z64;
    if (big) {
      le16(z64, 0x0001);
      le16(z64, 24);
      le64(z64, e.size);
      le64(z64, e.compressed);
      le64(z64, e.offset);
    }
    std::string ts;
    if (e.facts.known) {
      le16(ts, 0x5455);
      le16(ts, 5);
      ts += '\x01';
      le32(ts, static_cast<std::uint32_t>(e.facts.mtime));
    }
    auto [date, time] =
        e.facts.known ? dosTime(e.facts.mtime) : std::pair<std::uint16_t, std::uint16_t>{};
    std::uint32_t external = 0;
    std::uint16_t made_by = big ? 45 : 20;
    if (e.facts.known) {
      made_by |= 3 << 8;  // Unix: the mode sits in the high half of the external attributes
      external =
          (static_cast<std::uint32_t>(0100000 | (e.facts.mode & platform::kPermissionBits)) << 16);
      if ((e.facts.mode & 0222) == 0) external |= 0x01;  // read-only
    }
    std::string c;
    le32(c, kCentralSig);
    le16(c, made_by);
    le16(c, big ? 45 : 20);
    le16(c, e.flags);
    le16(c, kDeflate);
    le16(c, time);
    le16(c, date);
    le32(c, e.crc);
    le32(c, big ? kMax32 : e.compressed);
    le32(c, big ? kMax32 : e.size);
    le16(c, e.name.size());
    le16(c, z64.size() + ts.size());
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    le32(c, external);
    le32(c, big ? kMax32 : e.offset);
    c += e.name;
    c += z64;
    c += ts;
    if (auto st = put(c); !st) return st;
  }
  const std::uint64_t cd_size = offset_ - cd_start;
  const std::uint64_t count = entries_.size();
  if (count >= kMax16 || cd_start >= kMax32 || cd_size >= kMax32) {
    const std::uint64_t end64_at = offset_;
    std::string r;
    le32(r, kEnd64Sig);
    le64(r, 44);
    le16(r, 45);
    le16(r, 45);
    le32(r, 0);
    le32(r, 0);
    le64(r, count);
    le64(r, count);
    le64(r, cd_size);
    le64(r, cd_start);
    le32(r, kLocator64Sig);
    le32(r, 0);
    le64(r, end64_at);
    le32(r, 1);
    if (auto st = put(r); !st) return st;
  }
  std::string end;
  le32(end, kEndSig);
  le16(end, 0);
  le16(end, 0);
  le16(end, std::min<std::uint64_t>(count, kMax16));
  le16(end, std::min<std::uint64_t>(count, kMax16));
  le32(end, std::min<std::uint64_t>(cd_size, kMax32));
  le32(end, std::min<std::uint64_t>(cd_start, kMax32));
  le16(end, 0);
  if (auto st = put(end); !st) return st;
  return flush();
}

}  // namespace kv::archive
