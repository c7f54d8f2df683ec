#include "assistant/editor_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/tool_result.h"
#include "base/json.h"

namespace kv::assistant {
namespace {

std::string editorJson(const base::Json& j) { return base::DumpJson(j); }

base::Json editorPaths(size_t n) {
  base::Json list = base::Json::array();
  for (size_t i = 0; i < n; ++i) list.push_back("f" + std::to_string(i) + ".txt");
  return list;
}

TEST(EditorContextTest, NoContextForEmptyOrNull) {
  for (const char* raw : {"", "  ", "null"}) {
    auto got = parseEditorAIContext(raw, "/srv/a");
    ASSERT_TRUE(got) << raw;
    EXPECT_FALSE(got->has_value()) << raw;
  }
}

TEST(EditorContextTest, RefusalsAllGiveOneSentence) {
  const std::string buffer_8192(8192, 'x');
  std::string buffer_8193_chars;
  for (int i = 0; i < 8193; ++i) buffer_8193_chars += "\xC3\xA9";  // 8,193 characters
  struct Case {
    std::string name;
    std::string raw;
    std::string folder = "/srv/a";
  };
  const std::vector<Case> refused = {
      {"not json", "{"},
      {"not an object", "[]"},
      {"wrong type", editorJson({{"activeFilePath", 5}})},
      {"list of numbers", editorJson({{"openFilePaths", {1}}})},
      {"17 open files", editorJson({{"openFilePaths", editorPaths(17)}})},
      {"17 unsaved files", editorJson({{"dirtyFilePaths", editorPaths(17)}})},
      {"dot dot", editorJson({{"openFilePaths", {"cfg/../../etc/passwd"}}})},
      {"dot", editorJson({{"openFilePaths", {"./a.txt"}}})},
      {"drive letter", editorJson({{"dirtyFilePaths", {"C:\\x.txt"}}})},
      {"leading slash", editorJson({{"activeFilePath", "/etc/passwd"}})},
      {"leading backslash", editorJson({{"activeFilePath", "\\\\host\\share"}})},
      {"backslash dot dot", editorJson({{"activeFilePath", "a\\..\\..\\b"}})},
      {"empty path", editorJson({{"openFilePaths", {""}}})},
      {"long path", editorJson({{"openFilePaths", {std::string(1025, 'a')}}})},
      {"nul", editorJson({{"openFilePaths", {std::string("a\0b", 3)}}})},
      {"buffer 8193", editorJson({{"activeFileContent", buffer_8193_chars}})},
      {"no folder", editorJson({{"activeFilePath", "a.txt"}}), "  "},
  };
  for (const auto& c : refused) {
    auto got = parseEditorAIContext(c.raw, c.folder);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().What(), "Invalid editor context.") << c.name;
  }

  auto ok = parseEditorAIContext(editorJson({{"activeFilePath", "cfg//server.cfg"},
                                             {"openFilePaths", editorPaths(16)},
                                             {"dirtyFilePaths", nullptr},
                                             {"activeFileContent", buffer_8192}}),
                                 "/srv/a/./");
  ASSERT_TRUE(ok) << ok.error().What();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->root, "/srv/a");
  EXPECT_EQ((*ok)->active_file_path, "cfg//server.cfg");
  EXPECT_EQ((*ok)->active_file_content, buffer_8192);
}

TEST(EditorContextTest, DirtyIgnoresCaseAndSeparators) {
  auto ctx = parseEditorAIContext(editorJson({{"openFilePaths", {"Config/Server.CFG", "b.txt"}},
                                              {"dirtyFilePaths", {"Config/Server.CFG"}}}),
                                  "/srv/My Server");
  ASSERT_TRUE(ctx && ctx->has_value());
  const auto& c = **ctx;
  EXPECT_TRUE(c.dirty("/srv/my server\\config\\server.cfg"));
  EXPECT_TRUE(c.dirty("/srv/My Server/Config/./Server.CFG"));
  EXPECT_FALSE(c.dirty("/srv/My Server/b.txt"));
  EXPECT_FALSE(c.dirty("/srv/other/Config/Server.CFG"));
}

// A server folder as the Windows daemon names it, drive letter, `\` and a trailing one: the
// browser's paths are taken with either separator, and none may leave the folder.
TEST(EditorContextTest, AWindowsServerFolderTakesPathsWithEitherSeparator) {
  const std::string folder = "C:\\Servers\\My Server\\";
  auto ctx = parseEditorAIContext(
      editorJson({{"activeFilePath", "Config\\Server.cfg"},
                  {"openFilePaths", {"Config\\Server.cfg", "logs/latest.log"}},
                  {"dirtyFilePaths", {"Config\\Server.cfg"}}}),
      folder);
  ASSERT_TRUE(ctx) << ctx.error().What();
  ASSERT_TRUE(ctx->has_value());
  const auto& c = **ctx;
  EXPECT_TRUE(c.dirty("C:\\Servers\\My Server\\Config\\Server.cfg"));
  EXPECT_TRUE(c.dirty("c:/servers/my server/config/server.cfg"));
  EXPECT_FALSE(c.dirty("C:\\Servers\\My Server\\logs\\latest.log"));
  EXPECT_FALSE(c.dirty("C:\\Servers\\Other\\Config\\Server.cfg"));
  for (const char* escape : {"..\\..\\Windows\\win.ini", "Config\\..\\..\\x.txt", "..",
                             "C:\\Windows\\win.ini"}) {
    auto got = parseEditorAIContext(editorJson({{"activeFilePath", escape}}), folder);
    ASSERT_FALSE(got) << escape;
    EXPECT_EQ(got.error().What(), "Invalid editor context.") << escape;
  }
}

TEST(EditorContextTest, PromptBlockKeepsWhatFits) {
  const std::string long_path = std::string(800, 'a') + ".txt";
  const std::string short_path = std::string(100, 'b') + ".txt";
  auto ctx = parseEditorAIContext(editorJson({{"activeFilePath", short_path},
                                              {"openFilePaths", {long_path, short_path}},
                                              {"dirtyFilePaths", {short_path}},
                                              {"activeFileContent", std::string(3000, 'z')}}),
                                  "/srv/a");
  ASSERT_TRUE(ctx && ctx->has_value());
  std::string block = (*ctx)->prompt(100000);
  ASSERT_TRUE(block.starts_with("\n# Selected editor session\n")) << block;
  ASSERT_TRUE(block.ends_with("}\n"));
  auto json = base::ParseJson(block.substr(block.find('{')));
  ASSERT_TRUE(json) << block;
  EXPECT_EQ((*json)["open_files"], base::Json::array({short_path}));
  EXPECT_EQ((*json)["unsaved_files"], base::Json::array({short_path}));
  EXPECT_EQ((*json)["active_file"], short_path);
  EXPECT_EQ((*json)["active_buffer_excerpt"], std::string(1000, 'z'));

  EXPECT_EQ((*ctx)->prompt(0), "");
  EXPECT_EQ((*ctx)->prompt(-5), "");
  EXPECT_EQ((*ctx)->prompt(40), block.substr(0, 40));
  auto no_buffer = parseEditorAIContext(editorJson({{"activeFilePath", "a.txt"}}), "/srv/a");
  ASSERT_TRUE(no_buffer && no_buffer->has_value());
  EXPECT_NE((*no_buffer)->prompt(100000).find("\"active_buffer_excerpt\":\"\""), std::string::npos);
}

TEST(EditorContextTest, FitCutsOnCharacterBoundaries) {
  const std::string text = "ab\xE2\x82\xAC";  // "ab€": the euro sign is three bytes
  EXPECT_EQ(editorFit(text, 3), "ab");
  EXPECT_EQ(editorFit(text, 4), "ab");
  EXPECT_EQ(editorFit(text, 5), text);
  EXPECT_EQ(editorFit(text, 50), text);
  EXPECT_EQ(editorFit(text, 0), "");
  EXPECT_EQ(editorFit(text, -1), "");
}

TEST(ClampMiddleTest, KeepsHeadAndTailAroundTheMarker) {
  EXPECT_EQ(clampMiddle("0123456789", 10), "0123456789");
  EXPECT_EQ(clampMiddle("0123456789", 5), "01234");
  EXPECT_EQ(clampMiddle("0123456789", 0), "");
  EXPECT_EQ(clampMiddle("a\xE2\x82\xAC", 3), "a");

  // The marker is 112 bytes before its count is filled in.
  std::string empty_marker = clampMiddle(std::string(100000, 'x'), 5000);
  EXPECT_LE(empty_marker.size(), 5000u);
  EXPECT_NE(empty_marker.find("bytes trimmed here to fit the request size limit"),
            std::string::npos);

  std::string text;
  for (int i = 0; i < 4000; ++i) text += "\xE2\x82\xAC";  // 12,000 bytes of three-byte characters
  for (long budget : {1000L, 4000L, 7299L}) {
    std::string cut = clampMiddle(text, budget);
    EXPECT_LE(cut.size(), static_cast<size_t>(budget));
    EXPECT_GT(cut.size(), static_cast<size_t>(budget) - 10);
    // Head and tail are whole characters.
    size_t marker_start = cut.find("\n\n[");
    size_t marker_end = cut.find("]\n\n");
    ASSERT_NE(marker_start, std::string::npos);
    EXPECT_EQ(marker_start % 3, 0u);
    EXPECT_EQ((cut.size() - marker_end - 3) % 3, 0u);
    size_t removed = text.size() - marker_start - (cut.size() - marker_end - 3);
    EXPECT_NE(cut.find("[… " + std::to_string(removed) + " bytes trimmed"), std::string::npos);
  }
  // 1,000 bytes into 400: the marker filled with 1000 is 114 bytes, so the head keeps
  // (400 - 114) * 2 / 3 = 190 bytes and the tail starts at 1000 + 114 + 190 - 400 = 904.
  EXPECT_EQ(clampMiddle(std::string(1000, 'y'), 400),
            std::string(190, 'y') +
                "\n\n[… 714 bytes trimmed here to fit the request size limit. Re-read a smaller "
                "slice if you need this part …]\n\n" +
                std::string(96, 'y'));
  // Not more than the marker plus 200: just the head.
  EXPECT_EQ(clampMiddle(std::string(1000, 'y'), 314), std::string(314, 'y'));
  EXPECT_NE(clampMiddle(std::string(1000, 'y'), 315).find("bytes trimmed"), std::string::npos);
}

}  // namespace
}  // namespace kv::assistant
