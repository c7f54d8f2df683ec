// Where the update check and the installer find the published versions and release files.
#pragma once

#include <string>

namespace kv::update {

struct Settings {
  // Host of the versions document ("/api/versions").
  std::string versions_url = "https://api.kestrova.com";
  // The maker's download page, which the web panel links to when an update is available.
  std::string download_page_url = "https://kestrova.com/download";
  // Folder of the release archives and their "checksums.txt".
  std::string download_url = "https://downloads.kestrova.com/cli";
  // The code-hosting service's API and site, and the repository whose releases are the
  // fallback source.
  std::string releases_api_url = "https://api.github.com";
  std::string releases_url = "https://github.com";
  std::string release_repo = "kestrova/kestrova-cli";
  // Release files come over https only; tests may also fetch them over http from 127.0.0.1.
  bool allow_loopback_http = false;
};

}  // namespace kv::update
