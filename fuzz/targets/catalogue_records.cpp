// Replies of the plugin catalogue's outside services (Modrinth, uMod, CurseForge, the Cfx.re
// forum) served by a local stand-in and read by their clients, as the catalogue reads them.
// The first byte picks the call; the rest is the reply's body.
#include <string>

#include "fuzz.h"
#include "net/http_client.h"
#include "reply_host.h"
#include "sources/cfx_text.h"
#include "sources/cfxforum.h"
#include "sources/curseforge.h"
#include "sources/modrinth.h"
#include "sources/umod.h"

KV_FUZZ_TOKENS("{", "}", "[", "]", "null", "true", "\"\"", ":", ",",
               "\"hits\":", "\"total_hits\":", "\"files\":", "\"hashes\":", "\"sha512\":",
               "\"sha1\":", "\"primary\":", "\"url\":", "\"data\":", "\"latestFiles\":",
               "\"gameVersions\":", "\"serverPackFileId\":", "\"downloadUrl\":", "\"topic_list\":",
               "\"topics\":", "\"users\":", "\"post_stream\":", "\"posts\":", "\"cooked\":",
               "\"categories\":", "\"slug\":", "\"id\":", "\"downloads\":", "\"1.20.1\"",
               "\"Forge\"", "\"Fabric\"", "&amp;", "&#x27;", "&#99999999;", "<p>", "</p>", "<br>",
               "<a href=\"", "\\u0000", "1e999")

namespace src = kv::sources;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::fuzz::ReplyHost host;
  static kv::net::HttpClient client;
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  std::string body(in.Rest());
  host.Set(pick & 0x80 ? 404 : 200, body);
  src::Http http(client, {.user_agent = "kestrova-fuzz", .timeout = std::chrono::seconds(5)});
  auto ctx = kv::Context::Background();
  switch (pick % 10) {
    case 0: {
      src::Modrinth m(http, {.api_url = host.URL(), .site_url = host.URL()});
      (void)m.Search(ctx, "q", "[[\"project_type:mod\"]]", 0, 20);
      break;
    }
    case 1: {
      src::Modrinth m(http, {.api_url = host.URL(), .site_url = host.URL()});
      if (auto v = m.ProjectVersions(ctx, "AABB", "fabric", "1.20.1")) {
        for (const auto& ver : *v) {
          for (const auto& f : ver.files) (void)f.Hash();
        }
      }
      break;
    }
    case 2: {
      src::UMod u(http, {.url = host.URL()});
      (void)u.Search(ctx, "rust");
      break;
    }
    case 3:
    case 4:
    case 5: {
      src::CurseForge c(http, {.api_url = host.URL(), .web_url = host.URL(), .key = "k"});
      if (pick % 10 == 3) (void)c.ModpackProjectBySlug(ctx, "pack");
      if (pick % 10 == 4) (void)c.ResolveModpackFile(ctx, "123", "pack");
      if (pick % 10 == 5) (void)c.FileDownload(ctx, 1, 2);
      break;
    }
    default: {
      src::CfxForumOptions o;
      o.url = host.URL();
      o.rate_limit_wait = std::chrono::milliseconds(0);
      o.slot_pause = std::chrono::milliseconds(0);
      o.sleep = [](const kv::Context&, std::chrono::milliseconds) { return kv::Status(); };
      src::CfxForum f(http, o);
      if (pick % 10 == 6) (void)f.Listing(ctx, {.id = 7, .slug = "redm"}, "top", 0);
      if (pick % 10 == 7) (void)f.Search(ctx, "map", 1);
      if (pick % 10 == 8) {
        (void)f.TopicPlainText(ctx, "1");
        (void)src::cfxCookedToPlainText(body);
        (void)src::DecodeHTMLEntities(body);
        (void)src::cleanCfxTitle(body);
      }
      if (pick % 10 == 9) (void)f.RedMCategory(ctx);
      break;
    }
  }
  return 0;
}
