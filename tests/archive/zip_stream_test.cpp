#include "archive/zip_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/spawn.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::archive {
namespace {

using kv::testing::RunCommand;
using kv::testing::WriteAll;

class ZipStreamTest : public kv::testing::ConfigTest {
 protected:
  // The archive passes unzip -t; Python's zipfile then runs `script` over it as `z`.
  std::string Check(const std::string& bytes, const std::string& script) {
    std::string path = config_.Root() + "/t.zip";
    WriteAll(path, bytes);
    auto t = RunCommand({"unzip", "-tq", path});
    EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
    auto py = RunCommand({"python3", "-c",
                          "import sys, zipfile\n"
                          "z = zipfile.ZipFile(sys.argv[1])\n"
                          "assert z.testzip() is None\n" +
                              script,
                          path});
    EXPECT_EQ(py.exit_code, 0) << py.err;
    return py.out;
  }
};

TEST_F(ZipStreamTest, EntriesAreStreamedDeflatedAndDescribed) {
  for (const char* tool : {"python3", "unzip"}) {
    if (kv::platform::LookPath(tool).empty()) GTEST_SKIP() << tool << " is not installed here";
  }
  std::string out;
  ZipStream zip([&](std::string_view b) {
    EXPECT_LE(b.size(), 4096u);
    out.append(b);
    return Ok();
  });
  std::string big;
  for (int i = 0; i < 1'000'000; ++i) big += static_cast<char>('a' + (i * 31 + i / 7) % 26);
  ASSERT_TRUE(zip.Begin("a.txt", {.known = true, .mode = 0640, .mtime = 1'700'000'000}));
  ASSERT_TRUE(zip.Write("hello "));
  ASSERT_TRUE(zip.Write("world"));
  ASSERT_TRUE(zip.End());
  ASSERT_TRUE(zip.Begin("dir/\xC3\xA9t\xC3\xA9.txt"));
  ASSERT_TRUE(zip.Write(big));
  ASSERT_TRUE(zip.End());
  ASSERT_TRUE(zip.Begin("empty"));
  ASSERT_TRUE(zip.End());
  ASSERT_TRUE(zip.Finish());
  EXPECT_FALSE(zip.Begin("late"));

  std::string got =
      Check(out,
            "for i in z.infolist():\n"
            "    print(i.filename, i.file_size, i.flag_bits & 0x808, i.compress_type,\n"
            "          oct(i.external_attr >> 16), i.date_time, len(z.read(i)))\n"
            "print(z.read('a.txt').decode())\n");
  EXPECT_EQ(got,
            "a.txt 11 8 8 0o100640 (2023, 11, 14, 22, 13, 20) 11\n"
            "dir/\xC3\xA9t\xC3\xA9.txt 1000000 2056 8 0o0 (1980, 0, 0, 0, 0, 0) 1000000\n"
            "empty 0 8 8 0o0 (1980, 0, 0, 0, 0, 0) 0\n"
            "hello world\n");
}

// More entries than the classic end record can count: the zip64 records carry them.
TEST_F(ZipStreamTest, ManyEntriesGetZip64Records) {
  for (const char* tool : {"python3", "unzip"}) {
    if (kv::platform::LookPath(tool).empty()) GTEST_SKIP() << tool << " is not installed here";
  }
  std::string out;
  ZipStream zip([&](std::string_view b) {
    out.append(b);
    return Ok();
  });
  const int n = 66'000;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(zip.Begin("f" + std::to_string(i)));
    ASSERT_TRUE(zip.Write("x"));
    ASSERT_TRUE(zip.End());
  }
  ASSERT_TRUE(zip.Finish());
  EXPECT_EQ(Check(out, "print(len(z.infolist()), z.read('f65999').decode())\n"), "66000 x\n");
}

TEST_F(ZipStreamTest, ASinkFailureEndsTheStream) {
  std::size_t taken = 0;
  ZipStream zip([&](std::string_view b) -> Status {
    if (taken > 8192) return Fail("client went away");
    taken += b.size();
    return Ok();
  });
  ASSERT_TRUE(zip.Begin("a"));
  Status st = Ok();
  // Bytes that do not compress, so that they reach the sink.
  std::string noise(64 * 1024, '\0');
  std::uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  for (int i = 0; i < 100 && st; ++i) st = zip.Write(noise);
  ASSERT_FALSE(st);
  EXPECT_FALSE(zip.End());
  EXPECT_FALSE(zip.Finish());
}

}  // namespace
}  // namespace kv::archive
