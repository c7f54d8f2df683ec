#include "install/forge.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <pugixml.hpp>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "install/detail/fetch.h"
#include "install/detail/files.h"
#include "install/detail/forge.h"
#include "install/detail/support.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"

namespace kv::install {

namespace fs = std::filesystem;

namespace {

using base::Json;
using detail::ForgeChoice;

// Keeps the first of each non-empty text, in order.
std::vector<std::string> distinctNonEmpty(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& s : in) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// The distinct Minecraft versions of a list of Forge versions, newest first.
std::vector<std::string> mcVersionsOf(const std::vector<std::string>& forge_versions) {
  std::vector<std::string> mcs;
  mcs.reserve(forge_versions.size());
  for (const auto& v : forge_versions) mcs.push_back(ForgeMcOf(v));
  auto out = distinctNonEmpty(mcs);
  detail::sortNewestFirst(out);
  return out;
}

// The promotions file's keys and builds; values that are not text are passed over.
kv::Result<std::vector<std::pair<std::string, std::string>>> readPromotions(const Installer& in,
                                                                            const Context& ctx) {
  Json j;
  std::string url =
      in.GetSettings().forge_files_url + "/net/minecraftforge/forge/promotions_slim.json";
  if (auto st = detail::getJSON(in, ctx, url, j); !st) return Fail(st.error());
  std::vector<std::pair<std::string, std::string>> out;
  if (!j.is_object()) return Fail(fmt::format("decode {}: expected an object", url));
  auto promos = j.find("promos");
  if (promos == j.end() || promos->is_null()) return out;
  if (!promos->is_object()) return Fail(fmt::format("decode {}: promos is not an object", url));
  for (const auto& [key, value] : promos->items()) {
    if (value.is_string()) out.emplace_back(key, value.get<std::string>());
  }
  return out;
}

// The text before the first "-" of a promotion key.
std::string promoMcOf(std::string_view key) { return std::string(key.substr(0, key.find('-'))); }

std::vector<std::string> promoMcVersions(
    const std::vector<std::pair<std::string, std::string>>& promos) {
  std::vector<std::string> mcs;
  for (const auto& [key, build] : promos) mcs.push_back(promoMcOf(key));
  auto out = distinctNonEmpty(mcs);
  detail::sortNewestFirst(out);
  return out;
}

// A loader's library folder inside a launch script names the installed version.
std::string fromRunScripts(const std::string& dir, const RE2& pattern) {
  for (const char* name : {"run.bat", "run.sh"}) {
    auto text = platform::ReadInFolder(dir, name, 1 << 20);
    if (!text) continue;
    std::string version;
    if (RE2::PartialMatch(*text, pattern, &version)) return version;
  }
  return {};
}

std::vector<std::string> subfolderNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(it->path().filename().string());
  }
  return out;
}

// Reads the maven metadata's version list (uncached).
kv::Result<std::vector<std::string>> readForgeMetadata(const Installer& in, const Context& ctx) {
  auto text = detail::getText(
      in, ctx, in.GetSettings().forge_maven_url + "/net/minecraftforge/forge/maven-metadata.xml");
  if (!text) return Fail(text.error());
  return detail::parseForgeMavenMetadata(*text);
}

kv::Result<std::vector<std::string>> readNeoVersions(const Installer& in, const Context& ctx) {
  std::string url =
      in.GetSettings().neoforge_maven_url + "/api/maven/versions/releases/net/neoforged/neoforge";
  Json j;
  if (auto st = detail::getJSON(in, ctx, url, j); !st) return Fail(st.error());
  return detail::parseNeoForgeVersions(j, url);
}

}  // namespace

std::string ForgeMcOf(std::string_view forge_version) {
  auto dash = forge_version.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::string(forge_version);
  return std::string(forge_version.substr(0, dash));
}

kv::Result<std::vector<std::string>> ForgeMinecraftVersions(const Installer& in,
                                                            const Context& ctx) {
  auto maven = detail::forgeMavenVersions(in, ctx);
  if (!maven) return detail::forgeMCVersionsFromPromotions(in, ctx);
  return mcVersionsOf(*maven);
}

std::vector<std::string> ForgeBuildsFor(const Installer& in, const Context& ctx,
                                        std::string_view mc_version) {
  auto maven = detail::forgeMavenVersions(in, ctx);
  if (!maven) return {};
  std::vector<std::string> builds;
  for (const auto& v : *maven) {
    if (ForgeMcOf(v) == mc_version) builds.push_back(detail::forgeBuildOf(v));
  }
  auto out = distinctNonEmpty(builds);
  detail::sortNewestFirst(out);
  return out;
}

std::string DetectForgeVersion(const std::string& dir) {
  static const RE2 kLibrary(R"re(net[/\\]minecraftforge[/\\]forge[/\\]([^/\\"']+))re");
  static const RE2 kJar(R"re(^forge-(.+?)(?:-universal|-shim)?\.jar$)re");
  if (auto v = fromRunScripts(dir, kLibrary); !v.empty()) return v;
  auto libs = subfolderNames(platform::PathFromUTF8(dir) / "libraries" / "net" / "minecraftforge" /
                             "forge");
  if (!libs.empty()) {
    detail::sortNewestFirstBy(libs, [](const std::string& s) { return detail::forgeBuildOf(s); });
    return libs.front();
  }
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) entries.push_back(it->path().filename());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    std::string name = e.string();
    if (name.find("installer") != std::string::npos) continue;
    std::string version;
    if (RE2::FullMatch(name, kJar, &version)) return version;
  }
  return {};
}

std::string DetectNeoForgeVersion(const std::string& dir) {
  static const RE2 kLibrary(R"re(net[/\\]neoforged[/\\]neoforge[/\\]([^/\\"']+))re");
  if (auto v = fromRunScripts(dir, kLibrary); !v.empty()) return v;
  auto libs =
      subfolderNames(platform::PathFromUTF8(dir) / "libraries" / "net" / "neoforged" / "neoforge");
  if (libs.empty()) return {};
  detail::sortNewestFirst(libs);
  return libs.front();
}

std::string NeoForgeMcVersion(std::string_view neo_version) {
  std::string_view v = neo_version;
  v = v.substr(0, v.find('-'));
  v = v.substr(0, v.find('+'));
  auto parts = base::Split(v, '.');
  // A part made only of digits, else 0.
  auto number = [&](size_t i) -> long long {
    if (i >= parts.size() || parts[i].empty()) return 0;
    if (!std::all_of(parts[i].begin(), parts[i].end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 0;
    auto n = base::ParseInt(parts[i]);
    return n ? *n : 0;
  };
  long long a = number(0);
  if (a == 0 && (parts.empty() || parts[0] != "0")) return std::string(neo_version);
  if (a < 26 || parts.size() < 4) {
    long long b = number(1);
    return b > 0 ? fmt::format("1.{}.{}", a, b) : fmt::format("1.{}", a);
  }
  long long b = number(1), c = number(2);
  return c > 0 ? fmt::format("{}.{}.{}", a, b, c) : fmt::format("{}.{}", a, b);
}

kv::Result<std::vector<std::string>> NeoForgeMinecraftVersions(const Installer& in,
                                                               const Context& ctx) {
  auto all = detail::neoAllVersions(in, ctx);
  if (!all) return Fail(all.error());
  std::vector<std::string> mcs;
  for (const auto& v : detail::neoStableFirst(*all, true)) mcs.push_back(NeoForgeMcVersion(v));
  return distinctNonEmpty(mcs);
}

std::vector<std::string> NeoForgeBuildsFor(const Installer& in, const Context& ctx,
                                           std::string_view mc_version) {
  auto all = detail::neoAllVersions(in, ctx);
  if (!all) return {};
  auto matching = [&](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) {
      if (NeoForgeMcVersion(v) == mc_version) out.push_back(v);
    }
    return out;
  };
  if (auto stable = matching(detail::neoStableFirst(*all, true)); !stable.empty()) return stable;
  return matching(*all);
}

namespace detail {

std::shared_ptr<LoaderVersionCache> newLoaderVersionCache() {
  return std::make_shared<LoaderVersionCache>();
}

kv::Result<std::vector<std::string>> LoaderVersionCache::get(Slot& slot, const Reader& read) {
  std::lock_guard lock(slot.mu);
  if (slot.list) return *slot.list;
  auto got = read();
  if (!got) return got;
  slot.list = *got;
  return got;
}

std::string forgeBuildOf(std::string_view forge_version) {
  auto dash = forge_version.find('-');
  if (dash == std::string_view::npos) return std::string(forge_version);
  std::string_view rest = forge_version.substr(dash + 1);
  auto next = rest.find('-');
  if (next != std::string_view::npos && next != 0) rest = rest.substr(0, next);
  return std::string(rest);
}

kv::Result<std::vector<std::string>> forgeMavenVersions(const Installer& in, const Context& ctx) {
  return in.LoaderVersions().Forge([&] { return readForgeMetadata(in, ctx); });
}

kv::Result<ForgeChoice> forgePromotions(const Installer& in, const Context& ctx,
                                        std::string_view mc_version) {
  auto promos = readPromotions(in, ctx);
  if (!promos) return Fail(promos.error());
  std::string mc(mc_version);
  if (mc.empty()) {
    auto mcs = promoMcVersions(*promos);
    if (mcs.empty()) return Fail("no Forge versions available");
    mc = mcs.front();
  }
  auto lookup = [&](const std::string& key) -> std::string {
    for (const auto& [k, build] : *promos) {
      if (k == key) return build;
    }
    return {};
  };
  std::string build = lookup(mc + "-latest");
  if (build.empty()) build = lookup(mc + "-recommended");
  if (build.empty()) return Fail(fmt::format("no Forge build found for Minecraft {}", mc));
  return ForgeChoice{mc + "-" + build, mc};
}

kv::Result<ForgeChoice> resolveForgeVersion(const Installer& in, const Context& ctx,
                                            std::string_view mc_version, std::string_view build) {
  std::string mc(base::TrimSpace(mc_version));
  std::string b(base::TrimSpace(build));
  if (base::EqualFold(mc, "latest")) mc.clear();
  auto maven = forgeMavenVersions(in, ctx);
  if (!maven) {
    auto promoted = forgePromotions(in, ctx, mc);
    if (!promoted) return Fail(maven.error());
    if (!b.empty()) return ForgeChoice{promoted->mc_version + "-" + b, promoted->mc_version};
    return promoted;
  }
  if (mc.empty()) {
    auto mcs = mcVersionsOf(*maven);
    if (mcs.empty()) return Fail("no Forge versions available");
    mc = mcs.front();
  }
  std::vector<std::string> candidates;
  for (const auto& v : *maven) {
    if (ForgeMcOf(v) == mc) candidates.push_back(v);
  }
  if (!b.empty()) {
    for (const auto& c : candidates) {
      if (forgeBuildOf(c) == b) return ForgeChoice{c, mc};
    }
    return ForgeChoice{mc + "-" + b, mc};
  }
  if (!candidates.empty()) {
    sortNewestFirstBy(candidates, [](const std::string& s) { return forgeBuildOf(s); });
    return ForgeChoice{candidates.front(), mc};
  }
  auto promoted = forgePromotions(in, ctx, mc);
  if (!promoted) return Fail(fmt::format("no Forge build found for Minecraft {}", mc));
  return promoted;
}

kv::Result<std::vector<std::string>> forgeMCVersionsFromPromotions(const Installer& in,
                                                                   const Context& ctx) {
  auto promos = readPromotions(in, ctx);
  if (!promos) return Fail(promos.error());
  return promoMcVersions(*promos);
}

kv::Result<std::vector<std::string>> neoAllVersions(const Installer& in, const Context& ctx) {
  return in.LoaderVersions().NeoForge([&] { return readNeoVersions(in, ctx); });
}

std::vector<std::string> neoStableFirst(const std::vector<std::string>& versions,
                                        bool stable_only) {
  if (!stable_only) return versions;
  std::vector<std::string> stable;
  for (const auto& v : versions) {
    if (v.find('-') == std::string::npos) stable.push_back(v);
  }
  return stable.empty() ? versions : stable;
}

kv::Result<std::vector<std::string>> neoForgeVersions(const Installer& in, const Context& ctx) {
  auto all = neoAllVersions(in, ctx);
  if (!all) return Fail(all.error());
  return neoStableFirst(*all, true);
}

kv::Result<std::vector<std::string>> parseForgeMavenMetadata(std::string_view text) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed) {
    return Fail(fmt::format("parse forge maven metadata: {} at offset {}", parsed.description(),
                            parsed.offset));
  }
  std::vector<std::string> out;
  for (auto v : doc.document_element().child("versioning").child("versions").children("version")) {
    std::string trimmed(base::TrimSpace(v.text().get()));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  if (out.empty()) return Fail("forge maven metadata listed no versions");
  return out;
}

kv::Result<std::vector<std::string>> parseNeoForgeVersions(const base::Json& j,
                                                           std::string_view url) {
  std::vector<std::string> out;
  if (!j.is_object()) return Fail(fmt::format("decode {}: expected an object", url));
  auto versions = j.find("versions");
  if (versions != j.end() && !versions->is_null()) {
    if (!versions->is_array()) return Fail(fmt::format("decode {}: expected a list", url));
    for (const auto& v : *versions) {
      if (!v.is_string()) return Fail(fmt::format("decode {}: expected a version text", url));
      out.push_back(v.get<std::string>());
    }
  }
  if (out.empty()) return Fail("no NeoForge versions available");
  std::reverse(out.begin(), out.end());
  return out;
}

bool loaderVersionUsable(std::string_view version) {
  static const RE2 re(R"(^[0-9A-Za-z.+_-]+$)");
  // Dots alone would name the folder itself or the one above it in the installer's address.
  return RE2::FullMatch(version, re) && version.find_first_not_of('.') != std::string_view::npos;
}

}  // namespace detail

}  // namespace kv::install
