// A private MariaDB server for tests that need a real one: its own data folder, socket and free
// port, and an account with a password and every privilege. Runs as the current user (as root
// too) and is killed and removed with the object.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/spawn.h"
#include "session/store.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::testing {

class MariaDbServer {
 public:
  // "" when the server, its installer and the client are all on this machine; else what is
  // missing, as a sentence for a skipped test.
  static std::string MissingPrograms();
  // Starts a server; on failure nullptr and the reason in `error`.
  static std::unique_ptr<MariaDbServer> Start(std::string* error);
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  int Port() const { return port_; }
  const std::string& Socket() const { return socket_; }
  // The account with every privilege (WITH GRANT OPTION), reachable over the socket and TCP.
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // The real client program (mariadb or mysql).
  const std::string& ClientProgram() const { return client_; }

  // Runs SQL through the real client as User(), apart from the code under test: batch output,
  // utf8mb4, every statement read as data.
  RunResult Sql(const std::string& sql) const;

 private:
  MariaDbServer() = default;
  bool launch(std::string* error);

  std::string root_;
  std::string server_, client_;
  std::string socket_;
  int port_ = 0;
  std::string user_ = "kv_admin";
  std::string password_;
  std::unique_ptr<platform::ChildProcess> process_;
};

// Tests against one server per test program, started before the first of them. Each test gets
// a private configuration folder whose MySQL settings name the server's account, and the
// variables that aim the client at the server. Skips when the programs are missing and fails
// when they are there but the server does not start.
class MariaDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static MariaDbServer& Server() { return *server_; }

  // The preferences of the test's configuration folder.
  session::Store store_;

 private:
  static std::unique_ptr<MariaDbServer> server_;
  static std::string missing_;
  static std::string failure_;

  TempConfig config_;
  ScopedEnv env_;
};

}  // namespace kv::testing
