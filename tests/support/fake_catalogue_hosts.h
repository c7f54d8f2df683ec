// Fakes of the plugin catalogue's outside services: the Modrinth API, the uMod catalogue, the
// Cfx.re forum, the GitHub API, Thunderstore, the CurseForge API, the Steam Web API, the ficsit
// GraphQL API and a file host that serves the downloads (Modrinth's files, uMod's plugins,
// GitHub's web pages and archives, SteamCMD's zip). Each service is its own FakeHttpServer, so a
// mixed-up base address shows; tests script any route through the accessors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_http_server.h"

namespace kv::testing {

class FakeCatalogueHosts {
 public:
  FakeCatalogueHosts() = default;
  FakeCatalogueHosts(const FakeCatalogueHosts&) = delete;
  FakeCatalogueHosts& operator=(const FakeCatalogueHosts&) = delete;

  FakeHttpServer& Modrinth() { return modrinth_; }
  FakeHttpServer& UMod() { return umod_; }
  FakeHttpServer& Forum() { return forum_; }
  FakeHttpServer& Files() { return files_; }
  FakeHttpServer& GitHub() { return github_; }
  FakeHttpServer& Thunderstore() { return thunderstore_; }
  FakeHttpServer& CurseForge() { return curseforge_; }
  FakeHttpServer& Steam() { return steam_; }
  FakeHttpServer& Ficsit() { return ficsit_; }

  // Serves `bytes` at `path` on Files(); the file's address.
  std::string ServeFile(const std::string& path, std::string bytes);
  // Serves a forum topic whose first post is `cooked` at "/t/<id>.json".
  void ServeForumPost(const std::string& id, const std::string& cooked);

  struct ModrinthVersion {
    std::string number;
    std::vector<std::string> loaders;
    std::vector<std::string> game_versions;
    std::string file_name;
    std::string bytes;  // served by Files() at /modrinth/<project>/<number>/<file_name>
    bool primary = true;
    // The published SHA-512 and SHA-1; "": the true digests of `bytes`; "-": none published.
    std::string sha512;
    std::string sha1;
  };
  // Serves the project's version list (/v2/project/<id>/version), newest first: as the service
  // does, only the versions whose loaders and game versions hold one of the texts of the
  // request's "loaders" and "game_versions" lists (a list that is absent matches every version).
  // Publishing again replaces the list (a new release).
  void PublishModrinthProject(const std::string& id, std::vector<ModrinthVersion> versions);

  // A topic as the forum's listings and searches carry it.
  static base::Json ForumTopic(std::int64_t id, const std::string& slug, const std::string& title,
                               std::int64_t views = 10, bool pinned = false,
                               const std::vector<std::string>& tags = {}, std::int64_t poster = 0);
  // Serves a category listing ("/c/<slug>/<id>/l/<sort>.json", any sort): page N of the request
  // is `pages[N]` with "more_topics_url" set on every page but the last; pages beyond are
  // empty. `users` goes with every page.
  void ServeForumListing(const std::string& slug, std::int64_t id,
                         std::vector<std::vector<base::Json>> pages,
                         const base::Json& users = base::Json::array());

 private:
  FakeHttpServer modrinth_, umod_, forum_, files_, github_, thunderstore_, curseforge_, steam_,
      ficsit_;
};

}  // namespace kv::testing
