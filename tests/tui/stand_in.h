// A stand-in service for the end-to-end runs (the cloud, the tunnel node): a program that prints
// KEY=value lines and then its ready line, running until the test ends or Stop.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/spawn.h"
#include "support/build_paths.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::tui::testing {

class StandIn {
 public:
  StandIn(const std::string& program, std::vector<std::string> args, const std::string& ready) {
    auto child = platform::Spawn({.program = program, .args = std::move(args)},
                                 {.out = true, .err_to_out = true});
    if (!child) {
      ADD_FAILURE() << child.error().What();
      return;
    }
    child_ = std::move(*child);
    out_ = child_->TakeStdout();
    std::string text;
    char buf[1024];
    while (text.find(ready) == std::string::npos) {
      auto n = out_->Read(buf, sizeof buf);
      if (!n || *n == 0) {
        ADD_FAILURE() << program << " did not start: " << text;
        return;
      }
      text.append(buf, *n);
    }
    for (const auto& line : base::Split(text, '\n')) {
      if (auto eq = line.find('='); eq != std::string::npos) {
        vars_[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
  }
  const std::string& Var(const std::string& k) { return vars_[k]; }
  int Pid() const { return child_ ? child_->Pid() : 0; }

  // Ends the program, as when the service cannot be reached.
  void Stop() {
    if (!child_) return;
    child_->KillTree();
    (void)child_->WaitExit();
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::unique_ptr<platform::PipeReader> out_;
  std::map<std::string, std::string> vars_;
};

// The stand-in cloud (account API, downloads, a demo server) under `root`/cloud, its panel on a
// free port and its owner signed in with `password`; `more` adds its own options.
class Devcloud : public StandIn {
 public:
  Devcloud(const std::string& root, const std::string& password, std::vector<std::string> more = {})
      : StandIn(kv::testing::DevcloudPath(), args(root, password, std::move(more)),
                "devcloud: ready") {}

 private:
  static std::vector<std::string> args(const std::string& root, const std::string& password,
                                       std::vector<std::string> more) {
    std::vector<std::string> a = {"--root",           root + "/cloud",
                                  "--panel-port",     std::to_string(kv::testing::FreePort()),
                                  "--owner-password", password};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// What the program gets besides the stand-in cloud's account address and home folder: variables
// copied from the cloud's own lines where it printed them, and variables with values of their own.
struct RunEnv {
  std::vector<std::string> from_cloud;
  std::vector<std::pair<std::string, std::string>> set;
};

// The shell's exports that aim the program at `cloud` and its home folder (no background
// service, no outside IP-echo service).
inline std::string RunExports(StandIn& cloud, const RunEnv& more = {}) {
  const std::string home = cloud.Var("HOME");
  std::string env = "export KESTROVA_API_URL='" + cloud.Var("KESTROVA_API_URL") + "' APPDATA='" +
                    cloud.Var("APPDATA") + "' HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                    "/.config' XDG_CACHE_HOME='" + home +
                    "/.cache' KV_NO_SERVICE=1 KV_TEST_SCHEDULER=/dev/null "
                    "KESTROVA_IP_ECHO_URLS=http://127.0.0.1:9";
  for (const auto& var : more.from_cloud) {
    if (!cloud.Var(var).empty()) env += " " + var + "='" + cloud.Var(var) + "'";
  }
  for (const auto& [var, value] : more.set) env += " " + var + "='" + value + "'";
  return env;
}

// Writes `dir`/run.sh, which runs the program with RunExports, then says how it ended and waits,
// so that the window's last screen can still be read; the tmux command that runs it.
inline std::string RunScript(const std::string& dir, StandIn& cloud, const RunEnv& more = {}) {
  const std::string env = RunExports(cloud, more);
  const std::string script = dir + "/run.sh";
  kv::testing::WriteAll(
      script, env + "\n'" + kv::testing::KestrovaBinaryPath() + "'\necho \"exit=$?\"\nsleep 60\n");
  return "sh " + script;
}

// One JSON exchange with a stand-in account API at `api_url` ("KESTROVA_API_URL"), with `token`
// as the bearer token when given: the reply's body, "" when no reply came.
inline std::string AccountCall(const std::string& api_url, const std::string& token,
                               const std::string& method, const std::string& path,
                               const base::Json& body) {
  net::HttpClient http;
  net::HttpClient::Request req{.method = method, .url = api_url + path};
  req.headers.emplace("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace("Authorization", "Bearer " + token);
  req.body = body.dump();
  auto r = http.Do(Context::Background(), req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().What());
  return r ? r->body : "";
}

// The session token of a sign-in there, "" when it was refused.
inline std::string AccountSignIn(const std::string& api_url, const std::string& email,
                                 const std::string& password) {
  auto reply = base::ParseJson(AccountCall(api_url, "", "POST", "/api/v1/auth/login",
                                           {{"email", email}, {"password", password}}));
  std::string token = reply && reply->is_object() ? reply->value("token", "") : "";
  EXPECT_FALSE(token.empty()) << email;
  return token;
}

}  // namespace kv::tui::testing
