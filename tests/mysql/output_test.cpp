#include "mysql/output.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::mysql {
namespace {

using Columns = std::vector<std::string>;
using Rows = std::vector<Row>;

QueryResult result(std::optional<Columns> columns, std::optional<Rows> rows) {
  return QueryResult{std::move(columns), std::move(rows)};
}

TEST(BatchOutputTest, ParsesLinesTabsAndEscapes) {
  struct Case {
    std::string name;
    std::string text;
    bool normalize;
    QueryResult want;
  };
  const Case cases[] = {
      {"header and a row", "id\tname\n1\t\\N\n", true,
       result(Columns{"id", "name"}, Rows{{"1", std::nullopt}})},
      {"no final line end", "a\n1\n2", true, result(Columns{"a"}, Rows{{"1"}, {"2"}})},
      {"empty output", "", true, result(std::nullopt, std::nullopt)},
      {"header alone", "a\tb\n", true, result(Columns{"a", "b"}, std::nullopt)},
      {"escaped backslash before n", "c\na\\\\nb\n", true, result(Columns{"c"}, Rows{{"a\\nb"}})},
      {"escapes", "c\n\\n\\t\\0\\x\\\n", true,
       result(Columns{"c"}, Rows{{std::string("\n\t\0\\x\\", 6)}})},
      {"NULL text reads as null", "c\nNULL\n", true, result(Columns{"c"}, Rows{{std::nullopt}})},
      {"header is not unescaped", "a\\tb\tNULL\n", true,
       result(Columns{"a\\tb", "NULL"}, std::nullopt)},
      {"empty line gives one empty cell", "a\tb\n\n1\t2\n", true,
       result(Columns{"a", "b"}, Rows{{""}, {"1", "2"}})},
      {"rows keep their own length", "a\tb\n1\n1\t2\t3\n", true,
       result(Columns{"a", "b"}, Rows{{"1"}, {"1", "2", "3"}})},
      {"CR LF normalised", "a\r\n1\r\n", true, result(Columns{"a"}, Rows{{"1"}})},
      {"CR LF kept without normalising", "a\r\n1\r\n", false,
       result(Columns{"a\r"}, Rows{{"1\r"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMysqlBatchOutput(c.text, c.normalize), c.want) << c.name;
  }
}

// Shaped like the client's --xml output.
std::string doc(const std::string& statement, const std::string& rows) {
  return "<?xml version=\"1.0\"?>\n\n<resultset statement=\"" + statement +
         "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + rows + "</resultset>\n";
}
std::string row(const std::string& fields) { return "\n  <row>\n" + fields + "  </row>\n"; }
std::string field(const std::string& name, const std::string& value) {
  return "\t<field name=\"" + name + "\">" + value + "</field>\n";
}
std::string nil(const std::string& name) {
  return "\t<field name=\"" + name + "\" xsi:nil=\"true\" />\n";
}

TEST(XmlOutputTest, KeepsNullTextAndWhiteSpaceApart) {
  struct Case {
    std::string name;
    std::string text;
    QueryResult want;
  };
  const Case cases[] = {
      {"null and the text NULL",
       doc("SELECT *",
           row(field("id", "1") + nil("v")) + row(field("id", "2") + field("v", "NULL"))),
       result(Columns{"id", "v"}, Rows{{"1", std::nullopt}, {"2", "NULL"}})},
      {"entities, line ends, tabs and blanks kept",
       doc("q", row(field("a&amp;&lt;b&quot;", "x&lt;y&gt;&amp;\"'") + field("ws", "  ") +
                    field("e", "") + field("crlf", "a\r\nb\tc\\n") +
                    field("u", "\xc3\xbc\xe2\x82\xac"))),
       result(Columns{"a&<b\"", "ws", "e", "crlf", "u"},
              Rows{{"x<y>&\"'", "  ", "", "a\r\nb\tc\\n", "\xc3\xbc\xe2\x82\xac"}})},
      {"nothing printed", "", result(std::nullopt, std::nullopt)},
      {"empty result set prints like nothing", doc("SELECT * FROM e", ""),
       result(std::nullopt, std::nullopt)},
      {"later result sets continue as rows, header first",
       doc("SELECT 1", row(field("1", "1"))) + doc("SELECT * FROM e", "") +
           doc("SELECT 2 AS b, NULL AS c", row(field("b", "2") + nil("c"))),
       result(Columns{"1"}, Rows{{"1"}, {"b", "c"}, {"2", std::nullopt}})},
      {"first empty set leaves the columns to the next",
       doc("SELECT * FROM e", "") + doc("SELECT 3 AS n", row(field("n", "3"))),
       result(Columns{"n"}, Rows{{"3"}})},
      {"duplicate column names kept in order", doc("q", row(field("a", "1") + field("a", "2"))),
       result(Columns{"a", "a"}, Rows{{"1", "2"}})},
  };
  for (const auto& c : cases) {
    auto got = parseMysqlXmlOutput(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(XmlOutputTest, RefusesWhatIsNotTheClientsXml) {
  for (const std::string& text :
       {std::string("1\t2\n"),
        std::string("<?xml version=\"1.0\"?>\n<resultset><row><field name=\"a\">x"),
        std::string("<?xml version=\"1.0\"?>\n<other/>"),
        std::string("warning\n") + doc("q", "")}) {
    EXPECT_FALSE(parseMysqlXmlOutput(text)) << text;
  }
}

}  // namespace
}  // namespace kv::mysql
