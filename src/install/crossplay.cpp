#include "install/crossplay.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/download.h"
#include "net/idle_watch.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kv::install {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserAgent = "Kestrova/1.0";

struct Artifact {
  std::string name;  // last path element of the published name
  std::string sha256;
};

bool is2xx(int status) { return status >= 200 && status <= 299; }

std::string stringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

kv::Result<Artifact> spigotArtifact(const base::Json& record, std::string_view project) {
  const Error missing(fmt::format("no official {} Spigot build is currently available", project));
  if (!record.is_object()) return Fail(missing);
  auto downloads = record.find("downloads");
  if (downloads == record.end() || !downloads->is_object()) return Fail(missing);
  auto spigot = downloads->find("spigot");
  if (spigot == downloads->end() || !spigot->is_object()) return Fail(missing);
  Artifact a{stringField(*spigot, "name"), stringField(*spigot, "sha256")};
  if (auto cut = a.name.find_last_of("/\\"); cut != std::string::npos) a.name.erase(0, cut + 1);
  // Only a plain file name may be written into the plugins folder.
  if (a.name.empty() || a.name == "." || a.name == ".." || a.sha256.empty()) return Fail(missing);
  return a;
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(platform::PathFromUTF8(path), ec);
}

Status installProject(const Installer& in, const Context& ctx, const std::string& plugins,
                      std::string_view project) {
  const net::HttpClient& client = in.Client();
  const std::string record_url = fmt::format("{}/v2/projects/{}/versions/latest/builds/latest",
                                             in.GetSettings().geyser_api_url, project);
  base::Json record;
  {
    auto [mctx, cancel] = WithTimeout(ctx, net::kMetadataTimeout);
    net::HttpClient::Request req;
    req.url = record_url;
    req.follow_redirects = true;
    req.user_agent = std::string(kUserAgent);
    req.max_body_bytes = net::kMaxMetadataBytes;
    auto resp = client.Do(mctx, req);
    if (!resp) return Fail(resp.error());
    if (!is2xx(resp->status)) {
      return Fail(fmt::format("{} downloads returned HTTP {}", project, resp->status));
    }
    auto parsed = base::ParseJsonBounded(resp->body);
    if (!parsed) return Fail(fmt::format("decode {} build record", project));
    record = std::move(*parsed);
  }
  auto artifact = spigotArtifact(record, project);
  if (!artifact) return Fail(artifact.error());

  if (auto st = platform::MkdirAll(plugins, platform::kSharedDirMode); !st) return st;
  const std::string target = (platform::PathFromUTF8(plugins) / artifact->name).string();
  const std::string part = target + ".part";
  // Whatever goes wrong from here, no partial or unverified file stays.
  struct PartGuard {
    const std::string& part;
    bool keep = false;
    ~PartGuard() {
      if (keep) return;
      removeQuietly(part);
      removeQuietly(part + ".tmp");
    }
  } guard{part};

  const std::string jar_url = record_url + "/downloads/spigot";
  const auto idle = in.GetSettings().download_idle_timeout;
  auto [dctx, cancel] = WithCancel(ctx);
  kv::Result<net::HttpClient::Response> resp = Fail("not started");
  bool stalled = false;
  {
    net::IdleWatch watch(idle, std::move(cancel));
    resp = client.Download(dctx, jar_url, part, [&](std::int64_t, std::int64_t) { watch.Touch(); },
                           {.user_agent = std::string(kUserAgent)});
    stalled = watch.Fired() && !ctx.Done();
  }
  if (!resp) {
    if (stalled) {
      return Fail(Error(fmt::format("download from {} stalled: no data for {}s", jar_url,
                                    std::chrono::duration<double>(idle).count()),
                        &net::ErrTimeout));
    }
    return Fail(resp.error());
  }
  if (!is2xx(resp->status)) {
    return Fail(fmt::format("{} download returned HTTP {}", project, resp->status));
  }
  auto digest = base::FileSha256Hex(part);
  if (!digest) return Fail(digest.error());
  if (!base::EqualFold(*digest, artifact->sha256)) {
    return Fail(fmt::format("the downloaded {} file failed its integrity check", project));
  }
  removeQuietly(target);
  std::error_code ec;
  fs::rename(platform::PathFromUTF8(part), platform::PathFromUTF8(target), ec);
  if (ec) return Fail(Error::FromErrno(fmt::format("rename {} to {}", part, target), ec.value()));
  guard.keep = true;
  return Ok();
}

}  // namespace

Status InstallBedrockCrossplay(const Installer& in, const Context& ctx,
                               const std::string& server_folder) {
  const std::string plugins = (platform::PathFromUTF8(server_folder) / "plugins").string();
  for (std::string_view project : {"geyser", "floodgate"}) {
    if (auto st = installProject(in, ctx, plugins, project); !st) return st;
  }
  return Ok();
}

}  // namespace kv::install
