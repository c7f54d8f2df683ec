#include "support/mariadb_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "session/store.h"

namespace kv::testing {

namespace fs = std::filesystem;

namespace {

// Server programs live in sbin, which a normal user's PATH often lacks.
std::string findProgram(std::initializer_list<const char*> names) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p(path);
    size_t start = 0;
    for (;;) {
      size_t colon = p.find(':', start);
      dirs.push_back(p.substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
    dirs.emplace_back(d);
  }
  for (const char* name : names) {
    for (const auto& dir : dirs) {
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) {
        return candidate;
      }
    }
  }
  return "";
}

std::string serverProgram() { return findProgram({"mariadbd", "mysqld"}); }
std::string installProgram() { return findProgram({"mariadb-install-db", "mysql_install_db"}); }
std::string clientProgram() { return findProgram({"mariadb", "mysql"}); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

bool runningAsRoot() { return ::geteuid() == 0; }

// Small logs and buffers: a test server holds a few rows.
const std::vector<std::string>& smallServerOptions() {
  static const std::vector<std::string> opts = {"--innodb-log-file-size=4M",
                                                "--innodb-buffer-pool-size=16M"};
  return opts;
}

}  // namespace

std::string MariaDbServer::MissingPrograms() {
  std::vector<std::string> missing;
  if (serverProgram().empty()) missing.push_back("mariadbd");
  if (installProgram().empty()) missing.push_back("mariadb-install-db");
  if (clientProgram().empty()) missing.push_back("the mariadb client");
  if (missing.empty()) return "";
  std::string text = "MariaDB is not installed here (missing:";
  for (const auto& m : missing) text += " " + m;
  return text + "); ./dev test installs mariadb-server and mariadb-client";
}

std::unique_ptr<MariaDbServer> MariaDbServer::Start(std::string* error) {
  std::unique_ptr<MariaDbServer> s(new MariaDbServer());
  if (std::string missing = MissingPrograms(); !missing.empty()) {
    *error = missing;
    return nullptr;
  }
  s->server_ = serverProgram();
  s->client_ = clientProgram();
  std::string tmpl = (fs::temp_directory_path() / "kv-mariadb-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *error = "cannot make a folder for the test server";
    return nullptr;
  }
  s->root_ = tmpl;
  s->socket_ = s->root_ + "/mysqld.sock";
  // Quotes, a backslash, a hash and a space: the password must survive every layer.
  s->password_ = "kv'pw\"\\# x";

  // A temporary folder of its own: servers starting side by side must not share one.
  fs::create_directory(s->root_ + "/tmp");
  std::vector<std::string> install = {"--no-defaults",
                                      "--datadir=" + s->root_ + "/data",
                                      "--tmpdir=" + s->root_ + "/tmp",
                                      "--auth-root-authentication-method=normal",
                                      "--skip-test-db",
                                      "--skip-name-resolve"};
  if (runningAsRoot()) install.push_back("--user=root");
  install.insert(install.end(), smallServerOptions().begin(), smallServerOptions().end());
  auto installed =
      RunProgram(install, {.timeout = std::chrono::seconds(120), .program = installProgram()});
  if (installed.exit_code != 0) {
    *error = "mariadb-install-db failed: " + installed.out + installed.err;
    return nullptr;
  }

  // The server runs these as itself at every start: the test account, reachable both ways.
  std::string pw = s->password_;
  std::string quoted;
  for (char c : pw) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  std::string init;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    init += "CREATE USER IF NOT EXISTS '" + s->user_ + "'@'" + host + "' IDENTIFIED BY '" + quoted +
            "';\n";
    init += "GRANT ALL PRIVILEGES ON *.* TO '" + s->user_ + "'@'" + host + "' WITH GRANT OPTION;\n";
  }
  writeText(s->root_ + "/init.sql", init);
  std::string option_pw;
  for (char c : pw) {
    if (c == '\\' || c == '"') option_pw += '\\';
    option_pw += c;
  }
  writeText(s->root_ + "/admin.cnf", "[client]\nuser=" + s->user_ + "\npassword=\"" + option_pw +
                                         "\"\nsocket=" + s->socket_ + "\n");

  for (int attempt = 0; attempt < 5; ++attempt) {
    if (s->launch(error)) return s;
  }
  return nullptr;
}

bool MariaDbServer::launch(std::string* error) {
  port_ = FreePort();
  std::string log = root_ + "/server.log";
  std::error_code ec;
  fs::remove(log, ec);
  std::vector<std::string> args = {"--no-defaults",
                                   "--datadir=" + root_ + "/data",
                                   "--tmpdir=" + root_ + "/tmp",
                                   "--socket=" + socket_,
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--skip-name-resolve",
                                   "--pid-file=" + root_ + "/mysqld.pid",
                                   "--log-error=" + log,
                                   "--init-file=" + root_ + "/init.sql",
                                   "--skip-log-bin",
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_general_ci"};
  if (runningAsRoot()) args.push_back("--user=root");
  args.insert(args.end(), smallServerOptions().begin(), smallServerOptions().end());
  auto child =
      platform::Spawn({.program = server_, .args = args, .dir = root_, .env = std::nullopt}, {});
  if (!child) {
    *error = "cannot start mariadbd: " + child.error().What();
    return false;
  }
  process_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readText(log);
    if (text.find("ready for connections") != std::string::npos) return true;
    if (!platform::PIDAlive(process_->Pid())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "mariadbd did not start:\n" + readText(log);
  process_.reset();  // kills whatever is left
  return false;
}

MariaDbServer::~MariaDbServer() {
  if (process_) {
    process_->KillTree();
    process_->WaitExit();
    process_->Release();
  }
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

RunResult MariaDbServer::Sql(const std::string& sql) const {
  return RunProgram({"--defaults-file=" + root_ + "/admin.cnf", "--batch", "--binary-mode",
                     "--default-character-set=utf8mb4"},
                    {.stdin_text = sql, .timeout = std::chrono::seconds(60), .program = client_});
}

std::unique_ptr<MariaDbServer> MariaDbTest::server_;
std::string MariaDbTest::missing_;
std::string MariaDbTest::failure_;

void MariaDbTest::SetUpTestSuite() {
  missing_ = MariaDbServer::MissingPrograms();
  if (!missing_.empty() || server_) return;
  server_ = MariaDbServer::Start(&failure_);
}

void MariaDbTest::TearDownTestSuite() {
  server_.reset();
  failure_.clear();
}

void MariaDbTest::SetUp() {
  if (!missing_.empty()) GTEST_SKIP() << missing_;
  ASSERT_TRUE(server_) << failure_;
  ASSERT_TRUE(store_.SetPrefs({{"mysql_manager_socket", server_->Socket()}}));
}

}  // namespace kv::testing
