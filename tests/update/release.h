// What the update tests publish and install: small shell programs that answer like the real
// one to `version` and `service ...`, and zip archives made by python3's zipfile.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "archive/zip_stream.h"
#endif
#include "platform/file_modes.h"
#include "platform/self_install.h"
#include "platform/spawn.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

namespace kv::update::testing {

// Prints "kestrova <version>" for `version`; for `service ...` appends its arguments to the
// file KV_TEST_SERVICE_LOG names and exits with KV_TEST_SERVICE_EXIT (0 when unset).
inline std::string ProgramScript(const std::string& version) {
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  version) echo \"kestrova " +
         version +
         "\" ;;\n"
         "  service) echo \"$*\" >> \"$KV_TEST_SERVICE_LOG\"; exit ${KV_TEST_SERVICE_EXIT:-0} ;;\n"
         "esac\n";
}

inline void WriteProgram(const std::string& path, const std::string& text) {
  kv::testing::WriteAll(path, text);
  EXPECT_TRUE(kv::platform::SetMode(path, kv::platform::kExecutableMode));
}

// A zip archive of `entries` (name, content), each entry executable; a name ending in "/" is a
// folder.
inline std::string MakeZip(const std::string& scratch,
                           const std::vector<std::pair<std::string, std::string>>& entries) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  // No python3 here: the program's own zip writer, which writes no folder entries.
  (void)scratch;
  std::string zip;
  archive::ZipStream z([&](std::string_view bytes) {
    zip.append(bytes);
    return Ok();
  });
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) continue;
    EXPECT_TRUE(z.Begin(name, {.known = true, .mode = platform::kExecutableMode, .mtime = 0}));
    EXPECT_TRUE(z.Write(content));
    EXPECT_TRUE(z.End());
  }
  EXPECT_TRUE(z.Finish());
  return zip;
#else
  fs::create_directories(scratch);
  std::vector<std::string> args = {
      "-c",
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for i in range(2, len(sys.argv), 2):\n"
      "    info = zipfile.ZipInfo(sys.argv[i])\n"
      "    info.external_attr = 0o100755 << 16\n"
      "    info.compress_type = zipfile.ZIP_DEFLATED\n"
      "    z.writestr(info, open(sys.argv[i + 1], 'rb').read())\n",
      scratch + "/out.zip"};
  int n = 0;
  for (const auto& [name, content] : entries) {
    std::string file = scratch + "/entry" + std::to_string(n++);
    kv::testing::WriteAll(file, content);
    args.push_back(name);
    args.push_back(file);
  }
  kv::testing::RunOptions opts;
  opts.program = platform::LookPath("python3");
  auto r = kv::testing::RunProgram(args, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto zip = kv::testing::ReadAll(scratch + "/out.zip");
  fs::remove_all(scratch);
  return zip;
#endif
}

// "kestrova-<version>-<system>-<processor>.zip" for this machine.
inline std::string ArchiveName(const std::string& version) {
  return "kestrova-" + version + "-" + platform::ReleaseSystemName() + "-" +
         platform::ReleaseArch().value_or("?") + ".zip";
}

}  // namespace kv::update::testing
