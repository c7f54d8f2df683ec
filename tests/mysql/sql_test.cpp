#include "mysql/sql.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kv::mysql {
namespace {

TEST(SqlNamesTest, IdentifierAndHostRules) {
  const std::string n64(64, 'a');
  struct Case {
    std::string text;
    bool ident;
    bool host;
  };
  const Case cases[] = {
      {"players", true, true},
      {"a$b", true, false},
      {"_x9", true, true},
      {n64, true, true},
      {n64 + "a", false, false},
      {"", false, false},
      {"my-db", false, true},
      {"%", false, true},
      {"localhost", true, true},
      {"192.168.1.%", false, true},
      {"::1", false, false},
      {"a b", false, false},
      {"a'b", false, false},
      {"a`b", false, false},
      {"a\"b", false, false},
      {"db`; DROP DATABASE x; --", false, false},
      {"x\\", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\nb", false, false},
      {"t\xc3\xa9st", false, false},  // non-ASCII letters are refused too
      {"a.b", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidIdent(c.text), c.ident) << c.text;
    EXPECT_EQ(isValidDbHost(c.text), c.host) << c.text;
  }
}

TEST(SqlNamesTest, FixedTablesCompareAsTheRequestWritesThem) {
  EXPECT_TRUE(isSystemSchema("MySQL"));
  EXPECT_TRUE(isSystemSchema("information_schema"));
  EXPECT_TRUE(isSystemSchema("SYS"));
  EXPECT_FALSE(isSystemSchema("mysql2"));
  EXPECT_FALSE(isSystemSchema(" mysql"));

  EXPECT_TRUE(isGrantablePrivilege(" select "));
  EXPECT_TRUE(isGrantablePrivilege("Insert"));
  EXPECT_TRUE(isGrantablePrivilege("all privileges"));
  EXPECT_FALSE(isGrantablePrivilege("FOO"));
  EXPECT_FALSE(isGrantablePrivilege("GRANT OPTION"));
  EXPECT_FALSE(isGrantablePrivilege("ALL"));

  EXPECT_TRUE(isProtectedUser("Root"));
  EXPECT_TRUE(isProtectedUser("debian-sys-maint"));
  EXPECT_TRUE(isProtectedUser("MYSQL.SYS"));
  EXPECT_TRUE(isProtectedUser("mariadb.sys"));
  EXPECT_TRUE(isProtectedUser("PUBLIC"));
  EXPECT_FALSE(isProtectedUser("rooter"));
}

TEST(SqlQuotingTest, EscapesAndLiterals) {
  struct Case {
    std::string in;
    std::string esc;
  };
  const Case cases[] = {
      {"O'Brien\\", "O\\'Brien\\\\"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\\'", "\\\\\\'"},
      {"plain \"double\" `tick` %_", "plain \"double\" `tick` %_"},
      {"line\nbreak\r\ttab", "line\nbreak\r\ttab"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlEsc(c.in), c.esc) << c.in;

  EXPECT_EQ(sqlLiteral(std::nullopt), "NULL");
  EXPECT_EQ(sqlLiteral("5"), "'5'");  // the number 5 and the text 5 give the same literal
  EXPECT_EQ(sqlLiteral("NULL"), "'NULL'");
  EXPECT_EQ(sqlLiteral("true"), "'true'");
  EXPECT_EQ(sqlLiteral("x' OR '1'='1"), "'x\\' OR \\'1\\'=\\'1'");
  EXPECT_EQ(sqlLiteral(""), "''");
}

TEST(SqlQuotingTest, AtoiDefault) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::int64_t def;
    std::int64_t want;
  };
  const Case cases[] = {
      {" 42 ", 7, 42},
      {"42", -1, 42},
      {"4x", 7, 7},
      {"", 100, 100},
      {"   ", 100, 100},
      {"-3", 0, -3},
      {"+8", 0, 8},
      {"+-8", 9, 9},
      {"-", 9, 9},
      {"1 2", 9, 9},
      {"0x10", 9, 9},
      {"9223372036854775807", 0, kMax},
      {"9223372036854775808", 5, 5},
      {"-9223372036854775808", 0, kMin},
      {"-9223372036854775809", 5, 5},
      {"99999999999999999999999", 5, 5},
      {"\t-0\n", 5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(atoiDefault(c.text, c.def), c.want) << "'" << c.text << "'";
}

}  // namespace
}  // namespace kv::mysql
