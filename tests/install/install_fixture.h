// Shared set-up of the installer tests: a private temporary folder, and installer settings aimed
// at a FakeDownloadHost.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "install/install.h"
#include "install/settings.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "support/fake_download_host.h"
#include "support/run_binary.h"
#include "support/temp_config.h"

// Cases written against the Linux layout, with bash stand-ins for the programs they run, '/'
// in the paths they expect or POSIX modes: on Windows they skip until they expect its layout.
#ifdef _WIN32
#define KV_SKIP_ON_WINDOWS() \
  GTEST_SKIP() << "written against the Linux layout (bash stand-ins, '/' paths, POSIX modes)"
#else
#define KV_SKIP_ON_WINDOWS() static_cast<void>(0)
#endif

namespace kv::install::testing {

// `name` (which may hold '/') in `folder` as the program names it: with this system's separator.
using kv::testing::ReadToEnd;

inline std::string InFolder(const std::string& folder, const std::string& name) {
  return platform::UTF8Of(platform::PathFromUTF8(folder) /
                          platform::PathFromUTF8(name).make_preferred());
}

// Installer settings pointing at `host`.
inline Settings HostSettings(kv::testing::FakeDownloadHost& host) {
  Settings s;
  s.mojang_meta_url = host.Mojang().URL();
  s.paper_api_url = host.Paper().URL();
  s.purpur_api_url = host.Purpur().URL();
  s.fabric_meta_url = host.Fabric().URL();
  s.cfx_server_data_url = host.GitHub().URL();
  s.steamcmd_url = host.Steam().URL();
  s.cfx_docs_url = host.CfxDocs().URL();
  s.cfx_artifact_origins = {host.CfxArtifacts().URL()};
  s.bedrock_api_url = host.BedrockAPI().URL();
  s.bedrock_archive_url = host.BedrockFiles().URL();
  // No Forge or NeoForge source here: a host without their routes keeps every read local.
  s.forge_maven_url = s.forge_files_url = s.neoforge_maven_url = host.Kestrova().URL();
  // Nor the Windows runtimes a game needs: where one is missing its download fails here and the
  // install goes on without it.
  s.vc_redist_url = s.directx_url = host.Kestrova().URL();
  return s;
}

// Records every progress report.
struct ProgressLog {
  std::vector<std::pair<double, std::string>> entries;
  Progress Fn() {
    return [this](double f, const std::string& m) { entries.emplace_back(f, m); };
  }
  // The messages, without the per-block download messages.
  std::vector<std::string> Milestones() const {
    std::vector<std::string> out;
    for (const auto& [f, m] : entries) {
      if (!m.starts_with("Downloading... ")) out.push_back(m);
    }
    return out;
  }
  std::vector<std::pair<double, std::string>> Downloads() const {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& e : entries) {
      if (e.second.starts_with("Downloading... ")) out.push_back(e);
    }
    return out;
  }
};

// A fixture with a private temporary folder (and private HOME/APPDATA).
class InstallTest : public kv::testing::ConfigTest {
 protected:
  // The names are UTF-8, which a path made from a narrow string does not read on Windows.
  std::string Dir(const std::string& name) const {
    return platform::UTF8Of(platform::PathFromUTF8(config_.Root()) / platform::PathFromUTF8(name));
  }
  // The process's file-creation mask.
  static int Umask() {
    mode_t m = ::umask(022);
    ::umask(m);
    return static_cast<int>(m);
  }
  static bool Exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(platform::PathFromUTF8(p), ec));
  }
  static std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    const std::filesystem::path root = platform::PathFromUTF8(dir);
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = platform::UTF8Of(std::filesystem::relative(it->path(), root));
#ifdef _WIN32
      std::replace(name.begin(), name.end(), '\\', '/');
#endif
      out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace kv::install::testing
