#include "platform/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.h"

namespace kv::platform {
namespace {

struct WithinCase {
  const char* path;
  const char* folder;
  bool within;
};

void ExpectTable(PathRules rules, const std::vector<WithinCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithin(c.path, c.folder, rules), c.within)
        << "path \"" << c.path << "\" folder \"" << c.folder << "\"";
  }
}

TEST(IsWithinTest, PosixRules) {
  ExpectTable(PathRules::kPosix, {
                                     {"/srv/a", "/srv/a", true},
                                     {"/srv/a/", "/srv/a", true},
                                     {"/srv/a/b/c.txt", "/srv/a", true},
                                     {"/srv/a//b/./c", "/srv/a/", true},
                                     {"/srv/a/b/../c", "/srv/a", true},
                                     {"/srv/a/..", "/srv/a", false},
                                     {"/srv/a/../b", "/srv/a", false},
                                     {"/srv/a/../a/x", "/srv/a", true},
                                     {"/srv/ab", "/srv/a", false},
                                     {"/srv/a..b/x", "/srv/a", false},
                                     {"/srv/a/..x", "/srv/a", true},
                                     {"/srv/a/...", "/srv/a", true},
                                     {"/srv", "/srv/a", false},
                                     {"/SRV/A/x", "/srv/a", false},
                                     {"/srv/a/x\\..\\..\\etc", "/srv/a", true},
                                     {"/srv/a\\x", "/srv/a", false},
                                     {"/srv/b", "/srv/a\\..\\b", false},
                                     {"/../srv/a/x", "/srv/a", true},
                                     {"/anything", "/", true},
                                     {"/", "/", true},
                                     {"/", "/srv", false},
                                     {"srv/a/x", "/srv/a", false},
                                     {"/srv/a/x", "srv/a", false},
                                     {"world/backup", "world", true},
                                     {"world", "world", true},
                                     {"./world/x", "world", true},
                                     {"worldly/x", "world", false},
                                     {"x", "world/..", true},
                                     {"../world/x", "world", false},
                                     {"world/../../x", ".", false},
                                     {"", "/srv", false},
                                     {"/srv/a", "", false},
                                 });
}

TEST(IsWithinTest, WindowsRules) {
  ExpectTable(PathRules::kWindows,
              {
                  {"C:\\Servers\\mc", "C:\\Servers\\mc", true},
                  {"C:\\Servers\\mc\\world\\level.dat", "C:\\Servers\\mc", true},
                  {"C:/Servers/mc/world", "C:\\Servers\\mc", true},
                  {"c:\\SERVERS\\MC\\x", "C:\\Servers\\mc\\", true},
                  {"C:\\Servers\\mc\\..\\other", "C:\\Servers\\mc", false},
                  {"C:\\Servers\\mc\\..", "C:\\Servers\\mc", false},
                  {"C:\\Servers\\mc/../mc\\x", "C:\\Servers\\mc", true},
                  {"C:\\Servers\\mc2\\x", "C:\\Servers\\mc", false},
                  {"D:\\Servers\\mc\\x", "C:\\Servers\\mc", false},
                  {"C:\\..\\..\\Servers\\mc\\x", "C:\\Servers\\mc", true},
                  {"C:\\anything", "C:\\", true},
                  // Trimmed as the system trims names: all trailing dots and spaces of the last,
                  // one trailing dot of any other.
                  {"C:\\Servers\\mc.\\x", "C:\\Servers\\mc", true},
                  {"C:\\Servers\\mc. \\x", "C:\\Servers\\mc", false},
                  {"C:\\Servers\\mc \\x", "C:\\Servers\\mc", false},
                  {"C:\\Servers\\mc..\\x", "C:\\Servers\\mc", false},
                  {"C:\\Servers\\mc. .", "C:\\Servers\\mc", true},
                  {"C:\\Servers\\mc\\x\\...", "C:\\Servers\\mc\\x", true},
                  {"C:\\Servers\\mc\\...\\x", "C:\\Servers\\mc", false},
                  {"C:\\Servers\\mc\\x .\\..\\y", "C:\\Servers\\mc", true},
                  {"C:\\Servers\\mc\\x", "C:\\Servers\\mc...", true},
                  {"C:Servers\\mc\\x", "C:\\Servers\\mc", false},
                  {"C:Servers\\mc\\x", "C:Servers\\mc", true},
                  {"\\Servers\\mc\\x", "C:\\Servers\\mc", false},
                  {"\\Servers\\mc\\x", "\\Servers\\mc", true},
                  {"\\\\nas\\share\\mc\\x", "\\\\NAS\\Share\\mc", true},
                  {"//nas/share/mc/x", "\\\\nas\\share\\mc", true},
                  {"\\\\nas\\other\\mc\\x", "\\\\nas\\share\\mc", false},
                  {"\\\\nas\\share\\..\\other\\x", "\\\\nas\\share", true},
                  {"\\\\nas\\share\\mc\\x", "C:\\mc", false},
                  {"\\\\?\\C:\\Servers\\mc\\x", "C:\\Servers\\mc", true},
                  {"C:\\Servers\\mc\\x", "\\\\?\\c:\\servers\\mc", true},
                  {"\\\\?\\C:\\Servers\\mc\\..\\x", "C:\\Servers\\mc", false},
                  {"\\\\?\\C:\\Servers\\mc.\\x", "C:\\Servers\\mc", false},
                  {"\\\\?\\UNC\\nas\\share\\mc\\x", "\\\\nas\\share\\mc", true},
                  {"\\\\.\\C:\\Servers\\mc\\x", "C:\\Servers\\mc", true},
                  {"\\\\?\\Volume{0}\\x", "\\\\?\\Volume{0}", false},
                  {"mc\\world", "mc", true},
                  {"MC/World", "mc", true},
                  {"..\\mc\\x", "mc", false},
                  {"C:\\Servers\\mc\\x", "mc", false},
              });
}

// Each system's default is its own rule set: here the one the program runs with.
TEST(IsWithinTest, DefaultsToTheSystemsRules) {
#ifdef _WIN32
  EXPECT_TRUE(IsWithin("C:\\A\\b", "c:/a"));
  EXPECT_FALSE(IsWithin("C:\\A\\..\\b", "c:/a"));
#else
  EXPECT_FALSE(IsWithin("/A/b", "/a"));
  EXPECT_TRUE(IsWithin("/a/x\\..\\b", "/a"));
#endif
}

TEST(PathFromUTF8Test, KeepsTheBytesOnThisSystem) {
  const std::string name = "/srv/Jos\xc3\xa9 \xe4\xb8\x96/a\xff";  // not all of it UTF-8
  EXPECT_EQ(PathFromUTF8(name).native(), name);
  EXPECT_EQ(UTF8Of(PathFromUTF8(name)), name);
}

// Where code builds a std::filesystem::path explicitly from something other than a literal:
// "file:line" for each, comments left out. `fs::path()` and `fs::path("x")` are fine.
std::vector<std::string> NarrowPathConstructions(const std::string& file, const std::string& text) {
  std::vector<std::string> found;
  auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find("::path"); at != std::string::npos; at = text.find("::path", at + 1)) {
    const bool fs =
        at >= 2 && text.compare(at - 2, 2, "fs") == 0 && (at == 2 || !isWord(text[at - 3]));
    const bool stdfs = at >= 15 && text.compare(at - 15, 15, "std::filesystem") == 0;
    if (!fs && !stdfs) continue;
    size_t i = at + 6;
    if (i < text.size() && isWord(text[i])) continue;  // path_, path_type, ...
    auto skipBlanks = [&] {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    skipBlanks();
    // A declaration names its variable first: fs::path p(x) (not a function: fs::path f(T t)).
    const bool named = i < text.size() && isWord(text[i]);
    while (i < text.size() && isWord(text[i])) ++i;
    skipBlanks();
    if (i >= text.size() || (text[i] != '(' && text[i] != '{')) continue;
    ++i;
    skipBlanks();
    if (i >= text.size() || text[i] == ')' || text[i] == '}' || text[i] == '"') continue;
    static const std::regex parameter(R"(^(const\s+)?[\w:<>]+[&*]?\s+[&*]?\w+\s*(,|$))");
    const size_t close = text.find_first_of(")}", i);
    if (named && std::regex_search(text.substr(i, close - i), parameter)) continue;
    const size_t line_start = text.rfind('\n', at) + 1;  // npos + 1 == 0
    if (text.substr(line_start, at - line_start).find("//") != std::string::npos) continue;
    found.push_back(file + ":" +
                    std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n')));
  }
  return found;
}

TEST(PathFromUTF8Test, TheCheckFindsWhatItLooksFor) {
  const std::string flagged = R"(auto a = fs::path(dir) / "x";
std::filesystem::path b{name};
  fs::path c (
      text);
  const fs::path root(opts.path);
)";
  EXPECT_EQ(NarrowPathConstructions("f", flagged),
            (std::vector<std::string>{"f:1", "f:2", "f:3", "f:5"}));
  const std::string fine = R"(fs::path a = PathFromUTF8(dir);
fs::path clean(const fs::path& p) {
  fs::path Resolve(std::string_view rel) const;
fs::path b("literal"), c{}, d();
std::filesystem::path_type e; fs::path_(x);
// fs::path(text) in a comment
void f(const fs::path& p);
)";
  EXPECT_TRUE(NarrowPathConstructions("f", fine).empty());
}

// On Windows std::filesystem reads a narrow string in the code page, not as the UTF-8 the
// program keeps: every path is built from text by PathFromUTF8 (win::PathOf on Windows).
TEST(PathFromUTF8Test, ProductCodeBuildsNoPathFromANarrowString) {
  namespace fs = std::filesystem;
  const fs::path src = testing::SourcePath("src");
  ASSERT_TRUE(fs::is_directory(src / "platform")) << src;
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const fs::path rel = e.path().lexically_relative(src);
    // POSIX paths are bytes; win.h holds the one conversion on Windows.
    if (rel.generic_string().starts_with("platform/posix/") ||
        rel.generic_string() == "platform/windows/win.h" || !e.is_regular_file()) {
      continue;
    }
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    for (auto& f : NarrowPathConstructions(rel.string(), text.str())) found.push_back(f);
  }
  std::string list;
  for (const auto& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "a path built from a narrow string; use platform::PathFromUTF8:"
                             << list;
}

}  // namespace
}  // namespace kv::platform
