#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "assistant/file_tools.h"
#include "assistant/patch_text.h"
#include "base/strings.h"
#include "patch_store_fixture.h"

namespace kv::assistant {
namespace {

namespace fs = std::filesystem;
using testing::PatchStoreFixture;

class ReadFileTest : public PatchStoreFixture {
 protected:
  ToolResult Read(const std::string& path, std::int64_t start = 0, std::int64_t end = 0) {
    return assistantReadFile(root_, path, start, end);
  }
  // `n` lines "line <i>" padded to `width` bytes each, line feeds between and after.
  static std::string Lines(int n, size_t width) {
    std::string out;
    for (int i = 1; i <= n; ++i) {
      std::string line = "line " + std::to_string(i);
      line.resize(width, '.');
      out += line + "\n";
    }
    return out;
  }
};

TEST_F(ReadFileTest, SmallTextWithItsRevisionAndEmptyLastLine) {
  Put("a.txt", "a\r\nb\r\n");
  auto r = Read("a.txt");
  EXPECT_EQ(r, ToolDone("# a.txt (lines 1-3 of 3)\n# Revision: " + Revision("a.txt") +
                            "; encoding: utf-8; line ending: CRLF\n1\ta\n2\tb\n3\t",
                        "Read a.txt (3 lines)"));
  auto slice = Read("a.txt", 2, 2);
  EXPECT_EQ(slice.content, "# a.txt (lines 2-2 of 3)\n# Revision: " + Revision("a.txt") +
                               "; encoding: utf-8; line ending: CRLF\n2\tb");
  EXPECT_EQ(Read("a.txt", 4),
            ToolError("No lines in this range were found within the bounded file read."));
  EXPECT_EQ(Read("a.txt", 10, 5), ToolError("line_end must not precede line_start."));

  Put("u16.txt", std::string("\xFE\xFF\0h\0i", 6));
  EXPECT_NE(Read("u16.txt").content.find("; encoding: utf-16be-bom; line ending: none\n1\thi"),
            std::string::npos);
  // Named apart from Windows' device names (NUL, CON, ...), which no file there can have.
  Put("zero.txt", std::string("a\0b", 3));
  EXPECT_EQ(Read("zero.txt"), ToolError("binary/control data is not supported by text patches"));
#ifdef _WIN32
  // A device is never read as a file of the folder.
  for (const char* device : {"nul.txt", "CON", "com1.log", "dir/aux"}) {
    EXPECT_EQ(Read(device).content.find("(lines"), std::string::npos) << device;
  }
#endif
  fs::create_directories(Path("dir"));
  EXPECT_EQ(Read("dir"), ToolError("Select a regular server text file."));
  EXPECT_EQ(Read("."), ToolError("Select a regular server text file."));
}

TEST_F(ReadFileTest, FilesAbove200000BytesNeedALineStart) {
  Put("big.log", Lines(3000, 99));  // 300,000 bytes
  EXPECT_EQ(Read("big.log"),
            ToolError("File is 300000 bytes — exceeds the read cap. Use line_start/line_end."));
  auto r = Read("big.log", 1);
  ASSERT_EQ(r.status, "done") << r.content;
  // Each rendered line is "<n>\t" and 99 bytes: 7,300 bytes hold 71 of them.
  EXPECT_TRUE(
      r.content.starts_with("# big.log (lines 1-70 of 3001)\n# Revision: " + Revision("big.log") +
                            "; encoding: utf-8; line ending: LF\n"
                            "# Truncated. Continue with line_start=71; never patch "
                            "omitted text.\n1\tline 1..."))
      << r.content.substr(0, 300);
  EXPECT_EQ(r.summary, "Read big.log (70 lines)");
  size_t lines_at = r.content.find("\n1\t") + 1;
  EXPECT_LE(r.content.size() - lines_at, 7300u);
}

TEST_F(ReadFileTest, LogsAbove512KiBAreStreamedWithoutARevision) {
  Put("server.log", Lines(6000, 99));  // 600,000 bytes
  auto r = Read("server.log", 5990);
  ASSERT_EQ(r.status, "done") << r.content;
  EXPECT_EQ(r.content.substr(0, r.content.find("\n5990\t")),
            "# server.log (lines 5990-6000)\n# Revision: unavailable: file exceeds the 512 KiB "
            "patch limit; encoding: unknown; line ending: unknown\n# Truncated. Continue with "
            "line_start=6001; never patch omitted text.");
  EXPECT_TRUE(r.content.ends_with("6000\tline 6000" + std::string(90, '.')));

  FileToolSession session;
  session.server_folder = root_;
  AiPatchStoreLocks locks;
  auto store = newAIFilePatchStore(root_, state_, locks);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Propose("server.log", Revision("server.log"), "line 1.", "x").error().What(),
            "patches require a regular text file no larger than 512 KiB");
}

TEST_F(ReadFileTest, WindowEndsAfter2000Lines) {
  // A line of more than 1 MiB just after the window's end is never reached; one inside it is.
  std::string head = Lines(2000, 9);
  std::string huge(1'100'000, 'h');
  Put("after.log", head + huge + "\n");
  auto ok = Read("after.log", 1, 10000);
  ASSERT_EQ(ok.status, "done") << ok.content.substr(0, 200);
  Put("inside.log", Lines(1999, 9) + huge + "\n");
  EXPECT_EQ(Read("inside.log", 1, 10000),
            ToolError("The selected log slice contains an oversized line; narrow the file or use "
                      "the console tail."));
  EXPECT_EQ(Read("inside.log", 1, 1500).status, "done");
}

TEST_F(ReadFileTest, OneLongLineIsCutInTheMiddle) {
  std::string line(20000, 'q');
  line[0] = 'H';
  line[19999] = 'T';
  Put("one.txt", line);
  auto r = Read("one.txt", 1);
  ASSERT_EQ(r.status, "done");
  EXPECT_EQ(r.summary, "Read one.txt (1 lines)");
  std::string shown = r.content.substr(r.content.find("\n1\t") + 1);
  EXPECT_LE(shown.size(), 7299u);
  EXPECT_GT(shown.size(), 7200u);
  EXPECT_TRUE(shown.starts_with("1\tH"));
  EXPECT_TRUE(shown.ends_with("qT"));
  EXPECT_NE(shown.find("bytes trimmed here"), std::string::npos);
  EXPECT_EQ(r.content.find("# Truncated"), std::string::npos) << "the one line is the window";
}

}  // namespace
}  // namespace kv::assistant
