#include "sources/curseforge.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <sstream>

#include "base/strings.h"
#include "net/download.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::sources {

namespace {

using base::Json;

// The list under "data"; an empty list when there is none.
const Json& curseForgeData(const Json& reply) {
  static const Json kNone;
  const Json* d = Member(reply, "data");
  return d != nullptr ? *d : kNone;
}

}  // namespace

CurseForge::CurseForge(Http http, CurseForgeOptions opts)
    : http_(std::move(http)), opts_(std::move(opts)) {
  opts_.key = std::string(base::TrimSpace(opts_.key));
}

std::string CurseForge::APIURL(std::string_view path) const {
  return TrimSlash(opts_.api_url) + "/v1" + std::string(path);
}

std::string CurseForge::webDownload(std::int64_t project, std::int64_t file) const {
  return TrimSlash(opts_.web_url) + fmt::format("/api/v1/mods/{}/files/{}/download", project, file);
}

Status CurseForge::GetJSON(const Context& ctx, const std::string& url, base::Json& out) const {
  if (opts_.key.empty()) return Fail(Error(ErrNoCurseForgeKey));
  net::HttpClient::Request req;
  req.url = url;
  req.headers.emplace("x-api-key", opts_.key);
  req.headers.emplace("Accept", "application/json");
  req.user_agent = http_.Options().user_agent;
  req.timeout = http_.Options().timeout;
  req.follow_redirects = false;
  req.max_body_bytes = http_.Options().max_json_bytes;
  auto resp = http_.Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("CurseForge returned {}", net::StatusLine(resp->status, resp->reason)));
  }
  // Only the first JSON value counts; whatever follows it is ignored.
  std::istringstream body(resp->body);
  try {
    Json value;
    body >> value;
    out = std::move(value);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("decode {}: {}", url, e.what()));
  }
  return Ok();
}

Result<std::int64_t> CurseForge::ModpackProjectBySlug(const Context& ctx,
                                                      std::string_view slug) const {
  std::string s(base::TrimSpace(slug));
  if (s.empty()) return Fail("this modpack has no CurseForge id or slug");
  Json reply;
  std::string url =
      APIURL("/mods/search?classId=4471&gameId=432&pageSize=1&slug=" + EscapePathSegment(s));
  if (auto st = GetJSON(ctx, url, reply); !st) return Fail(st.error());
  const Json& data = curseForgeData(reply);
  if (data.is_array() && !data.empty()) {
    if (auto id = Int(data.front(), "id"); id != 0) return id;
  }
  return Fail(fmt::format("no CurseForge project found for {}", base::Quote(s)));
}

Result<CurseForgeFile> CurseForge::ResolveModpackFile(const Context& ctx,
                                                      std::string_view external_id,
                                                      std::string_view slug) const {
  CurseForgeFile out;
  auto id = base::ParseInt(base::TrimSpace(external_id));
  if (id && *id > 0) {
    out.project_id = *id;
  } else {
    auto found = ModpackProjectBySlug(ctx, slug);
    if (!found) return Fail(found.error());
    out.project_id = *found;
  }
  Json reply;
  if (auto st =
          GetJSON(ctx, APIURL(fmt::format("/mods/{}/files?pageSize=20", out.project_id)), reply);
      !st) {
    return Fail(st.error());
  }
  const Json& files = curseForgeData(reply);
  if (!files.is_array() || files.empty()) {
    return Fail("no files available for this modpack on CurseForge");
  }
  const Json& first = files.front();
  out.file_id = Int(first, "id");
  out.file_name = Text(first, "fileName");
  out.url = Text(first, "downloadUrl");
  out.display_name = Text(first, "displayName");
  static const RE2 mc_version(R"(^\d+\.\d+)");
  if (const Json* versions = Member(first, "gameVersions");
      versions != nullptr && versions->is_array()) {
    for (const auto& v : *versions) {
      if (!v.is_string()) continue;
      std::string s = v.get<std::string>();
      std::string lower = base::ToLower(s);
      if (lower == "forge" || lower == "neoforge" || lower == "fabric" || lower == "quilt") {
        out.loader = lower;
      } else if (out.mc_version.empty() && RE2::PartialMatch(s, mc_version)) {
        out.mc_version = s;
      }
    }
  }
  std::int64_t candidate = Int(first, "serverPackFileId");
  if (candidate == 0) candidate = Int(first, "alternateFileId");
  if (candidate > 0) {
    Json server;
    if (GetJSON(ctx, APIURL(fmt::format("/mods/{}/files/{}", out.project_id, candidate)), server)) {
      const Json& d = curseForgeData(server);
      bool is_server = Bool(d, "isServerPack") ||
                       base::ContainsFold(Text(d, "fileName"), "server") ||
                       base::ContainsFold(Text(d, "displayName"), "server");
      if (is_server && Int(d, "id") > 0) {
        out.file_id = Int(d, "id");
        out.server_pack = true;
        if (!Text(d, "fileName").empty()) out.file_name = Text(d, "fileName");
        if (!Text(d, "downloadUrl").empty()) out.url = Text(d, "downloadUrl");
      }
    }
  }
  if (out.url.empty()) out.url = webDownload(out.project_id, out.file_id);
  return out;
}

std::pair<std::string, std::string> CurseForge::FileDownload(const Context& ctx,
                                                             std::int64_t project_id,
                                                             std::int64_t file_id) const {
  Json reply;
  if (!GetJSON(ctx, APIURL(fmt::format("/mods/{}/files/{}", project_id, file_id)), reply)) {
    return {};
  }
  const Json& d = curseForgeData(reply);
  std::string url = Text(d, "downloadUrl");
  if (url.empty()) url = webDownload(project_id, file_id);
  std::string name = Text(d, "fileName");
  if (name.empty()) name = fmt::format("mod_{}_{}.jar", project_id, file_id);
  return {url, name};
}

}  // namespace kv::sources
