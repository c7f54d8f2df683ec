#include "mysql/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "mysql/sql.h"
#include "platform/cachedir.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/spawn.h"
#include "session/secrets.h"
#include "session/store.h"

namespace kv::mysql {

namespace fs = std::filesystem;

namespace {

// Option-file values are read with \b \t \n \r \\ \s and, inside double quotes, \" as escapes.
std::string optionValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A folder only this user can enter, holding the run's option file; removed with the object.
class OptionFile {
 public:
  OptionFile() = default;
  OptionFile(const OptionFile&) = delete;
  OptionFile& operator=(const OptionFile&) = delete;
  ~OptionFile() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(platform::PathFromUTF8(dir_), ec);
  }

  Status Create(const ClientSettings& settings) {
    std::string body;
    if (!settings.password.empty()) {
      if (settings.password.find('\0') != std::string::npos) {
        return Fail("the MySQL password holds a NUL character, which the client cannot take");
      }
      body += "[client]\npassword=" + optionValue(settings.password) + "\n";
    }
    // MariaDB's client repeats a failing statement in its error text; that text goes back to
    // the user and may hold an account password. Other clients skip this group.
    body += "[client-mariadb]\nloose-skip-print-query-on-error\n";

    const std::string base = platform::TempDir();
    for (int attempt = 0; attempt < 8 && dir_.empty(); ++attempt) {
      std::string candidate =
          (platform::PathFromUTF8(base) / ("kv-mysql-" + base::HexLower(base::RandomBytes(8))))
              .string();
      std::error_code ec;
      // create_directory reports false for an existing folder: never reuse one.
      if (fs::create_directory(platform::PathFromUTF8(candidate), ec)) {
        dir_ = candidate;
      } else if (ec) {
        return Fail("cannot create a folder for the MySQL client's options: " + ec.message());
      }
    }
    if (dir_.empty()) return Fail("cannot create a folder for the MySQL client's options");
    if (auto st = platform::MakePrivate(dir_); !st) {
      return Fail(Wrap(st.error(), "cannot protect the MySQL client's option folder"));
    }
    path_ = (platform::PathFromUTF8(dir_) / "client.cnf").string();
    auto written = platform::AtomicWrite(path_, body, {.mode = platform::kPrivateFileMode});
    if (!written) return Fail(Wrap(written.error(), "cannot write the MySQL client's options"));
    return Ok();
  }

  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// The login and address arguments of the client and the dump program.
std::vector<std::string> connectionArgs(const OptionFile& options, const ClientSettings& settings) {
  // The option file must come first: the client reads it only there.
  std::vector<std::string> args = {"--defaults-extra-file=" + options.Path()};
  for (auto& a : settings.ConnectionArgs()) args.push_back(std::move(a));
  return args;
}

struct RunOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Why a run was stopped before it ended by itself; kEnded once it has.
enum Stop : int { kRunning, kEnded, kTimedOut, kOverCap, kCanceled };

// One client process: the SQL goes in on standard input while standard output and error are
// collected, until the client ends, the time-out passes, the output passes the cap or `ctx`
// is cancelled; in the last three cases the client's process tree is killed.
Result<RunOutput> runClient(const Context& ctx, const session::Store& store,
                            const std::vector<std::string>& form_args, std::string_view sql) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto settings = ClientSettings::Load(store);
  if (!settings) return Fail(Wrap(settings.error(), "cannot read the MySQL settings"));
  OptionFile options;
  if (auto st = options.Create(*settings); !st) return Fail(st.error());

  std::vector<std::string> args = connectionArgs(options, *settings);
  args.insert(args.end(), form_args.begin(), form_args.end());

  auto spawned =
      platform::Spawn({.program = mysqlClientPath(), .args = args, .dir = "", .env = std::nullopt},
                      {.in = true, .out = true, .err = true});
  if (!spawned) return Fail(spawned.error());
  auto& child = **spawned;
  auto in = child.TakeStdin();
  auto out = child.TakeStdout();
  auto err = child.TakeStderr();

  std::atomic<int> state{kRunning};
  std::atomic<std::size_t> total{0};
  auto stop = [&](Stop why) {
    int running = kRunning;
    if (!state.compare_exchange_strong(running, why)) return;
    child.KillTree();
    out->DrainAndStop();
    err->DrainAndStop();
  };
  auto collect = [&](platform::PipeReader& pipe, std::string& into) {
    char buf[64 * 1024];
    for (;;) {
      auto n = pipe.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      if (total.fetch_add(*n) + *n > kOutputCap) {
        stop(kOverCap);
        return;
      }
      into.append(buf, *n);
    }
  };

  RunOutput result;
  auto [run_ctx, end_run] = WithTimeout(ctx, settings->timeout);
  {
    std::jthread watchdog([&, run_ctx = run_ctx] {
      run_ctx.Wait();
      stop(ctx.Done() ? kCanceled : kTimedOut);
    });
    std::jthread writer([&] {
      // A client that has gone or stopped reading makes this fail; its exit says why.
      (void)in->Write(sql, settings->timeout);
      in->Close();
    });
    std::jthread err_reader([&] { collect(*err, result.err); });
    collect(*out, result.out);
    err_reader.join();
    result.exit_code = child.WaitExit();
    int running = kRunning;
    state.compare_exchange_strong(running, kEnded);
    end_run();  // wakes the watchdog, which now finds the run ended
  }
  child.Release();

  switch (state.load()) {
    case kTimedOut:
      return Fail(Error(fmt::format("the MySQL client did not finish within {} s and was stopped",
                                    settings->timeout.count()),
                        &ErrClientTimeout));
    case kOverCap:
      return Fail(Error(fmt::format("the MySQL client's output passed {} MiB and the client was "
                                    "stopped",
                                    kOutputCap >> 20),
                        &ErrClientOutputCap));
    case kCanceled:
      return Fail(Wrap(ctx.Err().error(), "the MySQL client was stopped"));
    default:
      return result;
  }
}

std::string withSessionMode(std::string_view sql, Sql kind) {
  if (kind == Sql::kAsWritten) return std::string(sql);
  return std::string(kSessionSqlMode) + std::string(sql);
}

// The client's own words for a failed run, else what happened to it.
Error runFailure(const RunOutput& run) {
  std::string_view text = base::TrimSpace(run.err);
  if (!text.empty()) return Error(std::string(text));
  if (run.exit_code < 0) return Error("the MySQL client was ended by a signal");
  return Error(fmt::format("the MySQL client exited with status {}", run.exit_code));
}

const std::vector<std::string>& commonArgs() {
  // --binary-mode: the text is data, so client commands such as \! (a shell) are not run and
  // CR LF inside a string literal stays as written. --local-infile=0: LOAD DATA LOCAL would
  // hand the server any file this user can read (the program's own secrets among them).
  static const std::vector<std::string> args = {
      "--batch", "--binary-mode", "--default-character-set=utf8mb4", "--local-infile=0"};
  return args;
}

}  // namespace

Result<ClientSettings> ClientSettings::Load(const session::Store& store) {
  ClientSettings s;
  auto user = store.GetPref(std::string(kUserPref), "root");
  if (!user) return Fail(user.error());
  s.user = *user;
  auto timeout = store.GetPrefInt(std::string(kTimeoutPref), 60);
  if (!timeout) return Fail(timeout.error());
  s.timeout = std::chrono::seconds(*timeout);
  s.password = session::LoadMySQLPassword(store);
  auto socket = store.GetPref(std::string(kSocketPref), "");
  if (!socket) return Fail(socket.error());
  s.socket = std::string(base::TrimSpace(*socket));
  auto host = store.GetPref(std::string(kHostPref), "");
  if (!host) return Fail(host.error());
  s.host = std::string(base::TrimSpace(*host));
  auto port = store.GetPrefInt(std::string(kPortPref), kDefaultPort);
  if (!port) return Fail(port.error());
  s.port = *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : kDefaultPort;
  return s;
}

std::vector<std::string> ClientSettings::ConnectionArgs() const {
  std::vector<std::string> args = {"-u", user};
  if (!socket.empty()) {
    // Only the socket: a port beside it would make MariaDB's client use TCP.
#ifdef _WIN32
    args.push_back("--protocol=PIPE");
#else
    args.push_back("--protocol=SOCKET");
#endif
    args.push_back("--socket=" + socket);
    return args;
  }
  if (!host.empty()) args.push_back("--host=" + host);
  args.push_back(fmt::format("--port={}", port));
  return args;
}

Status ValidateConnection(const ClientSettings& s) {
  auto control = [](std::string_view v) {
    return std::any_of(v.begin(), v.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  if (s.user.empty() || s.user.size() > 80 || control(s.user)) {
    return Fail("The MySQL user must be 1 to 80 characters without control characters.");
  }
#ifdef _WIN32
  const bool socket_named = true;  // a named pipe's name
#else
  const bool socket_named = s.socket.empty() || platform::PathFromUTF8(s.socket).is_absolute();
#endif
  if (s.socket.size() > 1024 || control(s.socket) || !socket_named) {
    return Fail("The socket must be the full path of the MySQL server's socket.");
  }
  bool host_ok = s.host.size() <= 255 && std::all_of(s.host.begin(), s.host.end(), [](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                          c == '_' || c == ':';
                 });
  if (!host_ok || s.host.starts_with('-')) {
    return Fail("The host must be a host name or an IP address.");
  }
  if (s.port < 1 || s.port > 65535) return Fail("The port must be a number from 1 to 65535.");
  return Ok();
}

Result<QueryResult> runMysqlQuery(const Context& ctx, const session::Store& store,
                                  std::string_view sql, Sql kind) {
  std::vector<std::string> args = commonArgs();
  args.push_back("--xml");
  auto run = runClient(ctx, store, args, withSessionMode(sql, kind));
  if (!run) return Fail(run.error());
  if (run->exit_code != 0) return Fail(runFailure(*run));
  return parseMysqlXmlOutput(run->out);
}

Result<std::string> runMysqlExec(const Context& ctx, const session::Store& store,
                                 std::string_view sql, Sql kind) {
  auto run = runClient(ctx, store, commonArgs(), withSessionMode(sql, kind));
  if (!run) return Fail(run.error());
  if (run->exit_code != 0) return Fail(runFailure(*run));
  return std::string(base::TrimSpace(run->out));
}

std::vector<std::string> ListDatabases(const Context& ctx, const session::Store& store) {
  std::vector<std::string> names;
  if (!runMysqlQuery(ctx, store, "SELECT 1")) return names;
  auto listed = runMysqlQuery(ctx, store, "SHOW DATABASES");
  if (!listed || !listed->rows) return names;
  for (const auto& row : *listed->rows) {
    if (row.empty() || !row[0] || isSystemSchema(*row[0])) continue;
    names.push_back(*row[0]);
  }
  return names;
}

std::string mysqlClientPath() {
#ifdef _WIN32
  std::string dir = findWindowsMySQLDir(systemWindowsFolders());
  if (dir.empty()) return "mysql.exe";
  return (platform::PathFromUTF8(dir) / "bin" / "mysql.exe").string();
#else
  // MariaDB's own name first: newer MariaDB releases warn on stderr when run as mysql.
  for (const char* name : {"mariadb", "mysql"}) {
    if (std::string found = platform::LookPath(name); !found.empty()) return found;
  }
  return "mysql";
#endif
}

WindowsFolders systemWindowsFolders() {
  return {
      .getenv = [](const std::string& name) -> std::optional<std::string> {
        std::string v = platform::FolderVariable(name);
        if (v.empty()) return std::nullopt;
        return v;
      },
      .list = [](const std::string& dir) -> std::optional<std::vector<WindowsFolders::Entry>> {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::nullopt;
        std::vector<WindowsFolders::Entry> entries;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (ec) return std::nullopt;
          std::error_code type_ec;
          entries.push_back({it->path().filename().string(), it->is_directory(type_ec)});
        }
        if (ec) return std::nullopt;
        return entries;
      },
      .exists =
          [](const std::string& path) {
            std::error_code ec;
            return fs::exists(platform::PathFromUTF8(path), ec);
          },
  };
}

std::string findWindowsMySQLDir(const WindowsFolders& folders) {
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    auto root = folders.getenv(var);
    if (!root || root->empty()) continue;
    std::string base = (platform::PathFromUTF8(*root) / "MySQL").string();
    auto entries = folders.list(base);
    if (!entries) continue;
    std::ranges::sort(*entries, {}, &WindowsFolders::Entry::name);
    for (const auto& e : *entries) {
      if (!e.is_dir || !e.name.starts_with("MySQL Server")) continue;
      std::string dir = (platform::PathFromUTF8(base) / e.name).string();
      if (folders.exists((platform::PathFromUTF8(dir) / "bin" / "mysql.exe").string())) return dir;
    }
  }
  return "";
}

std::string mysqlDumpPath() {
#ifdef _WIN32
  std::string dir = findWindowsMySQLDir(systemWindowsFolders());
  if (dir.empty()) return "mysqldump.exe";
  return (platform::PathFromUTF8(dir) / "bin" / "mysqldump.exe").string();
#else
  for (const char* name : {"mariadb-dump", "mysqldump"}) {
    if (std::string found = platform::LookPath(name); !found.empty()) return found;
  }
  return "mysqldump";
#endif
}

Status DumpDatabase(const Context& ctx, const session::Store& store, std::string_view database,
                    const std::string& out_path) {
  if (!isValidIdent(database)) return Fail("invalid database name");
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto settings = ClientSettings::Load(store);
  if (!settings) return Fail(Wrap(settings.error(), "cannot read the MySQL settings"));
  OptionFile options;
  if (auto st = options.Create(*settings); !st) return Fail(st.error());
  std::vector<std::string> args = connectionArgs(options, *settings);
  for (const char* a : {"--single-transaction", "--routines", "--triggers", "--databases"}) {
    args.emplace_back(a);
  }
  args.emplace_back(database);

  // The dump holds the database's rows: readable by this user alone.
  if (auto st = platform::WriteFileMode(out_path, "", platform::kPrivateFileMode); !st)
    return Fail(st.error());
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  if (!file) return Fail("cannot open " + out_path);

  auto spawned =
      platform::Spawn({.program = mysqlDumpPath(), .args = args, .dir = "", .env = std::nullopt},
                      {.out = true, .err = true});
  if (!spawned) return Fail(spawned.error());
  auto& child = **spawned;
  auto out = child.TakeStdout();
  auto err = child.TakeStderr();
  std::atomic<bool> canceled{false};
  std::string err_text;
  bool write_failed = false;
  auto [run_ctx, end_run] = WithCancel(ctx);
  {
    std::jthread watchdog([&, run_ctx = run_ctx] {
      run_ctx.Wait();
      if (!ctx.Done()) return;
      canceled.store(true);
      child.KillTree();
      out->DrainAndStop();
      err->DrainAndStop();
    });
    std::jthread err_reader([&] {
      char buf[4096];
      for (;;) {
        auto n = err->Read(buf, sizeof buf);
        if (!n || *n == 0) return;
        // Only the start of a long complaint is kept.
        if (err_text.size() < 64 * 1024) err_text.append(buf, *n);
      }
    });
    char buf[64 * 1024];
    for (;;) {
      auto n = out->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!write_failed && !file.write(buf, static_cast<std::streamsize>(*n))) write_failed = true;
    }
    err_reader.join();
    int code = child.WaitExit();
    end_run();
    child.Release();
    if (canceled.load()) return Fail(Wrap(ctx.Err().error(), "the MySQL dump was stopped"));
    if (code != 0) {
      std::string_view text = base::TrimSpace(err_text);
      if (!text.empty()) return Fail(std::string(text));
      if (code < 0) return Fail("the MySQL dump program was ended by a signal");
      return Fail(fmt::format("the MySQL dump program exited with status {}", code));
    }
  }
  file.close();
  if (write_failed || file.fail()) return Fail("cannot write " + out_path);
  return Ok();
}

}  // namespace kv::mysql
