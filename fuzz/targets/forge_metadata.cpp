// What the Forge and NeoForge mavens answer the version screens and the loader installs with:
// Forge's maven-metadata.xml and NeoForge's JSON version list, and the version texts taken out of
// them (a Minecraft version, a build, whether a version may become a file name and part of an
// address). Checked: the versions read are trimmed and not empty, and written back as a metadata
// document they read the same; NeoForge's list is read whole, newest first; the Minecraft part
// and the build are pieces of the version; a version allowed into a file name and an address
// cannot leave the folder it names.
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fuzz.h"
#include "install/detail/forge.h"
#include "install/forge.h"

KV_FUZZ_TOKENS("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<metadata>", "</metadata>",
               "<groupId>net.minecraftforge</groupId>", "<versioning>", "</versioning>",
               "<versions>", "</versions>", "<version>", "</version>", "<latest>", "<![CDATA[",
               "]]>", "<!--", "-->", "&amp;", "&#x20;", "&#13;", "1.20.1-47.2.0", "21.1.77",
               "21.0.0-beta", "{\"isSnapshot\":false,\"versions\":[\"20.2.3-beta\",\"21.1.77\"]}",
               "\"versions\"", "-", ".", "..", "+", "/")

namespace detail = kv::install::detail;

namespace {

// The text as XML character data that reads back as itself (line ends included).
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (u < 0x20) {
      out += "&#" + std::to_string(u) + ";";
    } else {
      out += c;
    }
  }
  return out;
}

void checkVersion(const std::string& v) {
  std::string mc = kv::install::ForgeMcOf(v);
  if (!v.starts_with(mc)) kv::fuzz::Fail("a Forge version's Minecraft part is not its start");
  if (v.find(detail::forgeBuildOf(v)) == std::string::npos) {
    kv::fuzz::Fail("a Forge build that is not part of its version");
  }
  (void)kv::install::NeoForgeMcVersion(v);
  if (detail::loaderVersionUsable(v)) {
    if (v.find_first_of("/\\:") != std::string::npos) {
      kv::fuzz::Fail("a usable loader version has a separator");
    }
    if (v.find_first_not_of('.') == std::string::npos) {
      kv::fuzz::Fail("a usable loader version is a dot folder: " + v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::string xml(in.Until(kv::fuzz::kSplit));
  std::string neo(in.Until(kv::fuzz::kSplit));
  std::string version(in.Rest());

  if (auto forge = detail::parseForgeMavenMetadata(xml)) {
    if (forge->empty()) kv::fuzz::Fail("Forge's metadata read with no versions");
    std::string again = "<?xml version=\"1.0\"?><metadata><versioning><versions>";
    for (const auto& v : *forge) {
      if (v.empty() || kv::base::TrimSpace(v) != v) kv::fuzz::Fail("a Forge version not trimmed");
      again += "<version>" + escaped(v) + "</version>";
      checkVersion(v);
    }
    again += "</versions></versioning></metadata>";
    auto back = detail::parseForgeMavenMetadata(again);
    if (!back || *back != *forge) kv::fuzz::Fail("Forge's versions written back read otherwise");
  }

  if (auto json = kv::base::ParseJson(neo)) {
    if (auto list = detail::parseNeoForgeVersions(*json, "https://maven.neoforged.net")) {
      auto versions = json->find("versions");
      if (versions == json->end() || !versions->is_array() || versions->size() != list->size()) {
        kv::fuzz::Fail("NeoForge's list read with more or fewer versions");
      }
      for (std::size_t i = 0; i < list->size(); ++i) {
        if ((*versions)[list->size() - 1 - i].get<std::string>() != (*list)[i]) {
          kv::fuzz::Fail("NeoForge's versions not newest first");
        }
        checkVersion((*list)[i]);
      }
      auto stable = detail::neoStableFirst(*list, true);
      for (const auto& v : stable) {
        if (v.find('-') != std::string::npos && stable.size() != list->size()) {
          kv::fuzz::Fail("a pre-release among the stable versions");
        }
      }
    }
  }

  checkVersion(version);
  return 0;
}
