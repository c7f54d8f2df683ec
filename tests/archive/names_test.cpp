#include "archive/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kv::archive {
namespace {

TEST(ArchiveNames, PortableNamesFitWindowsAndComeBackExactly) {
  struct Case {
    std::string name;
    std::string stored;  // "" when the name is stored as it is
  };
  const Case cases[] = {
      {"plain.txt", ""},
      {"wörld 世界.dat", ""},
      {"caf\xE9.txt", "caf\xEF\x83\xA9.txt"},  // a Latin-1 byte
      {"a:b.txt",
       "a\xEF\x80\xBA"
       "b.txt"},
      {"back\\slash", "back\xEF\x81\x9Cslash"},
      {"q?\"<>|*", "q\xEF\x80\xBF\xEF\x80\xA2\xEF\x80\xBC\xEF\x80\xBE\xEF\x81\xBC\xEF\x80\xAA"},
      {"tab\there", "tab\xEF\x80\x89here"},
      {"trail.", "trail\xEF\x80\xAE"},
      {"trail ", "trail\xEF\x80\xA0"},
      {"...", "..\xEF\x80\xAE"},
      {"aux.json", "\xEF\x81\xA1ux.json"},
      {"con.txt", "\xEF\x81\xA3on.txt"},
      {"COM1", "\xEF\x81\x83OM1"},
      {"LPT\xC2\xB9.log", "\xEF\x81\x8CPT\xC2\xB9.log"},
      {"console.txt", ""},
      // A name that holds the escape characters themselves keeps them through the round trip.
      {"\xEF\x80\xBA.txt", "\xEF\x83\xAF\xEF\x82\x80\xEF\x82\xBA.txt"},
  };
  for (const auto& c : cases) {
    std::set<std::string> taken;
    std::string stored = PortableName(c.name, taken);
    EXPECT_EQ(stored, c.stored.empty() ? c.name : c.stored) << c.name;
    EXPECT_TRUE(IsUTF8(stored)) << c.name;
    EXPECT_TRUE(WindowsCanHold(stored)) << c.name;
    EXPECT_EQ(LocalName(stored, false), c.name) << c.name;
    // A restore on Windows keeps the stored form, but for a name that held escape characters.
    bool held = c.name.find("\xEF\x80") != std::string::npos;
    EXPECT_EQ(LocalName(stored, true), held ? c.name : stored) << c.name;
  }
}

TEST(ArchiveNames, NamesThatDifferOnlyInLetterCaseStayApart) {
  std::set<std::string> taken;
  std::set<std::string> folded;
  for (std::string n : {"Case.txt", "case.txt", "CASE.TXT", "Ä.txt", "ä.txt"}) {
    std::string stored = PortableName(n, taken);
    EXPECT_TRUE(folded.insert(FoldedName(stored)).second) << n << " → " << stored;
    EXPECT_EQ(LocalName(stored, false), n);
    EXPECT_EQ(LocalName(stored, true), stored) << "Windows keeps the twins apart";
  }
  EXPECT_EQ(FoldedName("Ä.TXT"), "ä.txt");
}

TEST(ArchiveNames, StoredNamesThatAreNoNamesAreRefused) {
  const std::vector<std::string> bad_names = {"",
                                              ".",
                                              "..",
                                              "\xEF\x80\xAE\xEF\x80\xAE",
                                              "a\xEF\x80\xAF"
                                              "b",
                                              std::string("a\xEF\x80\x80", 4)};
  for (const auto& bad : bad_names) {
    EXPECT_FALSE(LocalName(bad, false).has_value()) << bad;
  }
  EXPECT_FALSE(IsUTF8("\xC0\xAF"));
  EXPECT_FALSE(IsUTF8("\xED\xA0\x80"));  // a surrogate
  EXPECT_TRUE(IsUTF8("\xF0\x9F\x98\x80"));
  const std::vector<std::string> not_held = {"a:b",     "x.",    "nul",
                                             "Nul.txt", "a\x01", std::string(256, 'a')};
  for (const auto& no : not_held) {
    EXPECT_FALSE(WindowsCanHold(no)) << no;
  }
  EXPECT_TRUE(WindowsCanHold(std::string(255, 'a')));
}

}  // namespace
}  // namespace kv::archive
