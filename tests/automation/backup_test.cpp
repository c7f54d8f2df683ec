#include "automation/backup.h"

#include <sys/stat.h>

#include <filesystem>

#include "archive/archive.h"
#include "automation/runner_fixture.h"
#include "local/backup.h"
#include "mysql/server_databases.h"
#include "session/secrets.h"
#include "session/store.h"
#include "support/fake_http_server.h"
#ifndef _WIN32
#include "support/mariadb_server.h"
#endif

namespace kv::automation::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class BackupTest : public RunnerTest {
 protected:
  BackupEnv Backup() {
    auto env = Env();
    return {.client = client_.get(), .session = env.ensure_session, .settings = env.backup};
  }
  api::Schedule Scope(const std::string& scope, const std::string& database = "") {
    api::Schedule s;
    s.backup_scope = scope;
    s.backup_database = database;
    return s;
  }
  std::pair<bool, std::string> Run(bool cloud, const api::Schedule& s, BackupEnv env) {
    return RunScheduledBackup(Context::Background(), env, cloud, servers_[21], s);
  }
  static std::vector<std::string> ZipEntries(const std::string& path) {
    std::vector<std::string> out;
    auto r = archive::List(path, archive::Format::kZip);
    EXPECT_TRUE(r) << path;
    if (r) {
      for (const auto& e : *r) out.push_back(e.name);
    }
    return out;
  }
};

TEST_F(BackupTest, LocalArchiveIsKeptWithTheTenNewest) {
  auto dir = local::ScheduledBackupDir(21);
  ASSERT_TRUE(dir);
  for (int i = 0; i < 10; ++i) {
    std::string old = *dir + "/old-" + std::to_string(i) + ".zip";
    kv::testing::WriteAll(old, "x");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  std::string manual = *local::BackupDir(21) + "/manual.zip";
  kv::testing::WriteAll(manual, "x");
  // The lock file is never archived.
  ASSERT_TRUE(ScheduleFileLock::TryLock(Folder(21)));

  auto [done, text] = Run(false, Scope(""), Backup());
  EXPECT_TRUE(done);
  EXPECT_EQ(text, "Executed: server files backed up");
  auto names = Names(*dir);
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "old-0.zip"), 0);
  EXPECT_TRUE(fs::exists(manual));
  std::string made;
  for (const auto& n : names) {
    if (n.starts_with("Server-21-")) made = *dir + "/" + n;
  }
  ASSERT_FALSE(made.empty());
  auto entries = ZipEntries(made);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "world.dat"), entries.end());
  EXPECT_EQ(std::find(entries.begin(), entries.end(), ".kestrova-schedule.lock"), entries.end());
}

TEST_F(BackupTest, RunningMinecraftJavaStopsSavingWhileArchived) {
  auto p = Session(21);
  ASSERT_TRUE(p->Start());
  auto [done, text] = Run(false, Scope("files"), Backup());
  ASSERT_TRUE(done) << text;
  ASSERT_TRUE(WaitUntil([&] { return Console(21).find("echo: save-on") != std::string::npos; }));
  std::string c = Console(21);
  auto off = c.find("echo: save-off");
  auto flush = c.find("echo: save-all flush");
  ASSERT_NE(off, std::string::npos);
  ASSERT_NE(flush, std::string::npos);
  EXPECT_LT(off, flush);
  EXPECT_LT(flush, c.find("echo: save-on"));

  // Bedrock keeps saving.
  AddServer(26, "minecraft_bedrock");
  ASSERT_TRUE(Session(26)->Start());
  api::Schedule s = Scope("files");
  ASSERT_TRUE(RunScheduledBackup(Context::Background(), Backup(), false, servers_[26], s).first);
  EXPECT_EQ(Console(26).find("save-off"), std::string::npos);
}

TEST_F(BackupTest, DatabasePartsAndTheirTexts) {
  int dumps = 0;
  std::string failure;
  auto env = Backup();
  env.settings.dump = [&](const Context&, const std::string&, const std::string& out) -> Status {
    ++dumps;
    if (!failure.empty()) return Fail(failure);
    kv::testing::WriteAll(out, "-- dump\n");
    return Ok();
  };
  // A scheduled run dumps the server's own databases and those its owner chose for it, never
  // MySQL's own nor another server's (the schedule may come from a shared user).
  ASSERT_TRUE(mysql::AddServerDatabase(*env.settings.store, 21, "shop"));
  ASSERT_TRUE(mysql::AddServerDatabase(*env.settings.store, 26, "other_shop"));
  ASSERT_TRUE(mysql::AllowScheduledDump(*env.settings.store, 21, "chosen"));
  ASSERT_TRUE(mysql::AllowScheduledDump(*env.settings.store, 21, "mysql"));
  struct Case {
    const char* scope;
    const char* database;
    const char* fail;
    bool done;
    const char* text;
    int dumps;
  };
  const std::string long_name(65, 'a');
  const Case cases[] = {
      {"both", "shop", "", true, "Executed: database backed up; server files backed up", 1},
      {"Database ", "  ", "", false, "No database was selected", 0},
      {"both", "shop", "Access denied", false,
       "server files backed up; Database backup failed: Access denied", 1},
      {"database", "a-b", "", false, "Database backup failed: invalid database name", 0},
      {"database", "a b", "", false, "Database backup failed: invalid database name", 0},
      {"database", "a.b", "", false, "Database backup failed: invalid database name", 0},
      {"database", long_name.c_str(), "", false, "Database backup failed: invalid database name",
       0},
      {"everything", "shop", "", true, "Executed: server files backed up", 0},
      {"database", "chosen", "", true, "Executed: database backed up", 1},
      {"database", "mysql", "", false,
       "Database backup failed: MySQL's own databases are not backed up", 0},
      {"both", "MySQL", "", false,
       "server files backed up; Database backup failed: MySQL's own databases are not backed up",
       0},
      {"database", "other_shop", "", false,
       "Database backup failed: the database does not belong to this server", 0},
      {"database", "anything", "", false,
       "Database backup failed: the database does not belong to this server", 0},
  };
  for (const auto& c : cases) {
    dumps = 0;
    failure = c.fail;
    auto [done, text] = Run(false, Scope(c.scope, c.database), env);
    EXPECT_EQ(done, c.done) << c.scope << " " << c.database;
    EXPECT_EQ(text, c.text) << c.scope << " " << c.database;
    EXPECT_EQ(dumps, c.dumps) << c.scope << " " << c.database;
  }
}

TEST_F(BackupTest, CloudUploadRetriesACompletionInConflict) {
  kv::testing::FakeHttpServer storage;
  std::atomic<int> puts{0};
  std::atomic<std::size_t> bytes{0};
  storage.Route("PUT /upload/{id}", [&](net::Request& req) {
    ++puts;
    bytes = req.body.size();
    return kv::testing::FakeResponse{.status = 200};
  });
  api_.SetBackupStorage(storage.URL());
  api_.FailNext("POST /api/v1/backups/uploads/{id}/complete", 3, 409, R"({"error":"busy"})");
  auto [done, text] = Run(true, Scope("files"), Backup());
  EXPECT_TRUE(done) << text;
  EXPECT_EQ(puts, 1);
  EXPECT_GT(bytes.load(), 0u);
  EXPECT_EQ(api_.Account(kRunnerOwner)->completed_uploads.size(), 1u);
  auto begins = api_.Requests();
  bool named = false;
  for (const auto& r : begins) {
    if (r.path == "/api/v1/backups/uploads" &&
        r.body.find("\"file_name\":\"Server-21-") != std::string::npos) {
      named = true;
    }
  }
  EXPECT_TRUE(named);

  api_.FailNext("POST /api/v1/backups/uploads/{id}/complete", 4, 409, R"({"error":"busy"})");
  auto [done2, text2] = Run(true, Scope("files"), Backup());
  EXPECT_FALSE(done2);
  EXPECT_EQ(text2, "File backup failed: could not finalize cloud upload");

  api_.SetBackupStorage("");
  auto [done3, text3] = Run(true, Scope("files"), Backup());
  EXPECT_EQ(text3, "File backup failed: could not start cloud upload");
  // Nothing of the uploads stays in the temporary folder.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("kv-schedule-")) << e.path();
  }
}

#ifndef _WIN32  // the MariaDB test server runs on Linux only (support/CMakeLists.txt)
// A real dump of a real database through the dump program on this machine.
class DumpTest : public kv::testing::MariaDbTest {};

TEST_F(DumpTest, ScheduledBackupDumpsTheDatabase) {
  ASSERT_TRUE(store_.SetPrefs({{"mysql_manager_user", Server().User()}}));
  ASSERT_TRUE(session::SaveMySQLPassword(store_, Server().Password()));
  ASSERT_TRUE(mysql::AddServerDatabase(store_, 31, "shop"));
  ASSERT_TRUE(mysql::AddServerDatabase(store_, 31, "missing_db"));
  auto r = Server().Sql(
      "CREATE DATABASE shop; CREATE TABLE shop.items (id INT PRIMARY KEY, name TEXT); "
      "INSERT INTO shop.items VALUES (1, 'sword');");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::string folder = std::string(std::getenv("APPDATA")) + "/../servers/s31";
  fs::create_directories(folder);
  kv::testing::WriteAll(folder + "/world.dat", "blocks");
  api::Server server;
  server.id = 31;
  server.name = "Shop";
  server.path = folder;
  server.game_slug = "terraria";
  api::Schedule s;
  s.backup_scope = "both";
  s.backup_database = "shop";
  auto [done, text] = RunScheduledBackup(
      Context::Background(), BackupEnv{.settings = {.store = std::make_shared<session::Store>()}},
      false, server, s);
  ASSERT_TRUE(done) << text;
  EXPECT_EQ(text, "Executed: database backed up; server files backed up");

  auto dir = local::BackupDir(31);
  ASSERT_TRUE(dir);
  std::string dump;
  for (const auto& e : fs::directory_iterator(*dir)) {
    if (e.path().extension() == ".sql") dump = e.path().string();
  }
  ASSERT_FALSE(dump.empty());
  EXPECT_TRUE(fs::path(dump).filename().string().starts_with("shop-"));
  std::string sql = kv::testing::ReadAll(dump);
  EXPECT_NE(sql.find("CREATE TABLE `items`"), std::string::npos);
  EXPECT_NE(sql.find("'sword'"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(Names(*local::ScheduledBackupDir(31)).size(), 1u);

  // The dump program's own complaint is the error.
  s.backup_scope = "database";
  s.backup_database = "missing_db";
  auto [failed, why] = RunScheduledBackup(
      Context::Background(), BackupEnv{.settings = {.store = std::make_shared<session::Store>()}},
      false, server, s);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(why.starts_with("Database backup failed: ")) << why;
  EXPECT_NE(why.find("missing_db"), std::string::npos) << why;

  // The account table of the real server is never dumped, nor a database of another server.
  for (const char* db : {"mysql", "information_schema", "performance_schema", "sys"}) {
    s.backup_database = db;
    auto [dumped, text] = RunScheduledBackup(
        Context::Background(), BackupEnv{.settings = {.store = std::make_shared<session::Store>()}},
        false, server, s);
    EXPECT_FALSE(dumped) << db;
    EXPECT_EQ(text, "Database backup failed: MySQL's own databases are not backed up") << db;
  }
  r = Server().Sql("CREATE DATABASE other_shop;");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  s.backup_database = "other_shop";
  auto [other, other_text] = RunScheduledBackup(
      Context::Background(), BackupEnv{.settings = {.store = std::make_shared<session::Store>()}},
      false, server, s);
  EXPECT_FALSE(other);
  EXPECT_EQ(other_text, "Database backup failed: the database does not belong to this server");
  std::size_t dumps = 0;
  for (const auto& e : fs::directory_iterator(*dir)) dumps += e.path().extension() == ".sql";
  EXPECT_EQ(dumps, 1u);
}
#endif

}  // namespace
}  // namespace kv::automation::testing
