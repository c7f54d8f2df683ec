// The CurseForge API: keyed reads (the key never leaves for another host), project lookup and
// the choice of a modpack's file. Shared by the modpack installers and, later, the plugin
// catalogue. A small value (copies share the HTTP client); thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "sources/http.h"

namespace kv::sources {

// "no CurseForge API key": a call needs a key and none is set.
inline constexpr ErrorKind ErrNoCurseForgeKey{"no CurseForge API key"};

struct CurseForgeOptions {
  std::string api_url = "https://api.curseforge.com";  // "/v1/..." below it
  // Serves a file when the API gives no address for it.
  std::string web_url = "https://www.curseforge.com";
  // Sent as "x-api-key"; no key is built in.
  std::string key;
};

// The file of a modpack to install.
struct CurseForgeFile {
  std::int64_t project_id = 0;
  std::int64_t file_id = 0;
  std::string file_name;
  std::string url;
  std::string display_name;
  std::string mc_version;
  std::string loader;  // "forge", "neoforge", "fabric", "quilt" or ""
  bool server_pack = false;
};

class CurseForge {
 public:
  CurseForge(Http http, CurseForgeOptions opts);

  bool HasKey() const { return !opts_.key.empty(); }
  // The API address of `path` ("/mods/search?..."): the base, "/v1" and the path.
  std::string APIURL(std::string_view path) const;

  // GET with the key and "Accept: application/json", never following a redirect (it would carry
  // the key elsewhere). A status outside 2xx: "CurseForge returned <status line>"; no key: an
  // error of kind ErrNoCurseForgeKey.
  Status GetJSON(const Context& ctx, const std::string& url, base::Json& out) const;

  // The id of the modpack project with this slug: "no CurseForge project found for "<slug>"".
  Result<std::int64_t> ModpackProjectBySlug(const Context& ctx, std::string_view slug) const;
  // The newest file of a modpack (by id, else by slug): its server pack when the file names
  // one, the loader and Minecraft version from its game versions.
  Result<CurseForgeFile> ResolveModpackFile(const Context& ctx, std::string_view external_id,
                                            std::string_view slug) const;
  // The address and file name of one mod file; both empty when the lookup failed.
  std::pair<std::string, std::string> FileDownload(const Context& ctx, std::int64_t project_id,
                                                   std::int64_t file_id) const;

 private:
  std::string webDownload(std::int64_t project, std::int64_t file) const;

  Http http_;
  CurseForgeOptions opts_;
};

}  // namespace kv::sources
