#include "support/fake_download_host.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"

namespace kv::testing {

namespace {

using base::Json;

FakeResponse jar(std::string_view label) {
  FakeResponse r{200, FakeDownloadHost::JarBytes(label), {}};
  r.headers.emplace("Content-Type", "application/java-archive");
  return r;
}

}  // namespace

std::string FakeDownloadHost::JarBytes(std::string_view label, size_t size) {
  std::string out;
  out.reserve(size);
  std::string unit = std::string(label) + "\n";
  while (out.size() < size) out.append(unit, 0, std::min(unit.size(), size - out.size()));
  return out;
}

FakeDownloadHost::FakeDownloadHost() {
  // Mojang: the manifest names each version's record by its full address.
  const std::string mojang = mojang_.URL();
  Json versions = Json::array();
  for (auto [id, type] : {std::pair{"25w02a", "snapshot"}, std::pair{"1.21.4", "release"},
                          std::pair{"1.21.3", "release"}, std::pair{"1.20.1", "release"}}) {
    versions.push_back({{"id", id},
                        {"type", type},
                        {"url", mojang + "/v1/packages/" + id + ".json"},
                        {"time", "2024-12-03T10:12:57+00:00"}});
  }
  mojang_.Route("GET /mc/game/version_manifest_v2.json",
                FakeResponse::Json({{"latest", {{"release", "1.21.4"}, {"snapshot", "25w02a"}}},
                                    {"versions", versions}}));
  mojang_.Route("GET /v1/packages/{file}", [mojang](net::Request& req) {
    std::string id = req.Param("file");
    if (id.ends_with(".json")) id.resize(id.size() - 5);
    return FakeResponse::Json(
        {{"id", id},
         {"downloads",
          {{"server", {{"url", mojang + "/jars/" + id + "/server.jar"}, {"size", kJarSize}}}}}});
  });
  mojang_.Route("GET /jars/{id}/server.jar",
                [](net::Request& req) { return jar("vanilla-" + req.Param("id")); });

  // PaperMC (v3): grouped versions and a few builds per version.
  const std::string paper = paper_.URL();
  paper_.Route(
      "GET /v3/projects/paper",
      FakeResponse::Json(
          {{"project", {{"id", "paper"}, {"name", "Paper"}}},
           {"versions", {{"1.20", {"1.20.1", "1.20.6"}}, {"1.21", {"1.21.3", "1.21.4"}}}}}));
  paper_.Route("GET /v3/projects/paper/versions/{version}/builds", [paper](net::Request& req) {
    std::string v = req.Param("version");
    Json builds = Json::array();
    for (auto [id, channel] :
         {std::pair{233, "ALPHA"}, std::pair{232, "STABLE"}, std::pair{231, "STABLE"}}) {
      std::string name = "paper-" + v + "-" + std::to_string(id) + ".jar";
      builds.push_back(
          {{"id", id},
           {"channel", channel},
           {"downloads",
            {{"server:default",
              {{"name", name}, {"url", paper + "/v1/objects/" + name}, {"size", kJarSize}}}}}});
    }
    return FakeResponse::Json(builds);
  });
  paper_.Route("GET /v1/objects/{name}", [](net::Request& req) {
    std::string name = req.Param("name");
    return jar(name.substr(0, name.size() - 4));
  });

  // Purpur (v2): versions oldest first.
  purpur_.Route(
      "GET /v2/purpur",
      FakeResponse::Json({{"project", "purpur"}, {"versions", {"1.20.1", "1.21.3", "1.21.4"}}}));
  purpur_.Route("GET /v2/purpur/{version}", [](net::Request& req) {
    return FakeResponse::Json({{"project", "purpur"},
                               {"version", req.Param("version")},
                               {"builds", {{"latest", "2400"}, {"all", {"2399", "2400"}}}}});
  });
  purpur_.Route("GET /v2/purpur/{version}/{build}/download", [](net::Request& req) {
    return jar("purpur-" + req.Param("version") + "-" + req.Param("build"));
  });

  // Fabric meta (v2).
  fabric_.Route("GET /v2/versions/game",
                FakeResponse::Json(Json::array({{{"version", "25w02a"}, {"stable", false}},
                                                {{"version", "1.21.4"}, {"stable", true}},
                                                {{"version", "1.21.3"}, {"stable", true}}})));
  fabric_.Route("GET /v2/versions/loader",
                FakeResponse::Json(Json::array({{{"separator", "."},
                                                 {"build", 11},
                                                 {"maven", "x"},
                                                 {"version", "0.16.11-beta"},
                                                 {"stable", false}},
                                                {{"separator", "."},
                                                 {"build", 10},
                                                 {"maven", "y"},
                                                 {"version", "0.16.10"},
                                                 {"stable", true}}})));
  fabric_.Route("GET /v2/versions/installer",
                FakeResponse::Json(Json::array({{{"version", "1.0.2"}, {"stable", false}},
                                                {{"version", "1.0.1"}, {"stable", true}}})));
  fabric_.Route("GET /v2/versions/loader/{game}/{loader}/{installer}/server/jar",
                [](net::Request& req) {
                  return jar("fabric-" + req.Param("game") + "-" + req.Param("loader") + "-" +
                             req.Param("installer"));
                });
}

void FakeDownloadHost::SetCfxServerData(std::string zip) {
  FakeResponse r{200, std::move(zip), {}};
  r.headers.emplace("Content-Type", "application/zip");
  github_.Route("GET /citizenfx/cfx-server-data/archive/refs/heads/master.zip", r);
}

std::string_view FakeDownloadHost::SteamCmdPath() {
#ifdef _WIN32
  return "/client/installer/steamcmd.zip";
#else
  return "/client/installer/steamcmd_linux.tar.gz";
#endif
}

void FakeDownloadHost::SetSteamCmd(std::string package) {
  FakeResponse r{200, std::move(package), {}};
  r.headers.emplace("Content-Type", "application/octet-stream");
  steam_.Route("GET " + std::string(SteamCmdPath()), r);
}

void FakeDownloadHost::SetCfxPage(std::string_view next_data) {
  FakeResponse page{200,
                    "<!DOCTYPE html><html><head><title>Server artifacts</title></head><body>"
                    "<div id=\"__next\"></div>\n<script id=\"__NEXT_DATA__\" "
                    "type=\"application/json\">\n" +
                        std::string(next_data) + "\n</script></body></html>",
                    {}};
  page.headers.emplace("Content-Type", "text/html; charset=utf-8");
  cfx_docs_.Route("GET /docs/server-download/", page);
}

void FakeDownloadHost::SetCfxArtifacts(std::string_view build, std::string legacy_7z,
                                       std::string enhanced_zip) {
  const std::string b(build);
  const std::string base = cfx_files_.URL() + "/artifacts/" + b + "-0123abcd/";
  auto entry = [&](const std::string& file) {
    return Json{{"displayName", file}, {"subtitle", "build " + b}, {"downloadURL", base + file}};
  };
  Json legacy = {{"windows", Json::array({entry("server.7z")})},
                 {"linux", Json::array({entry("fx.tar.xz")})}};
  Json older = {{"windows", Json::array({Json{{"displayName", "server.7z"},
                                              {"subtitle", "build 1"},
                                              {"downloadURL", base + "old/server.7z"}}})}};
  Json data = {{"props",
                {{"pageProps",
                  {{"enhanced",
                    {{"windows", Json::array({entry("cfx-server_win_x64.zip")})},
                     {"linux", Json::array({entry("cfx-server_linux_x64.tar.xz")})}}},
                   {"legacy", {{"recommended", legacy}, {"latest", older}}}}}}},
               {"page", "/docs/server-download"}};
  SetCfxPage(data.dump());
  cfx_files_.Route("GET /artifacts/" + b + "-0123abcd/server.7z",
                   FakeResponse{200, std::move(legacy_7z), {}});
  cfx_files_.Route("GET /artifacts/" + b + "-0123abcd/cfx-server_win_x64.zip",
                   FakeResponse{200, std::move(enhanced_zip), {}});
}

std::string_view FakeDownloadHost::BedrockFolder() {
#ifdef _WIN32
  return "bin-win";
#else
  return "bin-linux";
#endif
}

std::string_view FakeDownloadHost::BedrockProgram() {
#ifdef _WIN32
  return "bedrock_server.exe";
#else
  return "bedrock_server";
#endif
}

void FakeDownloadHost::AddBedrockArchive(std::string_view version, std::string zip) {
  const std::string route = "GET /bedrockdedicatedserver/" +
                            std::string(windows_bedrock_ ? "bin-win" : "bin-linux") +
                            "/bedrock-server-" + std::string(version) + ".zip";
  if (bedrock_pace_.count() > 0) {
    bedrock_files_.Route(route, net::Handler([zip = std::move(zip), pace = bedrock_pace_](
                                                 net::Request&, net::ResponseWriter& w) {
                           constexpr int kPieces = 20;
                           w.SetHeader("Content-Type", "application/zip");
                           w.SetHeader("Content-Length", std::to_string(zip.size()));
                           w.WriteHeader(200);
                           const size_t piece = zip.size() / kPieces + 1;
                           for (size_t at = 0; at < zip.size(); at += piece) {
                             if (!w.Write(std::string_view(zip).substr(at, piece)) || !w.Flush())
                               return;
                             if (w.Ctx().WaitFor(pace / int{kPieces})) return;
                           }
                         }));
    return;
  }
  FakeResponse r{200, std::move(zip), {}};
  r.headers.emplace("Content-Type", "application/zip");
  bedrock_files_.Route(route, r);
}

void FakeDownloadHost::SetBedrockRelease(std::string_view version, std::string zip) {
  const std::string v(version);
  const std::string base = bedrock_files_.URL() + "/bedrockdedicatedserver/";
  const std::string system = windows_bedrock_ ? "Windows" : "Linux";
  const std::string type = "serverBedrock" + system, preview = "serverBedrockPreview" + system;
  const std::string folder = windows_bedrock_ ? "bin-win" : "bin-linux";
  Json links = Json::array(
      {{{"downloadType", preview},
        {"downloadUrl", base + folder + "-preview/bedrock-server-9.9.9.9.zip"}},
       {{"downloadType", type}, {"downloadUrl", base + folder + "/bedrock-server-" + v + ".zip"}}});
  bedrock_api_.Route("GET /api/v1.0/download/links",
                     FakeResponse::Json({{"result", {{"links", links}}}}));
  AddBedrockArchive(version, std::move(zip));
}

std::string FakeDownloadHost::ChecksumLine(std::string_view bytes, std::string_view name) {
  return base::HexLower(base::Sha256(bytes)) + "  " + std::string(name) + "\n";
}

void FakeDownloadHost::PublishCli(const std::string& version, const std::string& name,
                                  std::string archive, bool required) {
  kestrova_.Route("GET /api/versions",
                  FakeResponse::Json({{"cli", {{"version", version}, {"required", required}}},
                                      {"desktop", {{"version", "1.0.0"}, {"required", false}}}}));
  FakeResponse sums{
      200,
      ChecksumLine("other", "kestrova-0.0.1-linux-amd64.zip") + ChecksumLine(archive, name),
      {}};
  kestrova_.Route("GET /cli/checksums.txt", sums);
  kestrova_.Route("GET /cli/" + name, FakeResponse{200, std::move(archive), {}});
}

void FakeDownloadHost::PublishCliOnGitHub(const std::string& version, const std::string& name,
                                          std::string archive) {
  const std::string folder = "/kestrova/kestrova-cli/releases/download/v" + version + "/";
  github_.Route("GET /repos/kestrova/kestrova-cli/releases/latest",
                FakeResponse::Json({{"tag_name", "v" + version}, {"name", "Kestrova " + version}}));
  github_.Route("GET " + folder + "checksums.txt",
                FakeResponse{200, ChecksumLine(archive, name), {}});
  github_.Route("GET " + folder + name, FakeResponse{200, std::move(archive), {}});
}

}  // namespace kv::testing
