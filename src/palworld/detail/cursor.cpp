#include "palworld/detail/cursor.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/strings.h"

namespace kv::palworld::detail {

namespace {

// UTF-16LE code units as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string cursorUTF16(std::string_view bytes) {
  std::string out;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                      (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      std::uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        base::AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    base::AppendUTF8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

}  // namespace

void Cursor::need(std::int64_t n) const {
  if (pos_ < 0 || n < 0 || pos_ > size() || n > size() - pos_) failFormat(std::string(kOverrun));
}

void Cursor::skip(std::int64_t n) {
  need(n);
  pos_ += n;
}

template <class T>
T Cursor::little() {
  need(sizeof(T));
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<std::make_unsigned_t<T>>(static_cast<std::uint8_t>(buf_[pos_ + i])) << (8 * i);
  }
  pos_ += sizeof(T);
  return static_cast<T>(v);
}

std::uint8_t Cursor::u8() { return little<std::uint8_t>(); }
std::uint32_t Cursor::u32() { return little<std::uint32_t>(); }
std::int32_t Cursor::i32() { return little<std::int32_t>(); }
std::int64_t Cursor::i64() { return little<std::int64_t>(); }

std::string Cursor::fstring() {
  std::int64_t len = i32();
  if (len == 0) return "";
  if (len > 0) {
    need(len);
    std::string text(buf_.substr(pos_, len - 1));
    pos_ += len;
    return text;
  }
  std::int64_t units = -len;
  need(2 * units);
  std::string text = cursorUTF16(buf_.substr(pos_, 2 * (units - 1)));
  pos_ += 2 * units;
  return text;
}

Guid Cursor::readGuid() {
  need(16);
  Guid g;
  std::memcpy(g.data(), buf_.data() + pos_, 16);
  pos_ += 16;
  return g;
}

void Cursor::optionalGuid() {
  if (u8() != 0) skip(16);
}

void Cursor::skipFileHeader() {
  need(4);
  if (buf_.substr(pos_, 4) != "GVAS") failFormat("not a GVAS payload (bad magic)");
  pos_ += 4;
  if (std::int32_t v = i32(); v != 3)
    failFormat(fmt::format("unsupported GVAS save version {}", v));
  skip(8);   // package versions
  skip(10);  // engine version
  (void)fstring();
  if (std::int32_t f = i32(); f != 3) {
    failFormat(fmt::format("unsupported custom version format {}", f));
  }
  std::int64_t count = i32();
  if (count < 0) failFormat("negative custom-version count");
  skip(count * 20);
  (void)fstring();  // the save game's class
}

Tag Cursor::nextProperty() {
  Tag t;
  t.name = fstring();
  if (t.name == "None") return t;
  t.type = fstring();
  t.size = i64();
  if (t.size < 0) failFormat("negative size on property " + base::Quote(t.name));
  t.more = true;
  return t;
}

void Cursor::skipPropertyBody(std::string_view type, std::int64_t size) {
  if (type == "StructProperty") {
    (void)fstring();
    skip(16);
  } else if (type == "MapProperty") {
    (void)fstring();
    (void)fstring();
  } else if (type == "ArrayProperty" || type == "ByteProperty" || type == "EnumProperty") {
    (void)fstring();
  } else if (type == "BoolProperty") {
    skip(1);
  }
  optionalGuid();
  skip(size);
}

void Cursor::skipPropertyList() {
  for (;;) {
    Tag t = nextProperty();
    if (!t.more) return;
    skipPropertyBody(t.type, t.size);
  }
}

std::string Cursor::enterStruct() {
  std::string type = fstring();
  skip(16);
  optionalGuid();
  return type;
}

void Cursor::requireGuidStruct(std::string_view label) {
  std::string type = enterStruct();
  if (type != "Guid") {
    failFormat(fmt::format("expected {} to be a Guid, found {}", label, base::Quote(type)));
  }
}

}  // namespace kv::palworld::detail
