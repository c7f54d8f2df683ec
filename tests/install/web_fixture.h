// Shared set-up of the web server tests: a private bin folder that becomes the whole PATH, with
// stand-in tools (bash scripts) that record their working folder and arguments, and a raw HTTP
// request that sends its target byte for byte (an HTTP client would tidy "/../" away).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "install_fixture.h"
#include "platform/file_modes.h"
#include "platform/sockets.h"

namespace kv::install::testing {

class WebTest : public InstallTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Bin());
    env_.Set("PATH", Bin());
  }
  std::string Bin() const { return Dir("bin"); }
  // The file a stand-in tool records its runs in.
  std::string RunLog(const std::string& tool) const { return Dir(tool + ".runs"); }

  // A stand-in tool in the bin folder: it appends "cwd=<folder>" and one "arg=<argument>" line per
  // argument to RunLog(name), then runs `body` (bash, with the arguments in "$@").
  void FakeTool(const std::string& name, const std::string& body = "exit 0\n") {
    const std::string path = Bin() + "/" + name;
    kv::testing::WriteAll(path,
                          "#!/bin/bash\n{ echo \"cwd=$PWD\"; for a in \"$@\"; do echo "
                          "\"arg=$a\"; done; echo ---; } >> '" +
                              RunLog(name) + "'\n" + body);
    EXPECT_TRUE(kv::platform::SetMode(path, kv::platform::kPrivateExecutableMode));
  }
  // The recorded runs of a stand-in tool, one list of lines per run.
  std::vector<std::vector<std::string>> Runs(const std::string& tool) const {
    std::vector<std::vector<std::string>> runs;
    if (!Exists(RunLog(tool))) return runs;
    std::vector<std::string> run;
    for (const auto& line : base::Split(kv::testing::ReadAll(RunLog(tool)), '\n')) {
      if (line == "---") {
        runs.push_back(run);
        run.clear();
      } else if (!line.empty()) {
        run.push_back(line);
      }
    }
    return runs;
  }

  kv::testing::ScopedEnv env_;
};

struct RawReply {
  int status = 0;
  std::string body;
};

// Sends "GET <target>" exactly as given and reads the reply until the server closes.
inline RawReply RawGet(int port, const std::string& target) {
  RawReply reply;
  auto conn = platform::TcpConn::Dial("127.0.0.1", port, std::chrono::seconds(5));
  if (!conn) {
    ADD_FAILURE() << conn.error().What();
    return reply;
  }
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (auto st = (*conn)->WriteAll("GET " + target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      !st) {
    ADD_FAILURE() << st.error().What();
    return reply;
  }
  std::string raw;
  char c;
  while ((*conn)->ReadFull(&c, 1)) raw.push_back(c);
  auto head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) {
    ADD_FAILURE() << "no HTTP reply: " << raw;
    return reply;
  }
  reply.status = std::stoi(raw.substr(9, 3));
  const std::string head = base::ToLower(raw.substr(0, head_end));
  std::string body = raw.substr(head_end + 4);
  if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
    reply.body = body;
    return reply;
  }
  size_t pos = 0;
  for (;;) {
    size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    size_t n = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    if (n == 0) break;
    reply.body += body.substr(line_end + 2, n);
    pos = line_end + 2 + n + 2;
  }
  return reply;
}

}  // namespace kv::install::testing
