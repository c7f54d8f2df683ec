#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_modes.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/mariadb_server.h"
#include "support/temp_config.h"
#include "webpanel/panel_fixture.h"

namespace kv::webpanel::testing {
namespace {

namespace fs = std::filesystem;
using kv::testing::MariaDbServer;
using kv::testing::ReadAll;
using kv::testing::ScopedEnv;
using kv::testing::WriteAll;

base::Json body(const std::string& text) {
  auto j = base::ParseJson(text);
  return j ? *j : base::Json();
}

// The friend holds the database permission on server 11 and only files on 12.
class DatabasePanelTest : public PanelTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    api_.SetShares(11, base::Json::array({Share(kFriendID, {.database = 1})}));
    StartPanel();
  }

  static Reply Post(Browser& b, const std::string& route, const base::Json& j) {
    return b.Post("/api/server/11/db/" + route, j.dump());
  }
};

// Against a private MariaDB server shared by the tests of this program.
class DatabaseTest : public DatabasePanelTest {
 protected:
  static void SetUpTestSuite() {
    missing_ = MariaDbServer::MissingPrograms();
    if (missing_.empty() && !server_) server_ = MariaDbServer::Start(&failure_);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_;
    ASSERT_TRUE(server_) << failure_;
    DatabasePanelTest::SetUp();
    ASSERT_TRUE(store_->SetPrefs(
        {{"mysql_manager_user", server_->User()}, {"mysql_manager_socket", server_->Socket()}}));
    ASSERT_TRUE(session::SaveMySQLPassword(*store_, server_->Password()));
  }

  // SQL run apart from the panel; its batch output.
  std::string Admin(const std::string& sql) {
    auto r = server_->Sql(sql);
    EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
    return r.out;
  }

  static std::unique_ptr<MariaDbServer> server_;
  static std::string missing_, failure_;
  ScopedEnv env_;
};

std::unique_ptr<MariaDbServer> DatabaseTest::server_;
std::string DatabaseTest::missing_;
std::string DatabaseTest::failure_;

TEST_F(DatabaseTest, BrowsePageSortAndEditRows) {
  Browser b = Owner();
  Admin("DROP DATABASE IF EXISTS kv_shop");
  auto r = Post(b, "databases", {{"name", "  kv_shop "}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = Post(b, "query",
           {{"sql",
             "CREATE TABLE kv_shop.items (id INT PRIMARY KEY, name VARCHAR(40) NULL, price "
             "DECIMAL(10,2) NULL); CREATE TABLE kv_shop.log (line TEXT NULL);"
             "INSERT INTO kv_shop.items VALUES (1, NULL, 1.50), (2, 'NULL', 2.00), "
             "(3, 'O''Brien\\\\', NULL), (4, 'tab\\there', 4.25);"
             "INSERT INTO kv_shop.log VALUES ('a'), (NULL)"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Json()["columns"].is_null());
  EXPECT_TRUE(r.Json()["rows"].is_null());
  // A statement of the SQL box runs in the database chosen in the page.
  r = Post(b, "query", {{"sql", "SELECT COUNT(*) AS n FROM items"}, {"db", "kv_shop"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["rows"][0][0], "4");
  EXPECT_EQ(Post(b, "query", {{"sql", "SELECT 1"}, {"db", "kv`shop"}}).Error(),
            "Invalid database name.");

  r = b.Get("/api/server/11/db/databases");
  ASSERT_EQ(r.status, 200) << r.body;
  auto dbs = r.Json()["databases"];
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), "kv_shop"), dbs.end());
  EXPECT_EQ(std::find(dbs.begin(), dbs.end(), "mysql"), dbs.end());
  EXPECT_EQ(r.Json()["tables"]["kv_shop"], 2);

  r = b.Get("/api/server/11/db/tables?db=kv_shop");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["tables"], (base::Json{"items", "log"}));
  r = b.Get("/api/server/11/db/schema?db=kv_shop");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["schema"],
            (base::Json{{"items", {"id", "name", "price"}}, {"log", {"line"}}}));

  // SQL NULL and the text "NULL" stay apart; quotes, backslashes and tabs come back as stored.
  r = b.Get("/api/server/11/db/rows?db=kv_shop&table=items&orderBy=id&dir=Desc&limit=3&offset=1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto page = r.Json();
  EXPECT_EQ(page["columns"], (base::Json{"id", "name", "price"}));
  EXPECT_EQ(page["rows"],
            body(R"([["3","O'Brien\\",null],["2","NULL","2.00"],["1",null,"1.50"]])"));
  EXPECT_EQ(page["limit"], 3);
  EXPECT_EQ(page["offset"], 1);
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["pk"], (base::Json{"id"}));
  r = b.Get("/api/server/11/db/rows?db=kv_shop&table=items&orderBy=id;drop&limit=0");
  EXPECT_EQ(r.Json()["limit"], 1);
  EXPECT_EQ(r.Json()["rows"].size(), 1u);
  r = b.Get("/api/server/11/db/rows?db=kv_shop&table=log&limit=9999&offset=-10");
  EXPECT_EQ(r.Json()["limit"], 500);
  EXPECT_EQ(r.Json()["offset"], 0);
  EXPECT_EQ(r.Json()["pk"], base::Json::array());
  EXPECT_EQ(r.Json()["rows"], body(R"([["a"],[null]])"));

  // Edits: a text with a quote and a backslash, the text "NULL", SQL NULL, a decimal key kept
  // as written.
  auto update = [&](const std::string& column, const std::string& key, const std::string& value) {
    return b.Post("/api/server/11/db/update", R"({"db":"kv_shop","table":"items","column":")" +
                                                  column + R"(","key":)" + key + R"(,"value":)" +
                                                  value + "}");
  };
  ASSERT_EQ(update("name", R"({"id":1})", R"("it's \\ NULL")").status, 200);
  ASSERT_EQ(update("name", R"({"id":4})", R"("NULL")").status, 200);
  ASSERT_EQ(update("price", R"({"id":2})", "null").status, 200);
  ASSERT_EQ(update("name", R"({"price":4.25})", R"("by price")").status, 200);
  ASSERT_EQ(update("price", R"({"price":null})", "12.50").status, 200);  // matches id 2 and 3
  EXPECT_EQ(Admin("SELECT id, name, price FROM kv_shop.items ORDER BY id"),
            "id\tname\tprice\n"
            "1\tit's \\\\ NULL\t1.50\n"
            "2\tNULL\t12.50\n"
            "3\tO'Brien\\\\\tNULL\n"
            "4\tby price\t4.25\n");
  // Setting a cell to the value it holds still finds its row.
  EXPECT_EQ(update("name", R"({"id":4})", R"("by price")").status, 200);

  // A key that matches no row is an error, not a silent success.
  r = update("name", R"({"id":99})", R"("x")");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_FALSE(r.Error().empty());
  r = b.Post("/api/server/11/db/update",
             R"({"db":"kv_shop","table":"log","column":"line","key":{},"value":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "This table has no primary key, so rows can't be edited safely.");

  r = Post(b, "databases/drop", {{"name", "kv_shop"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Admin("SHOW DATABASES LIKE 'kv\\_shop'"), "");
}

// Numbers in a request reach SQL as the digits written, beyond what a double holds.
TEST_F(DatabaseTest, NumbersKeepTheDigitsWritten) {
  Browser b = Owner();
  Admin(
      "DROP DATABASE IF EXISTS kv_num; CREATE DATABASE kv_num; CREATE TABLE kv_num.t (k "
      "DECIMAL(30,2) PRIMARY KEY, v DECIMAL(30,2) NULL); INSERT INTO kv_num.t VALUES "
      "(1234567890123456789.25, 0)");
  auto r = b.Post("/api/server/11/db/update",
                  R"({"db":"kv_num","table":"t","column":"v","key":{"k":1234567890123456789.25},)"
                  R"("value":9876543210987654321.75})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Admin("SELECT k, v FROM kv_num.t"),
            "k\tv\n1234567890123456789.25\t9876543210987654321.75\n");
  Admin("DROP DATABASE kv_num");
}

TEST_F(DatabaseTest, AccountsAndGrants) {
  Browser b = Owner();
  Admin(
      "DROP USER IF EXISTS 'kv_app'@'%'; DROP DATABASE IF EXISTS kv_game; CREATE DATABASE kv_game");
  auto r = Post(b, "users", {{"user", "kv_app"}, {"password", "it's a \\ pass"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The password reached the server intact.
  EXPECT_EQ(Admin("SELECT authentication_string = PASSWORD('it\\'s a \\\\ pass') FROM mysql.user "
                  "WHERE User = 'kv_app'"),
            "authentication_string = PASSWORD('it\\'s a \\\\ pass')\n1\n");

  r = b.Get("/api/server/11/db/users");
  ASSERT_EQ(r.status, 200) << r.body;
  auto users = r.Json()["users"];
  EXPECT_NE(std::find(users.begin(), users.end(), base::Json{{"user", "kv_app"}, {"host", "%"}}),
            users.end());
  for (const auto& u : users) EXPECT_NE(u["user"], "root");

  r = Post(b, "users/grant",
           {{"db", "kv_game"}, {"user", "kv_app"}, {"privileges", {"select", " Insert", "FOO"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(Admin("SHOW GRANTS FOR 'kv_app'@'%'").find("GRANT SELECT, INSERT ON `kv_game`.*"),
            std::string::npos);
  r = Post(b, "users/grant", {{"db", "kv_game"}, {"user", "kv_app"}, {"privileges", {"FOO"}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Select at least one privilege.");

  r = Post(b, "users", {{"user", "kv_app"}, {"password", "again"}});
  EXPECT_EQ(r.status, 400);  // the server's own message
  EXPECT_NE(r.Error().find("kv_app"), std::string::npos) << r.Error();

  r = Post(b, "users/drop", {{"user", "kv_app"}});  // no host: the account of any host
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Admin("SELECT User FROM mysql.user WHERE User = 'kv_app'"), "");
  Admin("DROP DATABASE kv_game");
}

TEST_F(DatabaseTest, RequestsRefusedBeforeAnyStatement) {
  Browser b = Owner();
  struct Case {
    const char* method;
    const char* route;
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "tables?db=my-db", "", 400, "Invalid database name."},
      {"GET", "schema?db=", "", 400, "Invalid database name."},
      {"GET", "rows?db=a&table=b%60c", "", 400, "Invalid identifier."},
      {"POST", "query", R"({"sql":"  \n "})", 400, "Empty query."},
      {"POST", "update", R"({"db":"a","table":"b","column":"c d","key":{"id":1}})", 400,
       "Invalid identifier."},
      {"POST", "update", R"({"db":"a","table":"b","column":"c","key":{"id`=1 OR 1":1}})", 400,
       "Invalid key column."},
      {"POST", "databases", "not json", 400, "Invalid database name."},
      {"POST", "databases/drop", R"({"name":"MySQL"})", 400, "Invalid database name."},
      {"POST", "users", R"({"user":"a b","password":"x"})", 400, "Invalid username."},
      {"POST", "users", R"({"user":"ab","password":""})", 400, "Password is required."},
      {"POST", "users/drop", R"({"user":"Root"})", 400, "Invalid user."},
      {"POST", "users/drop", R"({"user":"mariadb.sys","host":"localhost"})", 400, "Invalid user."},
      {"POST", "users/drop", R"({"user":"PUBLIC","host":""})", 400, "Invalid user."},
      {"POST", "users/drop", R"({"user":"ab","host":"::1"})", 400, "Invalid user."},
      {"POST", "users/grant", R"({"db":"a","user":"b","host":"x'y","privileges":["SELECT"]})", 400,
       "Invalid identifier."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto r = b.Call(c.method, std::string("/api/server/11/db/") + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
  }
  // A name MySQL itself refuses reaches it and comes back with its message.
  auto r = Post(b, "databases", {{"name", "mysql"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.Error().find("exists"), std::string::npos) << r.Error();
}

TEST_F(DatabaseTest, SharedUserBrowsesAndEditsRowsOnly) {
  Admin("DROP DATABASE IF EXISTS kv_shared");
  Browser b = Owner();
  ASSERT_EQ(Post(b, "databases", {{"name", "kv_shared"}}).status, 200);
  Admin(
      "CREATE TABLE kv_shared.t (id INT PRIMARY KEY, v TEXT); INSERT INTO kv_shared.t VALUES (1, "
      "'a')");
  Browser f = Friend();
  EXPECT_EQ(f.Get("/api/server/11/db/databases").status, 200);
  EXPECT_EQ(f.Get("/api/server/11/db/tables?db=kv_shared").status, 200);
  EXPECT_EQ(f.Get("/api/server/11/db/schema?db=kv_shared").status, 200);
  EXPECT_EQ(f.Get("/api/server/11/db/rows?db=kv_shared&table=t").Json()["rows"],
            body(R"([["1","a"]])"));
  auto r = Post(
      f, "update",
      {{"db", "kv_shared"}, {"table", "t"}, {"column", "v"}, {"key", {{"id", 1}}}, {"value", "b"}});
  EXPECT_EQ(r.status, 200) << r.body;

  struct Call {
    const char* method;
    const char* route;
    const char* body;
  };
  for (auto [method, route, text] : {
           Call{"POST", "query", R"({"sql":"DROP DATABASE kv_shared"})"},
           Call{"POST", "databases", R"({"name":"kv_other"})"},
           Call{"POST", "databases/drop", R"({"name":"kv_shared"})"},
           Call{"GET", "users", ""},
           Call{"POST", "users", R"({"user":"kv_f","password":"x"})"},
           Call{"POST", "users/drop", R"({"user":"kv_admin"})"},
           Call{"POST", "users/grant",
                R"({"db":"kv_shared","user":"kv_f","privileges":["ALL PRIVILEGES"]})"},
       }) {
    SCOPED_TRACE(route);
    r = f.Call(method, std::string("/api/server/11/db/") + route, text);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Error(), "Owner only.");
  }
  EXPECT_EQ(Admin("SELECT v FROM kv_shared.t"), "v\nb\n");

  // Files only on server 12: no database routes at all.
  r = f.Get("/api/server/12/db/databases");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "No database permission.");
  Admin("DROP DATABASE kv_shared");
}

// A shared user with the database permission reaches the databases made from this server's page
// and nothing else: no system schema (account hashes, privileges), no other server's database.
// Nobody edits a system schema cell by cell.
TEST_F(DatabaseTest, SharedUserReachesOnlyTheServersOwnDatabases) {
  Admin(
      "DROP DATABASE IF EXISTS kv_mine; DROP DATABASE IF EXISTS kv_theirs; "
      "DROP DATABASE IF EXISTS kv_loose");
  Browser b = Owner();
  ASSERT_EQ(Post(b, "databases", {{"name", "kv_mine"}}).status, 200);
  ASSERT_EQ(b.Post("/api/server/12/db/databases", R"({"name":"kv_theirs"})").status, 200);
  Admin(
      "CREATE DATABASE kv_loose; "
      "CREATE TABLE kv_mine.t (id INT PRIMARY KEY, v TEXT); INSERT INTO kv_mine.t VALUES (1,'a');"
      "CREATE TABLE kv_theirs.t (id INT PRIMARY KEY, v TEXT); INSERT INTO kv_theirs.t VALUES "
      "(1,'a');"
      "CREATE TABLE kv_loose.t (id INT PRIMARY KEY, v TEXT); INSERT INTO kv_loose.t VALUES "
      "(1,'a')");
  const std::string privileges = Admin("SELECT User, Host, Priv FROM mysql.global_priv");

  Browser f = Friend();
  auto r = f.Get("/api/server/11/db/databases");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["databases"], (base::Json{"kv_mine"}));
  EXPECT_EQ(r.Json()["tables"], (base::Json{{"kv_mine", 1}}));

  const std::string update_priv =
      R"({"db":"%s","table":"global_priv","column":"Priv","key":{"User":"kv_admin"},)"
      R"("value":"{\"access\":18446744073709551615}"})";
  auto privUpdate = [&](const std::string& db) {
    std::string text = update_priv;
    text.replace(text.find("%s"), 2, db);
    return text;
  };
  for (std::string db : {"mysql", "MySQL", "information_schema", "performance_schema", "sys"}) {
    SCOPED_TRACE(db);
    r = f.Get("/api/server/11/db/tables?db=" + db);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "Invalid database name.");
    r = f.Get("/api/server/11/db/schema?db=" + db);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "Invalid database name.");
    r = f.Get("/api/server/11/db/rows?db=" + db + "&table=global_priv");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "Invalid identifier.");
    r = f.Post("/api/server/11/db/update", privUpdate(db));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "Invalid identifier.");
  }
  for (std::string db : {"kv_theirs", "kv_loose"}) {
    SCOPED_TRACE(db);
    for (const std::string& route :
         {"tables?db=" + db, "schema?db=" + db, "rows?db=" + db + "&table=t"}) {
      r = f.Get("/api/server/11/db/" + route);
      EXPECT_EQ(r.status, 403) << route;
      EXPECT_EQ(r.Error(), "This database does not belong to this server.");
    }
    r = Post(f, "update",
             {{"db", db}, {"table", "t"}, {"column", "v"}, {"key", {{"id", 1}}}, {"value", "b"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Admin("SELECT v FROM " + db + ".t"), "v\na\n");
  }
  r = Post(
      f, "update",
      {{"db", "kv_mine"}, {"table", "t"}, {"column", "v"}, {"key", {{"id", 1}}}, {"value", "b"}});
  EXPECT_EQ(r.status, 200) << r.body;

  // The owner reads the system schemas but edits them only with SQL of their own.
  EXPECT_EQ(b.Get("/api/server/11/db/rows?db=mysql&table=global_priv").status, 200);
  r = b.Post("/api/server/11/db/update", privUpdate("mysql"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "Invalid identifier.");
  EXPECT_EQ(Admin("SELECT User, Host, Priv FROM mysql.global_priv"), privileges);

  // A dropped database is no longer the server's, even when one of its name comes back.
  ASSERT_EQ(Post(b, "databases/drop", {{"name", "kv_mine"}}).status, 200);
  Admin("CREATE DATABASE kv_mine");
  EXPECT_EQ(f.Get("/api/server/11/db/tables?db=kv_mine").status, 403);
  EXPECT_EQ(f.Get("/api/server/11/db/databases").Json()["databases"], base::Json::array());
  Admin("DROP DATABASE kv_mine; DROP DATABASE kv_theirs; DROP DATABASE kv_loose");
}

// Neither the password nor any statement shows among the client's arguments or environment.
TEST_F(DatabaseTest, NoSecretOrStatementInTheClientsCommandLine) {
  std::string rec = config_.Root() + "/rec";
  std::string bin = config_.Root() + "/bin";
  fs::create_directories(rec);
  fs::create_directories(bin);
  WriteAll(bin + "/mariadb",
           "#!/bin/bash\nPATH=/usr/bin:/bin\n"
           "cat /proc/$$/cmdline >> " +
               rec +
               "/cmdline\n"
               "cat /proc/$$/environ >> " +
               rec +
               "/environ\n"
               "tee -a " +
               rec + "/stdin | '" + server_->ClientProgram() + "' \"$@\"\n");
  EXPECT_TRUE(kv::platform::SetMode(bin + "/mariadb", kv::platform::kPrivateExecutableMode));
  env_.Set("PATH", bin);

  Browser b = Owner();
  Admin("DROP USER IF EXISTS 'kv_secret'@'%'");
  auto r = Post(b, "users", {{"user", "kv_secret"}, {"password", "hunter2-pass"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Admin("DROP USER 'kv_secret'@'%'");

  std::string stdin_text = ReadAll(rec + "/stdin");
  EXPECT_NE(stdin_text.find("SELECT 1"), std::string::npos);  // the stand-in saw the statements
  EXPECT_NE(stdin_text.find("hunter2-pass"), std::string::npos);
  for (const char* file : {"/cmdline", "/environ"}) {
    std::string seen = ReadAll(rec + file);
    ASSERT_FALSE(seen.empty()) << file;
    for (const std::string& secret : {server_->Password(), std::string("hunter2-pass"),
                                      std::string("SELECT"), std::string("CREATE USER")}) {
      EXPECT_EQ(seen.find(secret), std::string::npos) << file << " shows " << secret;
    }
  }
}

// With the database reachable through no client, or a client whose server is down.
TEST_F(DatabasePanelTest, UnavailableMySQLAnswers409OnEveryRoute) {
  std::string bin = config_.Root() + "/bin";
  fs::create_directories(bin);
  ScopedEnv path("PATH", bin);
  Browser b = Owner();
  const char* routes[][2] = {
      {"GET", "databases"},  {"GET", "tables?db=a"},     {"GET", "rows?db=a&table=b"},
      {"POST", "query"},     {"POST", "update"},         {"GET", "schema?db=a"},
      {"POST", "databases"}, {"POST", "databases/drop"}, {"GET", "users"},
      {"POST", "users"},     {"POST", "users/drop"},     {"POST", "users/grant"},
  };
  auto expect = [&](const char* error, const char* availability) {
    for (auto [method, route] : routes) {
      SCOPED_TRACE(route);
      auto r = b.Call(method, std::string("/api/server/11/db/") + route,
                      std::string(method) == "POST" ? "{}" : "");
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(r.Json(), (base::Json{{"error", error}, {"availability", availability}}));
    }
  };
  expect("The MySQL client is not installed on this machine.", "client_missing");

  WriteAll(
      bin + "/mariadb",
      "#!/bin/bash\ncat > /dev/null\necho \"ERROR 2002 (HY000): Can't connect\" >&2\nexit 1\n");
  EXPECT_TRUE(kv::platform::SetMode(bin + "/mariadb", kv::platform::kPrivateExecutableMode));
  expect("MySQL is not running on this machine.", "offline");

  // The permission is settled before any client runs.
  Browser f = Friend();
  auto r = f.Get("/api/server/12/db/databases");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Error(), "No database permission.");
}

}  // namespace
}  // namespace kv::webpanel::testing
