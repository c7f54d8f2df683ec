// The client runs against a real MariaDB server started for the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "mysql/client.h"
#include "mysql/sql.h"
#include "platform/process.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/mariadb_server.h"

namespace kv::mysql {
namespace {

namespace fs = std::filesystem;
using Columns = std::vector<std::string>;
using Rows = std::vector<Row>;

std::string hexUpper(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A statement giving `n` rows of `expr`.
std::string rowsOf(const std::string& expr, int n) {
  return "WITH RECURSIVE s (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
         std::to_string(n) + ") SELECT " + expr + " AS v FROM s";
}

// A file that a client command smuggled into SQL would create.
std::string commandMarker() {
  std::string path = (fs::temp_directory_path() /
                      ("kv-test-command-ran-" + std::to_string(platform::CurrentPID())))
                         .string();
  fs::remove(path);
  return path;
}

class MysqlTest : public testing::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    UseAccount(Server().User(), Server().Password());
  }
  void UseAccount(const std::string& user, const std::string& password) {
    ASSERT_TRUE(store_.SetPrefs({{"mysql_manager_user", user}}));
    ASSERT_TRUE(session::SaveMySQLPassword(store_, password));
  }
  // SQL run apart from the code under test; its batch output.
  std::string Admin(const std::string& sql) {
    auto r = Server().Sql(sql);
    EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
    return r.out;
  }
  // Creates an account whose password is given as bytes, not as SQL text.
  void CreateAccount(const std::string& user, const std::string& password) {
    Admin("SET @p = CONVERT(X'" + hexUpper(password) +
          "' USING utf8mb4); SET @s = CONCAT('CREATE USER " + user +
          "@localhost IDENTIFIED BY ', QUOTE(@p)); PREPARE st FROM @s; EXECUTE st;");
  }
};

// Values that tend to get lost, changed or read as something else on their way.
std::vector<Cell> awkwardValues(const std::string& marker) {
  return {std::nullopt,
          "NULL",
          "\\N",
          "it's",
          "back\\slash and C:\\new\\table",
          "quote\" and `tick`",
          "tab\there",
          "cr\r\nlf and \n lone lf",
          "  padded  ",
          " ",
          "",
          "\xc3\xbcnic\xc3\xb6"
          "de \xe2\x82\xac \xf0\x9f\x98\x80",
          "<field name=\"x\">&amp;</field>",
          "x\n\\! touch " + marker + "\n",
          "'; DROP TABLE kv_rt.keyed; --"};
}

TEST_F(MysqlTest, DataComesBackExactly) {
  const std::string marker = commandMarker();
  auto made =
      runMysqlExec(Context::Background(), store_,
                   "CREATE DATABASE kv_rt; "
                   "CREATE TABLE kv_rt.keyed (id INT PRIMARY KEY, name TEXT) CHARSET utf8mb4; "
                   "CREATE TABLE kv_rt.loose (name TEXT, n INT) CHARSET utf8mb4; "
                   "CREATE TABLE kv_rt.empty (a INT)");
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(*made, "");

  auto values = awkwardValues(marker);
  std::string inserts;
  for (size_t i = 0; i < values.size(); ++i) {
    inserts += "INSERT INTO `kv_rt`.`keyed` VALUES (" + std::to_string(i) + ", " +
               sqlLiteral(values[i]) + "); ";
    inserts += "INSERT INTO `kv_rt`.`loose` VALUES (" + sqlLiteral(values[i]) + ", " +
               std::to_string(i) + "); ";
  }
  auto inserted = runMysqlExec(Context::Background(), store_, inserts);
  ASSERT_TRUE(inserted) << inserted.error().What();
  EXPECT_FALSE(fs::exists(marker)) << "a client command inside a value was run";

  // What the server holds, read without the code under test.
  std::string stored = Admin("SELECT id, name IS NULL, HEX(name) FROM kv_rt.keyed ORDER BY id");
  auto lines = base::Split(stored, '\n');
  ASSERT_GE(lines.size(), values.size() + 1) << stored;
  for (size_t i = 0; i < values.size(); ++i) {
    std::string want =
        std::to_string(i) + "\t" + (values[i] ? "0\t" + hexUpper(*values[i]) : "1\tNULL");
    EXPECT_EQ(lines[i + 1], want) << "row " << i;
  }

  Rows want_rows;
  for (size_t i = 0; i < values.size(); ++i) want_rows.push_back({std::to_string(i), values[i]});
  for (const char* table : {"keyed", "loose"}) {
    SCOPED_TRACE(table);
    std::string sql = std::string("SELECT ") +
                      (table == std::string("keyed") ? "id, name" : "n AS id, name") +
                      " FROM `kv_rt`.`" + table + "` ORDER BY id";
    auto got = runMysqlQuery(Context::Background(), store_, sql);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->columns, (Columns{"id", "name"}));
    ASSERT_TRUE(got->rows);
    EXPECT_EQ(*got->rows, want_rows);
  }

  // A key column that is NULL matches with IS NULL; the update changes that one row.
  auto updated = runMysqlExec(Context::Background(), store_,
                              "UPDATE `kv_rt`.`loose` SET `n` = '99' WHERE `name` IS NULL LIMIT 1");
  ASSERT_TRUE(updated) << updated.error().What();
  EXPECT_EQ(Admin("SELECT n FROM kv_rt.loose WHERE name IS NULL"), "n\n99\n");

  // The primary key's columns, and none for the table without one.
  auto keys = runMysqlQuery(Context::Background(), store_,
                            "SHOW KEYS FROM `kv_rt`.`keyed` WHERE Key_name = 'PRIMARY'");
  ASSERT_TRUE(keys && keys->columns && keys->rows) << (keys ? "" : keys.error().What());
  auto col = std::ranges::find(*keys->columns, "Column_name");
  ASSERT_NE(col, keys->columns->end());
  EXPECT_EQ((*keys->rows)[0][col - keys->columns->begin()], "id");
  auto no_keys = runMysqlQuery(Context::Background(), store_,
                               "SHOW KEYS FROM `kv_rt`.`loose` WHERE Key_name = 'PRIMARY'");
  ASSERT_TRUE(no_keys);
  EXPECT_EQ(*no_keys, QueryResult{});

  // An empty table and a statement without a result set print nothing.
  EXPECT_EQ(runMysqlQuery(Context::Background(), store_, "SELECT * FROM `kv_rt`.`empty`")
                .value_or(QueryResult{{{"?"}}, {}}),
            QueryResult{});
  EXPECT_EQ(runMysqlQuery(Context::Background(), store_, "DO 1").value_or(QueryResult{{{"?"}}, {}}),
            QueryResult{});

  // Several statements in one run read as one listing: later headers become rows.
  auto several = runMysqlQuery(
      Context::Background(), store_,
      "SELECT 1 AS a; SELECT name FROM kv_rt.keyed WHERE id < 2 ORDER BY id", Sql::kAsWritten);
  ASSERT_TRUE(several) << several.error().What();
  EXPECT_EQ(*several, (QueryResult{Columns{"a"}, Rows{{"1"}, {"name"}, {std::nullopt}, {"NULL"}}}));

  EXPECT_EQ(runMysqlExec(Context::Background(), store_, "SELECT COUNT(*) AS c FROM kv_rt.keyed")
                .value_or("?"),
            "c\n" + std::to_string(values.size()));

  // The database listing leaves the system schemas out.
  ASSERT_TRUE(runMysqlExec(Context::Background(), store_,
                           "CREATE DATABASE kv_list_b; CREATE DATABASE kv_list_a"));
  auto dbs = ListDatabases(Context::Background(), store_);
  EXPECT_EQ(dbs, (std::vector<std::string>{"kv_list_a", "kv_list_b", "kv_rt"}));

  // With the server out of reach the listing is empty, not an error.
  ASSERT_TRUE(store_.SetPrefs({{"mysql_manager_socket", Server().Socket() + ".gone"}}));
  EXPECT_TRUE(ListDatabases(Context::Background(), store_).empty());
  Admin("DROP DATABASE kv_rt; DROP DATABASE kv_list_a; DROP DATABASE kv_list_b;");
}

// The owner's free SQL runs as written, but the client never hands the server a file of this PC:
// LOAD DATA LOCAL would read any file this user can (the program's own secrets among them).
TEST_F(MysqlTest, LocalFilesNeverReachTheServer) {
  std::string secret =
      (fs::temp_directory_path() / ("kv-local-infile-" + std::to_string(platform::CurrentPID())))
          .string();
  {
    std::FILE* f = std::fopen(secret.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("host secret line\n", f);
    std::fclose(f);
  }
  Admin(
      "DROP DATABASE IF EXISTS kv_infile; CREATE DATABASE kv_infile; "
      "CREATE TABLE kv_infile.t (line TEXT)");
  auto r = runMysqlQuery(Context::Background(), store_,
                         "LOAD DATA LOCAL INFILE '" + secret + "' INTO TABLE kv_infile.t",
                         Sql::kAsWritten);
  EXPECT_FALSE(r);
  EXPECT_EQ(Admin("SELECT COUNT(*) AS n FROM kv_infile.t"), "n\n0\n");
  Admin("DROP DATABASE kv_infile");
  fs::remove(secret);
}

TEST_F(MysqlTest, FailuresReportTheClientsMessage) {
  auto bad = runMysqlQuery(Context::Background(), store_, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            "ERROR 1064 (42000) at line 1: You have an error in your SQL syntax; check the manual "
            "that corresponds to your MariaDB server version for the right syntax to use near "
            "'SELEC 1' at line 1");

  // The first statement stays done when the second fails; the failing statement, which holds a
  // password, is not repeated in the message.
  auto twice = runMysqlExec(Context::Background(), store_,
                            "CREATE USER 'kv_twice'@'%' IDENTIFIED BY 'hunter2-secret'; "
                            "CREATE USER 'kv_twice'@'%' IDENTIFIED BY 'hunter2-secret'");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().What(),
            "ERROR 1396 (HY000) at line 1: Operation CREATE USER failed for 'kv_twice'@'%'");
  EXPECT_EQ(Admin("SELECT User FROM mysql.user WHERE User = 'kv_twice'"), "User\nkv_twice\n");
  Admin("DROP USER 'kv_twice'@'%'");

  // A client command written into free SQL is refused, not run.
  const std::string marker = commandMarker();
  auto command = runMysqlExec(Context::Background(), store_,
                              "SELECT 1;\n\\! touch " + marker + "\n", Sql::kAsWritten);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().What(), "ERROR at line 2: Unknown command '\\!'.");
  EXPECT_FALSE(fs::exists(marker));

  struct Login {
    std::string name;
    std::optional<std::string> password;
    std::string want;
  };
  const Login logins[] = {
      {"wrong password", "not-the-password",
       "ERROR 1045 (28000): Access denied for user 'kv_admin'@'localhost' (using password: YES)"},
      {"no password stored", std::nullopt,
       "ERROR 1045 (28000): Access denied for user 'kv_admin'@'localhost' (using password: NO)"},
      {"a password that does not decode counts as none", std::nullopt,
       "ERROR 1045 (28000): Access denied for user 'kv_admin'@'localhost' (using password: NO)"},
  };
  for (const auto& l : logins) {
    ASSERT_TRUE(session::SaveMySQLPassword(store_, l.password.value_or("")));
    if (l.name.starts_with("a password")) {
      ASSERT_TRUE(store_.SetPrefs({{"mysql_manager_password", "bm90IHByb3RlY3RlZA=="}}));
    }
    auto r = runMysqlQuery(Context::Background(), store_, "SELECT 1");
    ASSERT_FALSE(r) << l.name;
    EXPECT_EQ(r.error().What(), l.want) << l.name;
    EXPECT_TRUE(ListDatabases(Context::Background(), store_).empty()) << l.name;
  }
}

TEST_F(MysqlTest, PasswordsReachTheClientIntact) {
  const std::string passwords[] = {
      "simple",
      "it's",
      "say \"hi\"",
      "back\\slash\\",
      "\\n not a line end",
      "  padded  ",
      "hash # inside",
      "#first",
      "semi;colon=eq",
      "tab\tinside",
      "line\nbreak",
      "cr\rinside",
      "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
      "[client]",
      "\\\"\\'",
      "--user=root",
  };
  int i = 0;
  for (const auto& pw : passwords) {
    std::string user = "kv_pw" + std::to_string(i++);
    CreateAccount(user, pw);
    UseAccount(user, pw);
    auto who = runMysqlQuery(Context::Background(), store_, "SELECT CURRENT_USER() AS u");
    ASSERT_TRUE(who) << base::Quote(pw) << ": " << who.error().What();
    EXPECT_EQ(who->rows, (Rows{{user + "@localhost"}})) << base::Quote(pw);
    // The stored setting never holds the password in the clear.
    EXPECT_EQ(testing::ReadAll(session::Dir().value() + "/prefs.json").find(pw), std::string::npos);
    Admin("DROP USER " + user + "@localhost");
  }
}

TEST_F(MysqlTest, EscapedValuesHoldWhateverTheServersSqlMode) {
  std::string saved_mode(base::TrimSpace(base::Split(Admin("SELECT @@GLOBAL.sql_mode"), '\n')[1]));
  Admin(
      "CREATE DATABASE kv_mode; CREATE TABLE kv_mode.t (v TEXT) CHARSET utf8mb4; "
      "SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')");

  // Under that mode a backslash is an ordinary character: the text as written is read that way...
  auto mode = runMysqlQuery(Context::Background(), store_, "SELECT @@SESSION.sql_mode AS m",
                            Sql::kAsWritten);
  ASSERT_TRUE(mode && mode->rows) << (mode ? "" : mode.error().What());
  EXPECT_NE((*mode->rows)[0][0]->find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  // ...so an escaped quote would end the literal early. Built statements switch it off.
  const std::string hostile = "a\\' OR 1=1; DROP TABLE kv_mode.t; -- \\";
  auto ins = runMysqlExec(Context::Background(), store_,
                          "INSERT INTO `kv_mode`.`t` VALUES (" + sqlLiteral(hostile) + ")");
  EXPECT_TRUE(ins) << ins.error().What();
  auto back = runMysqlQuery(Context::Background(), store_, "SELECT v FROM `kv_mode`.`t`");
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->rows, (Rows{{hostile}}));
  Admin("SET GLOBAL sql_mode = '" + saved_mode + "'; DROP DATABASE kv_mode");
}

TEST_F(MysqlTest, NeitherPasswordNorSqlIsVisibleToOtherProcesses) {
  const std::string marker = "kv-sql-marker-7f3a";
  std::optional<Result<QueryResult>> result;
  std::jthread run([&] {
    result =
        runMysqlQuery(Context::Background(), store_, "SELECT SLEEP(2) AS s, '" + marker + "' AS m");
  });

  // Find the client among this program's children while it runs.
  int client = 0;
  std::string cmdline;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (client == 0 && std::chrono::steady_clock::now() < deadline) {
    for (int pid : platform::ProcessTree(platform::CurrentPID())) {
      std::string cl = testing::ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
      if (cl.find("--defaults-extra-file=") != std::string::npos) {
        client = pid;
        cmdline = cl;
        break;
      }
    }
    if (client == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(client, 0) << "the client never showed up";
  std::string environ = testing::ReadAll("/proc/" + std::to_string(client) + "/environ");
  EXPECT_FALSE(environ.empty());
  for (const std::string* seen : {&cmdline, &environ}) {
    EXPECT_EQ(seen->find(Server().Password()), std::string::npos);
    EXPECT_EQ(seen->find("kv'pw"), std::string::npos);
    EXPECT_EQ(seen->find(marker), std::string::npos);
    EXPECT_EQ(seen->find("SLEEP"), std::string::npos);
  }

  // The password is in a file only this user can read, gone after the run.
  auto at = cmdline.find("--defaults-extra-file=");
  std::string file = cmdline.substr(at + 22, cmdline.find('\0', at) - at - 22);
  auto file_perms = fs::status(file).permissions();
  auto dir_perms = fs::status(fs::path(file).parent_path()).permissions();
  EXPECT_EQ(file_perms, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(dir_perms, fs::perms::owner_all);
  run.join();
  ASSERT_TRUE(result && *result) << (result && !*result ? (*result).error().What() : "");
  EXPECT_EQ((*result)->rows, (Rows{{"0", marker}}));
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
}

TEST_F(MysqlTest, SlowOrHugeRunsAreStopped) {
  ASSERT_TRUE(store_.SetPrefs({{"mysql_client_timeout", "1"}}));
  auto start = std::chrono::steady_clock::now();
  auto slow = runMysqlQuery(Context::Background(), store_, "SELECT SLEEP(30)");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), ErrClientTimeout)) << slow.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  ASSERT_TRUE(store_.SetPrefs({{"mysql_client_timeout", "60"}}));
  auto huge = runMysqlQuery(Context::Background(), store_, rowsOf("REPEAT('x', 1048576)", 80));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(Is(huge.error(), ErrClientOutputCap)) << huge.error().What();
  EXPECT_EQ(huge.error().What(),
            "the MySQL client's output passed 64 MiB and the client was stopped");

  // Just under the cap is read whole.
  auto big = runMysqlQuery(Context::Background(), store_, rowsOf("REPEAT('y', 1048576)", 60));
  ASSERT_TRUE(big) << big.error().What();
  ASSERT_TRUE(big->rows);
  EXPECT_EQ(big->rows->size(), 60u);
  EXPECT_EQ((*big->rows)[59][0]->size(), 1048576u);
}

}  // namespace
}  // namespace kv::mysql
