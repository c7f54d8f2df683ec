// Palworld saves: the compressed container on its own (what decompresses must compress and
// decompress to the same payload), and whole worlds walked by the co-op host fix, whose
// Level.sav and player saves hold the input's payloads. A fix that fails must leave every save
// as it was.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fuzz.h"
#include "palworld/hostfix.h"
#include "palworld/save.h"
#include "palworld/worlds.h"

KV_FUZZ_TOKENS("PlZ", "CNK", "GVAS", std::string("\x05\0\0\0None\0", 9),
               std::string("\x0f\0\0\0IntProperty\0", 16),
               std::string("\x12\0\0\0StructProperty\0", 19),
               std::string("\x11\0\0\0ArrayProperty\0", 18),
               std::string("\x0f\0\0\0MapProperty\0", 16),
               std::string("\x10\0\0\0EnumProperty\0", 17), std::string("\x05\0\0\0Guid\0", 9),
               std::string("\x0a\0\0\0PlayerUId\0", 14), std::string("\x0b\0\0\0InstanceId\0", 15),
               std::string("\x0d\0\0\0GroupSaveDataMap\0", 17), std::string("\xff\xff\xff\xff", 4),
               std::string("\0\0\0\x80", 4), std::string(16, '\0'),
               std::string("\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 16))

namespace fs = std::filesystem;
namespace pw = kv::palworld;

namespace {

constexpr std::string_view kPlayer = "A1B2C3D4E5F60718293A4B5C6D7E8F90";

std::map<std::string, std::string> tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[fs::relative(it->path(), folder).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

std::string pack(std::string_view payload, char type) {
  auto file = pw::Compress(payload, type);
  if (!file) kv::fuzz::Fail("cannot compress a payload: " + file.error().What());
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::uint8_t mode = in.Byte();
  if (mode % 4 == 0) {
    auto d = pw::Decompress(in.Rest());
    if (!d) return 0;
    auto again = pw::Decompress(pack(d->payload, d->type));
    if (!again || again->payload != d->payload || again->type != d->type) {
      kv::fuzz::Fail("a save does not survive compressing again");
    }
    return 0;
  }
  static kv::fuzz::Scratch scratch("palworld");
  const std::string& server = scratch.Fresh();
  std::string level = std::string(in.Until(kv::fuzz::kSplit));
  std::string host = std::string(in.Until(kv::fuzz::kSplit));
  std::string other = std::string(in.Rest());
  char type = mode & 4 ? pw::kZlibOnce : pw::kZlibTwice;
  std::string world = pw::ServerWorldsFolder(server) + "/0123456789ABCDEF0123456789ABCDEF";
  fs::create_directories(world + "/Players");
  kv::fuzz::WriteFile(world + "/Level.sav", pack(level, type));
  kv::fuzz::WriteFile(world + "/Players/" + std::string(pw::kHostID) + ".sav", pack(host, type));
  kv::fuzz::WriteFile(world + "/Players/" + std::string(kPlayer) + ".sav", pack(other, type));

  auto inspection = pw::Inspect(server);
  if (!inspection.available) return 0;
  auto before = tree(world);
  auto fixed = pw::ApplyHostFix(server, kPlayer, mode & 8);
  if (!fixed) {
    if (tree(world) != before) kv::fuzz::Fail("a failed fix changed the saves");
    return 0;
  }
  for (const auto& [name, bytes] : tree(world)) {
    if (name.ends_with(".sav") && !pw::Decompress(bytes)) {
      kv::fuzz::Fail("the fix wrote a save that does not decompress: " + name);
    }
  }
  return 0;
}
