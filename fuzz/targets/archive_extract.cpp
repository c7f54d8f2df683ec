// Archives a user downloads, opened for extraction (zip, 7z, tar with or without compression):
// listed, walked, and extracted into a folder of a temporary tree. Nothing may appear or change
// outside that folder, no link inside it may lead out, and a failed extraction leaves the
// folder as empty as it was.
#include <filesystem>
#include <map>
#include <string>

#include "archive/archive.h"
#include "fuzz.h"

KV_FUZZ_TOKENS(std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4),
               std::string("PK\x05\x06", 4), std::string("PK\x06\x06", 4),
               std::string("7z\xbc\xaf\x27\x1c", 6), "ustar", "ustar  ", "../", "..\\", "/etc/",
               "C:", "CON", "a/b/c", "././@LongLink", std::string("\x1f\x8b\x08", 3), "BZh91",
               std::string("\xfd"
                           "7zXZ",
                           5),
               "PaxHeader", "path=", "linkpath=", "0000777", "0000755", std::string("\0", 1),
               std::string(8, '\xff'))

namespace fs = std::filesystem;
namespace ar = kv::archive;

namespace {

struct Kind {
  const char* file;
  ar::Format format;
  const char* label;
};
const Kind kKinds[] = {{"in.zip", ar::Format::kZip, "zip"},
                       {"in.7z", ar::Format::kSevenZip, "7z"},
                       {"in.tar", ar::Format::kTar, "tar"}};

// Every path below `root` with its kind and, for files, size.
std::map<std::string, std::string> listing(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto st = it->symlink_status();
    std::string what = fs::is_symlink(st)     ? "link " + fs::read_symlink(it->path()).string()
                       : fs::is_directory(st) ? "dir"
                                              : "file " + std::to_string(it->file_size());
    out[fs::relative(it->path(), root).string()] = what;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::fuzz::Scratch scratch("archive");
  const std::string& root = scratch.Fresh();
  kv::fuzz::Input in(data, size);
  std::uint8_t mode = in.Byte();
  const Kind& kind = kKinds[mode % std::size(kKinds)];
  std::string archive = root + "/" + kind.file;
  kv::fuzz::WriteFile(archive, in.Rest());
  fs::create_directories(root + "/outside");
  kv::fuzz::WriteFile(root + "/outside/keep", "keep");
  const std::string dest = root + "/box/dest";
  fs::create_directories(dest);

  ar::Limits limits;
  limits.max_total_bytes = 64 << 20;
  limits.max_entries = 2000;
  (void)ar::List(archive, kind.format, limits);
  (void)ar::ForEach(
      archive, kind.format,
      [](const ar::Entry&, const ar::ReadContent& read) {
        return read([](std::string_view) { return kv::Status(); });
      },
      limits);

  auto before = listing(root);
  ar::ExtractOptions o;
  o.format = kind.format;
  o.label = kind.label;
  o.links = mode & 0x80 ? ar::Links::kCreate : ar::Links::kAsFile;
  o.limits = limits;
  auto st = ar::ExtractAll(archive, dest, o);

  auto after = listing(root);
  for (const auto& [path, what] : after) {
    if (path.starts_with("box/dest/")) continue;
    auto was = before.find(path);
    if (was == before.end() || was->second != what) {
      kv::fuzz::Fail("extraction touched " + path + " outside its folder");
    }
  }
  if (before.size() > after.size()) {
    for (const auto& [path, what] : before) {
      if (!after.contains(path)) kv::fuzz::Fail("extraction removed " + path);
    }
  }
  const fs::path inside = fs::weakly_canonical(dest);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!st) kv::fuzz::Fail("a failed extraction left " + it->path().string());
    if (!it->is_symlink()) continue;
    fs::path to = fs::weakly_canonical(it->path(), ec);
    auto rel = to.lexically_relative(inside).string();
    if (ec || rel.empty() || rel.starts_with("..")) {
      kv::fuzz::Fail("a link leads out of the folder: " + it->path().string());
    }
  }
  return 0;
}
