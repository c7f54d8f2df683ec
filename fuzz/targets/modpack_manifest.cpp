// What a downloaded modpack archive hands the modpack installer: CurseForge's manifest.json,
// Modrinth's modrinth.index.json, the paths of its override entries and the file names its
// catalogue gives the mods. The input is the two manifests and a list of entry names, written as
// a zip into a scratch folder and read back as the installer reads it. Checked: a manifest is
// read back byte for byte; every listed file of the CurseForge manifest is kept; the loaders are
// the ones known, lower case; an accepted relative path is clean and stays beneath its base;
// extracting the overrides writes only files the entries name, beneath the server folder; a
// mod's file name is one file name.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/json.h"
#include "base/strings.h"
#include "fuzz.h"
#include "install/detail/pack.h"

KV_FUZZ_TOKENS("{\"minecraft\":{\"version\":\"1.20.1\",\"modLoaders\":[{\"id\":\"forge-47.2.0\","
               "\"primary\":true}]},\"files\":[{\"projectID\":238222,\"fileID\":4712882}]}",
               "{\"formatVersion\":1,\"dependencies\":{\"minecraft\":\"1.20.1\","
               "\"fabric-loader\":\"0.15.7\"},\"files\":[]}",
               "\"modLoaders\"", "\"primary\"", "\"id\"", "\"files\"", "\"projectID\"",
               "\"fileID\"", "\"dependencies\"", "\"minecraft\"", "\"forge\"", "\"neoforge\"",
               "\"fabric-loader\"", "\"quilt-loader\"", "overrides/", "server-overrides/", "../",
               "./", "/", "\\", "C:", "..", "mods/", "config/", "true", "null", "-")

namespace fs = std::filesystem;
namespace detail = kv::install::detail;

namespace {

// Every regular file beneath `root`, as "a/b"; anything else (a link) is a finding.
std::set<std::string> filesBeneath(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (fs::is_symlink(st)) kv::fuzz::Fail("extracting the overrides made a link");
    if (fs::is_regular_file(st)) {
      out.insert(fs::relative(it->path(), root).generic_string());
    }
  }
  return out;
}

void checkRelative(std::string_view rel, const std::string& base) {
  auto clean = detail::packRelativePath(rel);
  auto joined = detail::packSafeJoin(base, rel);
  if (clean.has_value() != joined.has_value()) kv::fuzz::Fail("a path joined unlike its clean form");
  if (!clean) return;
  if (clean->empty() || clean->front() == '/' || clean->find('\\') != std::string::npos) {
    kv::fuzz::Fail("a clean path is empty, absolute or has a backslash");
  }
  for (const auto& part : kv::base::Split(*clean, '/')) {
    if (part.empty() || part == "." || part == "..") kv::fuzz::Fail("a clean path climbs");
  }
  if (clean->size() >= 2 && std::isalpha(static_cast<unsigned char>(clean->at(0))) &&
      clean->at(1) == ':') {
    kv::fuzz::Fail("a clean path names a drive");
  }
  if (detail::packRelativePath(*clean) != clean) kv::fuzz::Fail("cleaning a clean path changed it");
  if (!joined->starts_with(base + "/") || joined->substr(base.size() + 1) != *clean) {
    kv::fuzz::Fail("a joined path is not its clean form beneath the base");
  }
}

void checkModFileName(std::string_view name) {
  std::string s = detail::sanitizeModFileName(name);
  if (s.empty() || s == "." || s == "..") kv::fuzz::Fail("a mod file name is empty or a dot");
  if (s.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    kv::fuzz::Fail("a mod file name has a separator");
  }
  if (s.front() == ' ' || s.front() == '.' || s.back() == ' ' || s.back() == '.') {
    kv::fuzz::Fail("a mod file name starts or ends with a blank or a dot");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::fuzz::Scratch scratch("modpack_manifest");
  kv::fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte();
  std::string manifest(in.Until(kv::fuzz::kSplit));
  std::string index(in.Until(kv::fuzz::kSplit));
  std::vector<std::string> names;
  for (int i = 0; i < 24 && !in.Empty(); ++i) names.emplace_back(in.Until("\n"));

  const std::string& root = scratch.Fresh();
  const std::string pack = root + "/pack.zip";
  const std::string dir = root + "/server";
  fs::create_directories(dir);
  {
    auto w = kv::archive::Writer::ToFile(pack, kv::archive::Format::kZip);
    if (!w) kv::fuzz::Fail("cannot write the pack");
    // The installer matches these names in any letter case and with either separator.
    (void)(*w)->AddFile((mode & 1) != 0 ? "Manifest.JSON" : "manifest.json", manifest);
    (void)(*w)->AddFile("modrinth.index.json", index);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string entry = ((mode & 2) != 0 ? "overrides\\" : "overrides/") + names[i];
      if (!names[i].empty() && names[i].back() == '/') {
        (void)(*w)->AddDir(entry);
      } else {
        (void)(*w)->AddFile(entry, "entry " + std::to_string(i));
      }
    }
    if (!(*w)->Close()) kv::fuzz::Fail("cannot finish the pack");
  }

  auto zip = detail::openPackArchive(pack);
  if (!zip) kv::fuzz::Fail("the pack written cannot be opened: " + zip.error().What());
  auto read = detail::readZipEntry(*zip, "manifest.json");
  if (!read || *read != manifest) kv::fuzz::Fail("manifest.json read back otherwise");

  auto cf = detail::readCurseForgeManifest(*zip);
  auto json = kv::base::ParseJson(manifest);
  if (json && json->is_object()) {
    auto files = json->find("files");
    std::size_t listed = files != json->end() && files->is_array() ? files->size() : 0;
    if (cf.files.size() != listed) kv::fuzz::Fail("a CurseForge file was dropped or made up");
  } else if (!cf.files.empty() || !cf.loader.empty() || !cf.mc_version.empty()) {
    kv::fuzz::Fail("a manifest that is no object gave values");
  }
  if (cf.loader != kv::base::ToLower(cf.loader)) kv::fuzz::Fail("a loader not lower-cased");
  if (cf.loader.empty() && !cf.loader_version.empty()) {
    kv::fuzz::Fail("a loader version without a loader");
  }

  auto deps = detail::parseMrpackDependencies(pack);
  static const std::set<std::string> kLoaders = {"", "forge", "neoforge", "fabric", "quilt"};
  if (!kLoaders.contains(deps.loader)) kv::fuzz::Fail("an unknown Modrinth loader: " + deps.loader);
  if (deps.loader.empty() != deps.loader_version.empty()) {
    kv::fuzz::Fail("a Modrinth loader and its version disagree");
  }

  std::string top = detail::packStripPrefix(*zip);
  if (!top.empty()) {
    if (!top.ends_with('/')) kv::fuzz::Fail("a common top folder without its slash");
    for (const auto& e : zip->entries) {
      std::string name = e.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      if (!name.empty() && !kv::base::StartsWithFold(name, top)) {
        kv::fuzz::Fail("an entry outside the common top folder");
      }
    }
  }

  (void)detail::extractZipPrefix(*zip, "overrides/", dir);
  std::set<std::string> expected;
  for (const auto& e : zip->entries) {
    if (e.type != kv::archive::EntryType::kFile) continue;
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!kv::base::StartsWithFold(name, "overrides/")) continue;
    if (auto rel = detail::packRelativePath(std::string_view(name).substr(10))) {
      expected.insert(*rel);
    }
  }
  for (const auto& got : filesBeneath(dir)) {
    if (!expected.contains(got)) kv::fuzz::Fail("extracting the overrides wrote " + got);
  }
  if (filesBeneath(root + "/server/..").size() != filesBeneath(dir).size() + 1) {
    kv::fuzz::Fail("extracting the overrides wrote beside the server folder");
  }

  for (const auto& name : names) {
    checkRelative(name, dir);
    checkModFileName(name);
  }
  return 0;
}
