// The client runs against a stand-in client program: arguments, input, failures, missing
// client, time-out and cancellation.
#include "mysql/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "mysql/sql.h"
#include "platform/file_modes.h"
#include "platform/process.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/temp_config.h"

namespace kv::mysql {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Shaped like the client's --xml output for SELECT 1.
constexpr std::string_view kOneRowXml =
    "<?xml version=\"1.0\"?>\n\n<resultset statement=\"SELECT 1\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n  <row>\n\t<field "
    "name=\"1\">1</field>\n  </row>\n</resultset>\n";

class FakeClientTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    bin_ = config_.Root() + "/bin";
    fs::create_directories(bin_);
    env_.Set("PATH", bin_);
  }

  // A client named `name` on PATH: it records its arguments, its option file (with the rights
  // of the file and its folder) and its input, then runs `body`.
  void Install(const std::string& body, const std::string& name = "mariadb") {
    std::string rec = config_.Root();
    std::string script =
        "#!/bin/bash\nPATH=/usr/bin:/bin\n"
        "printf '%s\\n' \"$@\" > " +
        rec +
        "/args\n"
        "opt=\"${1#--defaults-extra-file=}\"\n"
        "cp \"$opt\" " +
        rec +
        "/options\n"
        "stat -c %a \"$opt\" \"$(dirname \"$opt\")\" > " +
        rec +
        "/modes\n"
        "echo \"$(dirname \"$opt\")\" > " +
        rec +
        "/optdir\n"
        "echo $$ > " +
        rec +
        "/pid\n"
        "cat > " +
        rec + "/stdin\n" + body + "\n";
    testing::WriteAll(bin_ + "/" + name, script);
    EXPECT_TRUE(kv::platform::SetMode(bin_ + "/" + name, kv::platform::kPrivateExecutableMode));
  }
  std::string Recorded(const std::string& what) {
    return testing::ReadAll(config_.Root() + "/" + what);
  }
  std::vector<std::string> Args() {
    auto lines = base::Split(Recorded("args"), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  std::string bin_;
  testing::ScopedEnv env_;
  const session::Store store_;
};

TEST_F(FakeClientTest, BothFormsPassSettingsAndSqlTheSameSafeWay) {
  Install("echo '" + std::string(kOneRowXml) + "'");
  const std::string sql = "SELECT 'secret-marker' FROM t WHERE a = 'x\\'y'";
  struct Case {
    std::string name;
    bool query;
    Sql kind;
    std::vector<std::string> form_args;
    std::string stdin_text;
  };
  const std::vector<std::string> common = {"--batch", "--binary-mode",
                                           "--default-character-set=utf8mb4", "--local-infile=0"};
  std::vector<std::string> query_args = common;
  query_args.push_back("--xml");
  const Case cases[] = {
      {"query, built", true, Sql::kBuilt, query_args, std::string(kSessionSqlMode) + sql},
      {"query, as written", true, Sql::kAsWritten, query_args, sql},
      {"exec, built", false, Sql::kBuilt, common, std::string(kSessionSqlMode) + sql},
      {"exec, as written", false, Sql::kAsWritten, common, sql},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.query) {
      auto got = runMysqlQuery(Context::Background(), store_, sql, c.kind);
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(got->columns, std::vector<std::string>{"1"});
    } else {
      auto got = runMysqlExec(Context::Background(), store_, sql, c.kind);
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_TRUE(got->starts_with("<?xml")) << *got;
    }
    auto args = Args();
    ASSERT_FALSE(args.empty());
    EXPECT_TRUE(args[0].starts_with("--defaults-extra-file=")) << args[0];
    std::vector<std::string> want = {args[0], "-u", "root", "--port=3306"};
    want.insert(want.end(), c.form_args.begin(), c.form_args.end());
    EXPECT_EQ(args, want);
    EXPECT_EQ(Recorded("stdin"), c.stdin_text);
    // No password stored: the file gives none, only the quiet-errors switch.
    EXPECT_EQ(Recorded("options"), "[client-mariadb]\nloose-skip-print-query-on-error\n");
    EXPECT_EQ(Recorded("modes"), "600\n700\n");
    std::string optdir(base::TrimSpace(Recorded("optdir")));
    EXPECT_FALSE(fs::exists(optdir)) << "option folder left behind: " << optdir;
  }

  // The stored user, password and place of the server: a socket is used alone (a port beside
  // it would make MariaDB's client go over TCP); a host goes with its port.
  ASSERT_TRUE(store_.SetPrefs({{"mysql_manager_user", "panel"},
                               {"mysql_manager_socket", "/tmp/kv-test.sock"},
                               {"mysql_manager_host", "db.example"},
                               {"mysql_manager_port", "4406"}}));
  ASSERT_TRUE(session::SaveMySQLPassword(store_, "pa\"ss\\word\nnext"));
  ASSERT_TRUE(runMysqlQuery(Context::Background(), store_, "SELECT 1"));
  auto args = Args();
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 1, args.begin() + 5),
      (std::vector<std::string>{"-u", "panel", "--protocol=SOCKET", "--socket=/tmp/kv-test.sock"}));
  ASSERT_TRUE(store_.SetPrefs({{"mysql_manager_socket", ""}}));
  ASSERT_TRUE(runMysqlQuery(Context::Background(), store_, "SELECT 1"));
  args = Args();
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 5),
            (std::vector<std::string>{"-u", "panel", "--host=db.example", "--port=4406"}));
  EXPECT_EQ(Recorded("options"),
            "[client]\npassword=\"pa\\\"ss\\\\word\\nnext\"\n"
            "[client-mariadb]\nloose-skip-print-query-on-error\n");
  for (const auto& a : args) EXPECT_EQ(a.find("pa\"ss"), std::string::npos) << a;
}

TEST_F(FakeClientTest, FailuresCarryTheClientsOwnWords) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"error text trimmed, word for word",
       "echo '  ERROR 2002 (HY000): Can'\"'\"'t connect to local server through socket' >&2; "
       "echo partial; exit 1",
       "ERROR 2002 (HY000): Can't connect to local server through socket"},
      {"silent failure gives the status", "exit 3", "the MySQL client exited with status 3"},
      {"killed client", "kill -9 $$", "the MySQL client was ended by a signal"},
  };
  for (const auto& c : cases) {
    Install(c.body);
    auto q = runMysqlQuery(Context::Background(), store_, "SELECT 1");
    ASSERT_FALSE(q) << c.name;
    EXPECT_EQ(q.error().What(), c.want) << c.name;
    auto e = runMysqlExec(Context::Background(), store_, "DO 1");
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().What(), c.want) << c.name;
  }

  // Exit 0 but no XML: the query form cannot read it; the execute form returns it trimmed.
  Install("printf '  plain text\\n\\n'");
  EXPECT_FALSE(runMysqlQuery(Context::Background(), store_, "SELECT 1"));
  EXPECT_EQ(runMysqlExec(Context::Background(), store_, "DO 1").value_or("?"), "plain text");
  EXPECT_TRUE(ListDatabases(Context::Background(), store_).empty());
}

TEST_F(FakeClientTest, MissingClientFailsToStart) {
  EXPECT_EQ(mysqlClientPath(), "mysql");
  auto q = runMysqlQuery(Context::Background(), store_, "SELECT 1");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().What(), "fork/exec mysql: No such file or directory");
  EXPECT_FALSE(runMysqlExec(Context::Background(), store_, "DO 1"));
  EXPECT_TRUE(ListDatabases(Context::Background(), store_).empty());

  Install("exit 0", "mysql");
  EXPECT_EQ(mysqlClientPath(), bin_ + "/mysql");
  Install("exit 0", "mariadb");
  EXPECT_EQ(mysqlClientPath(), bin_ + "/mariadb");
}

TEST_F(FakeClientTest, HungClientIsStoppedWithEverythingItStarted) {
  ASSERT_TRUE(store_.SetPrefs({{"mysql_client_timeout", "1"}}));
  // The grandchild keeps the output pipe open after the client itself is gone.
  Install("sleep 60 & echo $! > " + config_.Root() + "/grandchild\nexec sleep 60");
  auto start = steady_clock::now();
  auto q = runMysqlQuery(Context::Background(), store_, "SELECT 1");
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(q);
  EXPECT_TRUE(Is(q.error(), ErrClientTimeout));
  EXPECT_EQ(q.error().What(), "the MySQL client did not finish within 1 s and was stopped");
  EXPECT_LT(took, std::chrono::seconds(20));
  for (const char* what : {"pid", "grandchild"}) {
    int pid = static_cast<int>(atoiDefault(Recorded(what), 0));
    ASSERT_GT(pid, 0) << what;
    // A killed grandchild belongs to init, which reaps it in its own time.
    auto until = steady_clock::now() + std::chrono::seconds(5);
    while (platform::PIDAlive(pid) && steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(platform::PIDAlive(pid)) << what;
  }

  // Cancelling the caller's context stops the run as well, reported as such.
  ASSERT_TRUE(store_.SetPrefs({{"mysql_client_timeout", "60"}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  start = steady_clock::now();
  auto e = runMysqlExec(ctx, store_, "DO 1");
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrCanceled)) << e.error().What();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kv::mysql
