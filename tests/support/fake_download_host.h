// Fakes of the outside download services the installers use: the Mojang version manifest, the
// PaperMC, Purpur and Fabric APIs and GitHub archive downloads. Each service is its own
// FakeHttpServer (so a mixed-up base address shows), answering with a small, consistent
// catalogue by default; tests replace any route through the server accessors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.h"

namespace kv::testing {

class FakeDownloadHost {
 public:
  // Default catalogue:
  //   Mojang: latest release 1.21.4; versions 25w02a (snapshot), 1.21.4, 1.21.3, 1.20.1.
  //   Paper: groups {1.20: [1.20.1, 1.20.6], 1.21: [1.21.3, 1.21.4]}; builds of every version:
  //          233 ALPHA, 232 STABLE, 231 STABLE, jar "paper-<version>-<build>.jar".
  //   Purpur: versions 1.20.1, 1.21.3, 1.21.4 (oldest first); latest build 2400.
  //   Fabric: games 25w02a (unstable), 1.21.4, 1.21.3; loaders 0.16.11-beta (unstable),
  //           0.16.10; installers 1.0.2 (unstable), 1.0.1.
  FakeDownloadHost();
  FakeDownloadHost(const FakeDownloadHost&) = delete;
  FakeDownloadHost& operator=(const FakeDownloadHost&) = delete;

  FakeHttpServer& Mojang() { return mojang_; }
  FakeHttpServer& Paper() { return paper_; }
  FakeHttpServer& Purpur() { return purpur_; }
  FakeHttpServer& Fabric() { return fabric_; }
  FakeHttpServer& GitHub() { return github_; }
  FakeHttpServer& Steam() { return steam_; }                 // SteamCMD's packages
  FakeHttpServer& CfxDocs() { return cfx_docs_; }            // the server artifact page
  FakeHttpServer& CfxArtifacts() { return cfx_files_; }      // the artifacts themselves
  FakeHttpServer& BedrockAPI() { return bedrock_api_; }      // download links
  FakeHttpServer& BedrockFiles() { return bedrock_files_; }  // release archives
  // The program's own hosts: the versions document ("/api/versions") and the release folder
  // ("/cli").
  FakeHttpServer& Kestrova() { return kestrova_; }

  // Serves `zip` as the master-branch archive of citizenfx/cfx-server-data.
  void SetCfxServerData(std::string zip);
  // Serves `package` as SteamCMD's package for this system (the Windows zip, the Linux
  // tarball), at the path Valve's host serves it from (SteamCmdPath).
  void SetSteamCmd(std::string package);
  static std::string_view SteamCmdPath();
  // Publishes build `build` as the recommended Legacy and the Enhanced Windows artifact: the
  // artifact page lists them (Linux entries too) and the artifact host serves the archives.
  void SetCfxArtifacts(std::string_view build, std::string legacy_7z, std::string enhanced_zip);
  // Serves the artifact page with `next_data` as its "__NEXT_DATA__" JSON.
  void SetCfxPage(std::string_view next_data);
  // Makes `version` the current stable Bedrock release and serves its archive, as for this
  // system only: the links name this system's package (and a preview), the host serves it
  // from this system's folder. AddBedrockArchive serves one more release without listing it.
  void SetBedrockRelease(std::string_view version, std::string zip);
  void AddBedrockArchive(std::string_view version, std::string zip);
  // Bedrock archives served from now on come in 20 pieces spread over `total`, their length
  // announced first, so that a download's progress shows (0: at once).
  void PaceBedrockArchives(std::chrono::milliseconds total) { bedrock_pace_ = total; }
  // Bedrock releases set from now on are the Windows package, whatever system this is: for a
  // Windows program (run under Wine) that downloads from this host.
  void ServeWindowsBedrock() { windows_bedrock_ = true; }
  // This system's archive folder ("bin-linux") and the program its package holds
  // ("bedrock_server"), as the game's maker names them.
  static std::string_view BedrockFolder();
  static std::string_view BedrockProgram();

  // Publishes `archive`, named `name`, as program version `version`: the versions document
  // names it ("cli" entry) and the release folder serves it and a checksums.txt with its line.
  void PublishCli(const std::string& version, const std::string& name, std::string archive,
                  bool required = false);
  // Publishes it as GitHub release "v<version>" of kestrova/kestrova-cli instead: the latest
  // release ("/repos/kestrova/kestrova-cli/releases/latest") names the tag and the release's
  // download folder serves the archive and checksums.txt.
  void PublishCliOnGitHub(const std::string& version, const std::string& name, std::string archive);
  // A checksums.txt line: SHA-256 in lower-case hexadecimal, two blanks, the name.
  static std::string ChecksumLine(std::string_view bytes, std::string_view name);

  // The bytes every fake jar is made of: `label` repeated up to `size` bytes (1.5 MiB unless
  // the route says otherwise), so downloads span several blocks and report MiB progress.
  static std::string JarBytes(std::string_view label, size_t size = kJarSize);
  static constexpr size_t kJarSize = 3 * 512 * 1024;

 private:
  FakeHttpServer mojang_, paper_, purpur_, fabric_, github_, kestrova_;
  FakeHttpServer steam_, cfx_docs_, cfx_files_, bedrock_api_, bedrock_files_;
  std::chrono::milliseconds bedrock_pace_{0};
  bool windows_bedrock_ = BedrockFolder() == "bin-win";
};

}  // namespace kv::testing
