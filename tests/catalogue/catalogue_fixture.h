// Shared by the catalogue tests: a Catalogue aimed at the fake catalogue hosts, with its waits
// recorded instead of slept and a clock the test moves, and a server folder in a private
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "catalogue/catalogue.h"
#include "support/archive_writer.h"
#include "support/fake_catalogue_hosts.h"
#include "support/manual_clock.h"
#include "support/temp_config.h"

namespace kv::catalogue::testing {

class CatalogueTest : public kv::testing::ConfigTest {
 protected:
  CatalogueTest() { std::filesystem::create_directories(root_); }

  Settings HostSettings() {
    Settings s;
    s.modrinth_api_url = hosts_.Modrinth().URL();
    s.modrinth_site_url = "https://modrinth.test";
    s.umod_url = hosts_.UMod().URL();
    s.cfx_forum_url = hosts_.Forum().URL();
    s.github_url = hosts_.Files().URL();
    s.github_api_url = hosts_.GitHub().URL();
    s.github_archive_url = hosts_.Files().URL();
    s.thunderstore_url = hosts_.Thunderstore().URL();
    s.curseforge_api_url = hosts_.CurseForge().URL();
    s.curseforge_web_url = hosts_.Files().URL();
    s.curseforge_api_key = "test-key";
    s.steam_api_url = hosts_.Steam().URL();
    s.steam_community_url = "https://steamcommunity.test";
    s.steamcmd_url = hosts_.Files().URL();
    s.steam_web_api_key = "test-steam-key";
    s.ficsit_api_url = hosts_.Ficsit().URL();
    s.ficsit_site_url = "https://ficsit.test";
    s.steamcmd_dir = config_.Root() + "/cache/steamcmd";
    s.allow_loopback_http = true;
    s.sleep = [this](const Context& ctx, std::chrono::milliseconds d) -> Status {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      return ctx.Err();
    };
    s.clock = clock_;
    s.system = system_;
    return s;
  }
  Catalogue& Cat() {
    if (!catalogue_) catalogue_ = std::make_unique<Catalogue>(HostSettings());
    return *catalogue_;
  }
  api::Server Server(const std::string& slug, const std::string& type = "",
                     const std::string& version = "") const {
    api::Server s;
    s.game_slug = slug;
    s.path = root_;
    s.server_type = type;
    s.game_version = version;
    return s;
  }
  std::string In(const std::string& rel) const { return root_ + "/" + rel; }
  // The bytes of a zip holding `entries`, made with libarchive's writer.
  std::string ZipBytes(const std::vector<kv::testing::ArchiveEntry>& entries) {
    const std::string path = config_.Root() + "/fixture-" + std::to_string(++zips_) + ".zip";
    kv::testing::WriteArchive(path, kv::testing::ArchiveFormat::kZip, entries);
    std::string bytes = kv::testing::ReadAll(path);
    std::filesystem::remove(path);
    return bytes;
  }
  static bool Exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  }
  // Every path below the server folder, sorted.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root_, ec), end; !ec && it != end;
         it.increment(ec)) {
      out.push_back(std::filesystem::relative(it->path(), root_).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  void Advance(std::chrono::seconds d) { clock_->Advance(d); }

  kv::testing::FakeCatalogueHosts hosts_;
  // The system whose layouts the installs follow; set before the first Cat().
  games::System system_ = games::ThisSystem();
  std::string root_ = config_.Root() + "/server";

 private:
  int zips_ = 0;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  std::shared_ptr<kv::testing::ManualClock> clock_ = kv::testing::NewManualClock();
  std::unique_ptr<Catalogue> catalogue_;
};

}  // namespace kv::catalogue::testing
