// Stand-ins for Node.js and npm: a folder whose bin/ is the whole search path. Each stand-in
// records its arguments (./.fake-args, one per line) and environment (./.fake-env) in the
// folder it runs in, prints ./.fake-output, sleeps ./.fake-sleep seconds, and exits with
// ./.fake-exit (0 when missing), making node_modules/discord.js on success. With `npm_cli`
// the layout is an installed Node.js with lib/node_modules/npm/bin/npm-cli.js beside it;
// without, bin/ holds an npm command instead (when `npm`). On Windows the stand-ins are copies
// of fake_node.exe (support/windows/fake_node.cpp), built beside the test program.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file_modes.h"
#include "platform/paths.h"
#include "support/temp_config.h"
#ifdef _WIN32
#include "support/windows/stand_ins.h"
#endif

namespace kv::bot::testing {

class FakeToolchain {
 public:
  struct Layout {
    bool node = true;
    bool npm_cli = true;
    bool npm = false;
  };

  FakeToolchain(const std::string& root, Layout layout) : dir_(root + "/toolchain") {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/bin");
    if (layout.node) writeTool(dir_ + "/bin/node");
    if (layout.npm) writeTool(dir_ + "/bin/npm");
    if (layout.npm_cli) {
      fs::create_directories(dir_ + "/lib/node_modules/npm/bin");
      kv::testing::WriteAll(NpmCli(), "// npm\n");
    }
    path_.Set("PATH", dir_ + "/bin");
  }

  std::string Dir() const { return dir_; }
  std::string Node() const { return dir_ + "/bin/node"; }
  // As the program finds it: an absolute path in the system's own spelling.
  std::string NpmCli() const {
    return platform::UTF8Of(
        platform::PathFromUTF8(dir_ + "/lib/node_modules/npm/bin/npm-cli.js").lexically_normal());
  }

 private:
  static void writeTool(const std::string& path) {
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::copy_file(platform::PathFromUTF8(kv::testing::WindowsStandIn("fake_node.exe")),
                               platform::PathFromUTF8(path + ".exe"), ec);
    EXPECT_FALSE(ec) << ec.message();
#else
    kv::testing::WriteAll(path,
                          "#!/bin/bash\n"
                          "printf '%s\\n' \"$@\" > .fake-args\n"
                          "/usr/bin/env > .fake-env\n"
                          "[ -f .fake-output ] && /bin/cat .fake-output\n"
                          "[ -f .fake-sleep ] && /bin/sleep \"$(< .fake-sleep)\"\n"
                          "code=0\n"
                          "[ -f .fake-exit ] && code=$(< .fake-exit)\n"
                          "[ \"$code\" = 0 ] && /bin/mkdir -p node_modules/discord.js\n"
                          "exit $code\n");
    EXPECT_TRUE(kv::platform::SetMode(path, kv::platform::kExecutableMode));
#endif
  }

  std::string dir_;
  kv::testing::ScopedEnv path_;
};

}  // namespace kv::bot::testing
