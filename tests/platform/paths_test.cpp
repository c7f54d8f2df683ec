#include "platform/paths.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kv::platform
