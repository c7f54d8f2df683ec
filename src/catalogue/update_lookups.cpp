// The update checker's questions to Modrinth and CurseForge. A request that fails in any way
// finds nothing: the row's note tells the user, and the check goes on.
#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/detail/updates.h"
#include "sources/url.h"
#include "sources/values.h"

namespace kv::catalogue::detail {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using sources::Int;
using sources::Member;
using sources::Text;

// Minecraft on CurseForge, and its classes of Bukkit plugins and of mods.
constexpr std::string_view kCfMinecraft = "432";
std::string cfClassFor(std::string_view loader) { return loader == "paper" ? "5" : "6"; }

std::string cfLoaderType(std::string_view loader) {
  if (loader == "forge") return "1";
  if (loader == "fabric") return "4";
  if (loader == "neoforge") return "6";
  return "";
}

std::string modrinthAPI(const Services& s) {
  return sources::TrimSlash(s.modrinth.Options().api_url);
}

const base::Json* listOf(const base::Json& obj, std::string_view key) {
  const base::Json* v = Member(obj, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace

std::optional<updProjectRef> modrinthProject(const Services& s, const Context& ctx,
                                             std::string_view slug) {
  base::Json out;
  const std::string url = modrinthAPI(s) + "/v2/project/" + sources::EscapePathSegment(slug);
  if (!s.http.GetJSON(ctx, url, out) || !out.is_object()) return std::nullopt;
  updProjectRef p{.source = "modrinth", .external_id = Text(out, "id")};
  if (p.external_id.empty()) return std::nullopt;
  p.slug = sources::coalesce({Text(out, "slug"), slug});
  p.icon_url = Text(out, "icon_url");
  p.project_url = s.modrinth.ProjectPage("project", p.slug);
  return p;
}

std::optional<updProjectRef> modrinthSearch(const Services& s, const Context& ctx,
                                            std::string_view loader, std::string_view name) {
  auto hits = searchModrinth(s, ctx, loader, name, 5);
  if (!hits) return std::nullopt;
  for (const auto& h : *hits) {
    if (h.external_id.empty() || !sameThing(h.name, name)) continue;
    updProjectRef p{
        .source = "modrinth", .external_id = h.external_id, .slug = h.slug, .icon_url = h.icon_url};
    if (!h.slug.empty()) p.project_url = s.modrinth.ProjectPage("project", h.slug);
    return p;
  }
  return std::nullopt;
}

std::optional<updLatestFile> latestModrinth(const Services& s, const Context& ctx,
                                            std::string_view project_id, std::string_view loader,
                                            std::string_view mc_version) {
  if (base::TrimSpace(project_id).empty()) return std::nullopt;
  Params params{{"loaders", base::Json::array({std::string(loader)}).dump()}};
  base::Json games = base::Json::array();
  for (const auto& v : VersionFamily(mc_version)) {
    if (!v.empty()) games.push_back(v);
  }
  if (!games.empty()) params.emplace_back("game_versions", games.dump());
  const std::string url = modrinthAPI(s) + "/v2/project/" + sources::EscapePathSegment(project_id) +
                          "/version?" + sources::FormEncode(params);
  base::Json out;
  if (!s.http.GetJSON(ctx, url, out) || !out.is_array() || out.empty()) return std::nullopt;
  const base::Json& version = out.front();
  updLatestFile f{.version = Text(version, "version_number")};
  const base::Json* files = listOf(version, "files");
  const base::Json* file = nullptr;
  if (files != nullptr) {
    for (const auto& candidate : *files) {
      if (sources::Bool(candidate, "primary")) {
        file = &candidate;
        break;
      }
    }
    if (file == nullptr && !files->empty()) file = &files->front();
  }
  if (file != nullptr) {
    f.download_url = Text(*file, "url");
    f.file_name = Text(*file, "filename");
    if (const base::Json* hashes = Member(*file, "hashes"); hashes != nullptr) {
      if (auto h = Text(*hashes, "sha512"); !h.empty()) {
        f.hash = {"sha512", h};
      } else if (auto h1 = Text(*hashes, "sha1"); !h1.empty()) {
        f.hash = {"sha1", h1};
      }
    }
  }
  return f;
}

std::vector<base::Json> cfSearch(const Services& s, const Context& ctx, const Params& params) {
  if (!s.curseforge.HasKey()) return {};
  base::Json out;
  if (!s.curseforge.GetJSON(ctx, s.curseforge.APIURL("/mods/search?" + sources::FormEncode(params)),
                            out)) {
    return {};
  }
  std::vector<base::Json> mods;
  if (const base::Json* data = listOf(out, "data"); data != nullptr) {
    for (const auto& m : *data) {
      if (m.is_object()) mods.push_back(m);
    }
  }
  return mods;
}

std::optional<updProjectRef> cfProjectRef(const base::Json& mod) {
  const std::int64_t id = Int(mod, "id");
  if (id == 0) return std::nullopt;
  updProjectRef p{.source = "curseforge", .external_id = std::to_string(id)};
  p.slug = Text(mod, "slug");
  if (const base::Json* logo = Member(mod, "logo"); logo != nullptr) {
    p.icon_url = sources::coalesce({Text(*logo, "url"), Text(*logo, "thumbnailUrl")});
  }
  if (const base::Json* links = Member(mod, "links"); links != nullptr) {
    p.project_url = Text(*links, "websiteUrl");
  }
  return p;
}

std::optional<updProjectRef> curseForgeBySlug(const Services& s, const Context& ctx,
                                              std::string_view loader, std::string_view slug) {
  auto mods = cfSearch(s, ctx,
                       {{"gameId", std::string(kCfMinecraft)},
                        {"classId", cfClassFor(loader)},
                        {"slug", std::string(slug)},
                        {"pageSize", "1"}});
  if (mods.empty()) return std::nullopt;
  return cfProjectRef(mods.front());
}

std::optional<updProjectRef> curseForgeSearch(const Services& s, const Context& ctx,
                                              std::string_view loader, std::string_view name) {
  auto mods = cfSearch(s, ctx,
                       {{"gameId", std::string(kCfMinecraft)},
                        {"classId", cfClassFor(loader)},
                        {"searchFilter", std::string(name)},
                        {"pageSize", "5"},
                        {"sortField", "2"},
                        {"sortOrder", "desc"}});
  for (const auto& m : mods) {
    if (!sameThing(Text(m, "name"), name)) continue;
    if (auto p = cfProjectRef(m)) return p;
  }
  return std::nullopt;
}

std::vector<base::Json> cfModFiles(const Services& s, const Context& ctx, std::int64_t mod_id,
                                   const Params& params) {
  if (!s.curseforge.HasKey()) return {};
  std::string path = fmt::format("/mods/{}/files", mod_id);
  if (!params.empty()) path += "?" + sources::FormEncode(params);
  base::Json out;
  if (!s.curseforge.GetJSON(ctx, s.curseforge.APIURL(path), out)) return {};
  std::vector<base::Json> files;
  if (const base::Json* data = listOf(out, "data"); data != nullptr) {
    for (const auto& f : *data) {
      if (f.is_object()) files.push_back(f);
    }
  }
  return files;
}

std::optional<updLatestFile> latestCurseForge(const Services& s, const Context& ctx,
                                              std::string_view mod_id, std::string_view loader,
                                              std::string_view mc_version) {
  auto id = base::ParseInt(base::TrimSpace(mod_id));
  if (!id || *id == 0) return std::nullopt;
  for (const auto& v : VersionFamily(mc_version)) {
    Params params{{"pageSize", "20"}};
    if (auto t = cfLoaderType(loader); !t.empty()) params.emplace_back("modLoaderType", t);
    if (!v.empty()) params.emplace_back("gameVersion", v);
    auto files = cfModFiles(s, ctx, *id, params);
    if (files.empty()) continue;
    const base::Json& f = files.front();
    updLatestFile out{.version = sources::coalesce({Text(f, "displayName"), Text(f, "fileName")}),
                      .download_url = Text(f, "downloadUrl"),
                      .file_name = Text(f, "fileName")};
    if (out.download_url.empty()) {
      out.download_url =
          fmt::format("{}/api/v1/mods/{}/files/{}/download",
                      sources::TrimSlash(s.settings.curseforge_web_url), *id, Int(f, "id"));
    }
    return out;
  }
  return std::nullopt;
}

std::optional<updProjectRef> findProject(const Services& s, const Context& ctx,
                                         std::string_view mod_id, std::string_view name,
                                         std::string_view loader) {
  if (auto slug = slugCandidate(mod_id); !slug.empty()) {
    auto p = modrinthProject(s, ctx, slug);
    if (!p) p = curseForgeBySlug(s, ctx, loader, slug);
    if (p) {
      p->by_mod_id = true;
      return p;
    }
  }
  if (base::TrimSpace(name).empty()) return std::nullopt;
  auto p = modrinthSearch(s, ctx, loader, name);
  if (!p) p = curseForgeSearch(s, ctx, loader, name);
  return p;
}

}  // namespace kv::catalogue::detail
