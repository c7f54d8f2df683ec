#include "palworld/save.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "palworld/detail/cursor.h"
#include "palworld/detail/zlib.h"
#include "palworld/gvas_builder.h"

// The largest single allocation made while `alloc_tracking` is on, seen through the program's own
// operator new; every form of new and delete is replaced together so that they stay paired, and
// none is inlined, so that the compiler never sees free() meet a pointer from new.
namespace {
std::atomic<bool> alloc_tracking{false};
std::atomic<std::size_t> alloc_largest{0};

void* trackedAlloc(std::size_t n) {
  if (alloc_tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = alloc_largest.load();
    while (n > seen && !alloc_largest.compare_exchange_weak(seen, n)) {
    }
  }
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = trackedAlloc(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
  if (void* p = trackedAlloc(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return trackedAlloc(n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return trackedAlloc(n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kv::palworld {
namespace {

using testing::FStr;
using testing::I32;
using testing::U8;

std::string SaveHeader(std::int32_t uncompressed, std::int32_t compressed, char type) {
  return I32(uncompressed) + I32(compressed) + "PlZ" + type;
}

std::string Deflate(std::string_view in) { return detail::deflateDefault(in); }

// A zlib stream of `n` zero bytes, made without holding them.
std::string ZeroBomb(std::size_t n) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, Z_BEST_COMPRESSION), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = n;;) {
    std::size_t take = std::min(left, zeros.size());
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(take);
    left -= take;
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

std::string Err(const Result<Decompressed>& r) { return r ? "(no error)" : r.error().What(); }

TEST(ContainerTest, RefusesWhatIsNoSave) {
  std::string payload = "GVAS payload";
  std::string body = Deflate(payload);
  const std::string outer = std::string(8, 'x') + "CNK" + "y";
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"eleven bytes", std::string(11, 'P'), "file is too short to be a Palworld save"},
      {"chunked, twenty bytes", std::string(8, '\0') + "CNK" + std::string(9, '\0'),
       "file is too short to be a Palworld save"},
      {"chunked, no PlZ inside", outer + SaveHeader(12, 12, '1').replace(8, 3, "XYZ") + body,
       "not a Palworld save (bad magic after CNK)"},
      {"no PlZ", SaveHeader(12, 12, '1').replace(8, 3, "PLZ") + body,
       "not a Palworld save (missing the PlZ magic)"},
      {"type 0x33", SaveHeader(12, static_cast<std::int32_t>(body.size()), '3') + body,
       "unsupported save compression type 0x33"},
      {"type 0x00", SaveHeader(12, static_cast<std::int32_t>(body.size()), '\0') + body,
       "unsupported save compression type 0x00"},
      {"type 1, compressed length off by one",
       SaveHeader(12, static_cast<std::int32_t>(body.size() + 1), '1') + body,
       "compressed length in the header does not match the file"},
      {"type 1, compressed length with the top bit set",
       SaveHeader(12, std::numeric_limits<std::int32_t>::min(), '1') + body,
       "compressed length in the header does not match the file"},
      {"chunked type 1, compressed length counted from the inner header",
       outer + SaveHeader(12, static_cast<std::int32_t>(body.size() + 12), '1') + body,
       "compressed length in the header does not match the file"},
      {"type 2, first pass shorter than its header says",
       SaveHeader(12, static_cast<std::int32_t>(body.size() + 1), '2') + Deflate(body),
       "compressed length in the header does not match the first pass"},
      {"type 2, first pass length with the top bit set", SaveHeader(12, -1, '2') + Deflate(body),
       "compressed length in the header does not match the first pass"},
      {"payload longer than its header says",
       SaveHeader(11, static_cast<std::int32_t>(body.size()), '1') + body,
       "uncompressed length in the header does not match the payload"},
      {"payload shorter than its header says",
       SaveHeader(13, static_cast<std::int32_t>(body.size()), '1') + body,
       "uncompressed length in the header does not match the payload"},
      {"uncompressed length with the top bit set",
       SaveHeader(-12, static_cast<std::int32_t>(body.size()), '1') + body,
       "uncompressed length in the header does not match the payload"},
      {"not a zlib stream", SaveHeader(12, 4, '1') + "abcd",
       "zlib stream could not be opened: invalid header"},
      {"one byte of stream", SaveHeader(12, 1, '1') + "x",
       "zlib stream could not be opened: unexpected EOF"},
      {"cut zlib stream", SaveHeader(12, 6, '1') + body.substr(0, 6),
       "zlib stream could not be read: unexpected EOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Err(Decompress(c.file)), c.error) << c.name;
  }
  auto three = Compress(payload, '3');
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().What(), "unsupported save compression type 0x33");
}

TEST(ContainerTest, CompressAndDecompressRoundTrip) {
  std::string big;
  for (std::int64_t i = 0; i < 300000; ++i) big += static_cast<char>((i * 7919) % 251);
  for (char type : {kZlibOnce, kZlibTwice}) {
    for (const std::string& payload : {std::string(), std::string("GVAS"), big}) {
      auto file = Compress(payload, type);
      ASSERT_TRUE(file.has_value()) << file.error().What();
      std::string first = Deflate(payload);
      // The header: the payload's length, the first pass's length, the magic and the type.
      EXPECT_EQ(file->substr(0, 12), SaveHeader(static_cast<std::int32_t>(payload.size()),
                                                static_cast<std::int32_t>(first.size()), type));
      auto back = Decompress(*file);
      ASSERT_TRUE(back.has_value()) << back.error().What();
      EXPECT_EQ(back->payload, payload);
      EXPECT_EQ(back->type, type);
      EXPECT_FALSE(back->chunked);
    }
  }
}

TEST(ContainerTest, ReadsTheChunkedForm) {
  std::string payload = "a chunked payload";
  std::string body = Deflate(payload);
  std::string file = std::string("\xff\xfe\xfd\xfc\x00\x01\x02\x03", 8) + "CNK" + "\x09" +
                     SaveHeader(static_cast<std::int32_t>(payload.size()),
                                static_cast<std::int32_t>(body.size()), '1') +
                     body;
  auto back = Decompress(file);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(back->payload, payload);
  EXPECT_TRUE(back->chunked);
  EXPECT_EQ(back->type, '1');
}

// A save whose header promises little but whose stream inflates to a quarter of a gigabyte
// fails as soon as the stream has given one byte more than promised; nothing near the stream's
// real size is ever held. The same for a header promising 2 GiB over a small stream.
TEST(ContainerTest, AHeaderThatLiesFailsWithoutABigAllocation) {
  const std::string bomb = ZeroBomb(std::size_t{256} << 20);
  const std::string small = Deflate("tiny");
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"type 1 bomb", SaveHeader(100, static_cast<std::int32_t>(bomb.size()), '1') + bomb,
       "uncompressed length in the header does not match the payload"},
      {"type 2 bomb in the second pass",
       SaveHeader(100, static_cast<std::int32_t>(bomb.size()), '2') + Deflate(bomb),
       "uncompressed length in the header does not match the payload"},
      {"type 2 bomb in the first pass", SaveHeader(100, 100, '2') + bomb,
       "compressed length in the header does not match the first pass"},
      {"2 GiB promised",
       SaveHeader(std::numeric_limits<std::int32_t>::max(), static_cast<std::int32_t>(small.size()),
                  '1') +
           small,
       "the save declares 2147483647 bytes of data, more than this app reads from a 24-byte file "
       "(24576 at most)"},
  };
  for (const auto& c : cases) {
    alloc_largest = 0;
    alloc_tracking = true;
    auto r = Decompress(c.file);
    alloc_tracking = false;
    EXPECT_EQ(Err(r), c.error) << c.name;
    EXPECT_LT(alloc_largest.load(), std::size_t{4} << 20) << c.name;
  }
}

// A few kilobytes that tell the truth about a gigabyte of payload: refused on the header's word,
// before anything is inflated. Real saves declare a few times their size.
TEST(ContainerTest, APayloadBeyondTheCapIsRefusedBeforeInflating) {
  const std::size_t gib = std::size_t{1} << 30;
  const std::string first = ZeroBomb(gib);
  const std::string file =
      SaveHeader(static_cast<std::int32_t>(gib), static_cast<std::int32_t>(first.size()), '2') +
      Deflate(first);
  ASSERT_LT(file.size(), 8u << 10);
  alloc_largest = 0;
  alloc_tracking = true;
  auto r = Decompress(file);
  alloc_tracking = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(Err(r).find("the save declares 1073741824 bytes of data"), std::string::npos)
      << Err(r);
  EXPECT_LT(alloc_largest.load(), std::size_t{1} << 20);

  // The first pass's length is bounded as well.
  const std::string small = Deflate("tiny");
  auto second = Decompress(SaveHeader(4, 1 << 30, '2') + small);
  EXPECT_NE(Err(second).find("the save declares 1073741824 bytes"), std::string::npos);

  // A real-looking save: a payload a few times its file's size still reads.
  std::string payload;
  for (int i = 0; i < 200000; ++i) payload += static_cast<char>(i % 7 == 0 ? i % 251 : 0);
  auto ok = Compress(payload, kZlibTwice);
  ASSERT_TRUE(ok.has_value());
  ASSERT_LT(static_cast<std::int64_t>(payload.size()),
            kMaxSaveExpansion * static_cast<std::int64_t>(ok->size()));
  auto back = Decompress(*ok);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(back->payload, payload);
}

TEST(ContainerTest, InflateStopsOneBytePastItsLimit) {
  std::string stream = Deflate(std::string(5000, 'z'));
  EXPECT_EQ(detail::inflateCapped(stream, 101).size(), 101u);
  EXPECT_EQ(detail::inflateCapped(stream, 5001), std::string(5000, 'z'));
}

TEST(GuidTest, ParsesWordsLittleEndian) {
  const std::uint8_t want[16] = {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89,
                                 0x33, 0x22, 0x11, 0x00, 0x77, 0x66, 0x55, 0x44};
  for (std::string_view text :
       {"0123456789ABCDEF0011223344556677", "0123456789abcdef0011223344556677"}) {
    auto g = ParseGuid(text);
    ASSERT_TRUE(g.has_value()) << text;
    EXPECT_TRUE(std::equal(g->begin(), g->end(), want)) << text;
  }
  auto host = ParseGuid(kHostID);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(host->data()), 16),
            std::string(12, '\0') + std::string("\x01\x00\x00\x00", 4));

  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {{"0123456789ABCDEF001122334455667", false},
                        {"0123456789ABCDEF00112233445566778", false},
                        {"0123456789ABCDEF001122334455667G", false},
                        {"0123456789ABCDEF00112233-4556677", false},
                        {"", false},
                        {"ffffffffFFFFFFFF0000000000000000", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsGuidText(c.text), c.ok) << c.text;
    EXPECT_EQ(ParseGuid(c.text).has_value(), c.ok) << c.text;
  }
  auto bad = ParseGuid("0123456789ABCDEF001122334455667");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "\"0123456789ABCDEF001122334455667\" is not a 32-character hex id");
}

std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const detail::FormatError& e) {
    return e.Msg();
  }
  return "(nothing thrown)";
}

TEST(CursorTest, ReadsFStrings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    std::int64_t taken;
  };
  const Case cases[] = {
      {"length 0", I32(0) + "rest", "", 4},
      {"length 1", I32(1) + std::string(1, '\0') + "rest", "", 5},
      {"length -1", I32(-1) + std::string(2, '\0') + "rest", "", 6},
      {"8-bit, terminator not checked", I32(4) + "abcX" + "rest", "abc", 8},
      {"UTF-16", I32(-3) + std::string("H\0\xe9\0\0\0", 6), "H\xc3\xa9", 10},
      {"UTF-16 surrogate pair", I32(-3) + std::string("\x3d\xd8\x00\xde\0\0", 6),
       "\xf0\x9f\x98\x80", 10},
      {"UTF-16 lone surrogate", I32(-2) + std::string("\x3d\xd8\0\0", 4), "\xef\xbf\xbd", 8},
  };
  for (const auto& c : cases) {
    detail::Cursor cur(c.bytes);
    EXPECT_EQ(cur.fstring(), c.text) << c.name;
    EXPECT_EQ(cur.pos(), c.taken) << c.name;
  }
  for (const std::string& bytes : {I32(5) + "abcd", I32(-3) + "abcde", std::string("\x01\x00", 2),
                                   I32(std::numeric_limits<std::int32_t>::min())}) {
    detail::Cursor cur(bytes);
    EXPECT_EQ(Thrown([&] { cur.fstring(); }), detail::kOverrun);
  }
}

TEST(CursorTest, WalksPropertyTags) {
  using testing::Tag;
  // A list whose first tag is None is empty.
  {
    std::string bytes = testing::None() + "next";
    detail::Cursor c(bytes);
    c.skipPropertyList();
    EXPECT_EQ(c.pos(), 9);
  }
  // A BoolProperty: its value byte after the size, the GUID flag, then a body of `size` bytes.
  {
    std::string bytes = Tag("Flag", "BoolProperty", 2) + U8(1) + U8(1) + std::string(16, 'g') +
                        "bb" + testing::None();
    detail::Cursor c(bytes);
    auto t = c.nextProperty();
    EXPECT_TRUE(t.more);
    EXPECT_EQ(t.name, "Flag");
    EXPECT_EQ(t.type, "BoolProperty");
    EXPECT_EQ(t.size, 2);
    c.skipPropertyBody(t.type, t.size);
    EXPECT_EQ(c.pos(), static_cast<std::int64_t>(bytes.size()) - 9);
    EXPECT_FALSE(c.nextProperty().more);
  }
  // Extra header fields per type, none counted in the size.
  {
    std::string bytes = Tag("S", "StructProperty", 1) + FStr("Vector") + std::string(16, 's') +
                        U8(0) + "1" + Tag("M", "MapProperty", 2) + FStr("K") + FStr("V") + U8(0) +
                        "22" + Tag("A", "ArrayProperty", 0) + FStr("IntProperty") + U8(0) +
                        Tag("B", "ByteProperty", 1) + FStr("None") + U8(0) + "3" +
                        Tag("E", "EnumProperty", 0) + FStr("EKind") + U8(0) +
                        Tag("I", "IntProperty", 4) + U8(0) + "4444" + testing::None();
    detail::Cursor c(bytes);
    c.skipPropertyList();
    EXPECT_EQ(c.pos(), static_cast<std::int64_t>(bytes.size()));
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"negative size", Tag("Broken", "IntProperty", -1), "negative size on property \"Broken\""},
      {"size past the end", Tag("Big", "IntProperty", 1LL << 62) + U8(0) + "1234",
       std::string(detail::kOverrun)},
      {"size missing", FStr("Cut") + FStr("IntProperty") + "1234", std::string(detail::kOverrun)},
      {"no None", Tag("I", "IntProperty", 4) + U8(0) + "4444", std::string(detail::kOverrun)},
  };
  for (const auto& c : cases) {
    detail::Cursor cur(c.bytes);
    EXPECT_EQ(Thrown([&] { cur.skipPropertyList(); }), c.error) << c.name;
  }
  {
    std::string bytes = testing::StructProp("PlayerUId", "Vector", std::string(12, '\0'));
    detail::Cursor c(bytes);
    (void)c.nextProperty();
    EXPECT_EQ(Thrown([&] { c.requireGuidStruct("SaveData.PlayerUId"); }),
              "expected SaveData.PlayerUId to be a Guid, found \"Vector\"");
  }
  {
    std::string bytes = "abc";
    detail::Cursor c(bytes);
    EXPECT_EQ(Thrown([&] { c.skip(-1); }), detail::kOverrun);
    EXPECT_EQ(Thrown([&] { c.skip(4); }), detail::kOverrun);
    c.skip(3);
    EXPECT_EQ(Thrown([&] { c.need(1); }), detail::kOverrun);
    detail::Cursor before(bytes, -1);
    EXPECT_EQ(Thrown([&] { before.need(0); }), detail::kOverrun);
  }
}

TEST(CursorTest, ChecksTheGVASHeader) {
  std::string good = testing::Header();
  {
    std::string bytes = good + "x";
    detail::Cursor c(bytes);
    c.skipFileHeader();
    EXPECT_EQ(c.pos(), static_cast<std::int64_t>(good.size()));
  }
  // Offsets in the header: version at 4, custom version format after the branch text.
  const size_t format_at = 4 + 4 + 8 + 10 + FStr("++UE5+Release-5.1").size();
  auto with = [&](size_t at, const std::string& bytes) {
    std::string h = good;
    return h.replace(at, bytes.size(), bytes);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"magic", with(0, "GVAZ"), "not a GVAS payload (bad magic)"},
      {"version", with(4, I32(2)), "unsupported GVAS save version 2"},
      {"custom version format", with(format_at, I32(-4)), "unsupported custom version format -4"},
      {"negative count", with(format_at + 4, I32(-1)), "negative custom-version count"},
      {"count past the end", with(format_at + 4, I32(1 << 30)), std::string(detail::kOverrun)},
      {"cut", good.substr(0, good.size() - 3), std::string(detail::kOverrun)},
      {"empty", "", std::string(detail::kOverrun)},
  };
  for (const auto& c : cases) {
    detail::Cursor cur(c.bytes);
    EXPECT_EQ(Thrown([&] { cur.skipFileHeader(); }), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kv::palworld
