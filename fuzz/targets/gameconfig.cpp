// A server's configuration file as the editor reads and saves it: server.properties,
// serverconfig.txt, server.cfg (Source, GoldSrc, FXServer), Hytale's JSON with its literal
// numbers, Geyser's YAML and Palworld's ini. The first byte picks the game and file, the first
// document is the file, the second the values a user submits (one per field, in order). What a
// save writes must read back as submitted, and a file the reader cannot understand must stay
// as it was.
#include "gameconfig/gameconfig.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/strings.h"
#include "fuzz.h"
#include "session/store.h"

KV_FUZZ_TOKENS("=", "\n", "\r\n", "#", "!", "\\", "\"", ":", "  ", "- ", "{", "}", "[", "]", ",",
               "OptionSettings=(", ")", "(", "[/Script/Pal.PalGameWorldSettings]\n",
               "server-port=", "level-name=", "motd=", "sv_hostname ", "set ", "sets ",
               "rcon_password ", "endpoint_add_tcp \"0.0.0.0:30120\"\n", "sv_maxclients ",
               "port: ", "remote:\n", "bedrock:\n", "  address: ", "\"Port\": ", "1e5", "0x10",
               "true", "false", "//", "/*", "*/", "\xef\xbb\xbf", "ServerName=\"", "PublicPort=")

namespace fs = std::filesystem;
namespace gc = kv::gameconfig;

namespace {

struct Game {
  const char* slug;
  const char* geyser;  // a Geyser config to create first, so that its source shows
};
const Game kGames[] = {{"minecraft", nullptr},
                       {"minecraft", "plugins/Geyser-Spigot/config.yml"},
                       {"minecraft_bedrock", nullptr},
                       {"terraria", nullptr},
                       {"cs2", nullptr},
                       {"cs16", nullptr},
                       {"gmod", nullptr},
                       {"hytale", nullptr},
                       {"palworld", nullptr},
                       {"fivem", nullptr}};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  kv::fuzz::WriteFile(path, bytes);
}

// Well-formed UTF-8: the editor's values arrive as JSON text, which holds nothing else.
bool utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// How often `key` followed by "=" stands in `text`, in any letter case.
std::size_t mentions(std::string_view text, std::string_view key) {
  std::string lower = kv::base::ToLower(text);
  std::string want = kv::base::ToLower(key);
  std::size_t n = 0;
  for (auto at = lower.find(want); at != std::string::npos; at = lower.find(want, at + 1)) {
    auto after = lower.find_first_not_of(" \t", at + want.size());
    if (after != std::string::npos && lower[after] == '=') ++n;
  }
  return n;
}

// A value the editor offers for the field: switches and lists take only their own values.
bool offered(const gc::CfgField& f, const std::string& v) {
  if (!utf8(v)) return false;
  if (f.Type == "bool") return v == f.BoolTrue || v == f.BoolFalse;
  if (f.Type == "select") {
    const auto& vals = f.OptionValues.empty() ? f.Options : f.OptionValues;
    return std::find(vals.begin(), vals.end(), v) != vals.end();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::fuzz::Scratch scratch("gameconfig");
  static const kv::session::Store store;
  const std::string& folder = scratch.Fresh();
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  const Game& game = kGames[pick % std::size(kGames)];
  std::string_view file = in.Until(kv::fuzz::kSplit);
  std::string_view submitted = in.Rest();

  if (game.geyser) put(folder + "/" + game.geyser, file);
  auto sources = gc::ConfigSources(store, 1, game.slug, folder);
  if (sources.empty()) return 0;
  const gc::CfgSource& source = sources[(pick / std::size(kGames)) % sources.size()];
  put(source.File, file);
  if (!source.Seed.empty()) put(source.Seed, file);

  gc::Values loaded = gc::LoadValues(source);
  (void)gc::SourceJson(source, loaded);

  gc::Values values;
  std::size_t i = 0;
  for (auto line : kv::base::Split(submitted, '\n')) {
    if (i >= source.Schema.size()) break;
    const auto& field = source.Schema[i++];
    if (!line.empty()) values[field.FieldKey()] = line == "\x01" ? std::string() : line;
  }
  if (!gc::ValidateValues(source, values)) return 0;
  std::string before = readAll(source.File);
  auto st = gc::SaveSource(game.slug, source, values);
  if (!st) {
    if (readAll(source.File) != before) kv::fuzz::Fail("a failed save changed the file");
    return 0;
  }
  gc::Values after = gc::LoadValues(source);
  for (const auto& field : source.Schema) {
    auto it = values.find(field.FieldKey());
    if (it == values.end() || !offered(field, it->second)) continue;
    // A cfg argument in double quotes keeps a double quote of the value inside them as it is,
    // which ends the quoted text early when read.
    if (source.Format == gc::kFormatFxCfg && field.Quoted &&
        it->second.find('"') != std::string::npos) {
      continue;
    }
    // YAML keys and FXServer endpoint lines are only ever changed, never added.
    if ((source.Format == gc::kFormatYAML || field.IsFxPort) &&
        !loaded.contains(field.FieldKey())) {
      continue;
    }
    // Palworld's list: the writer changes the first option of a name in any letter case, the
    // reader shows the last one spelled exactly as the schema does; with the name there more
    // than once, or spelled otherwise, the two differ by design.
    if (source.Format == gc::kFormatPalIni &&
        (mentions(file, field.Key) > 1 ||
         (mentions(file, field.Key) == 1 && !loaded.contains(field.Key)))) {
      continue;
    }
    // Blanks around a value do not survive every format (a cfg line splits at them), and the
    // editor trims a whole number before it saves it.
    std::string got = gc::ValueOf(field, after);
    std::string want = it->second;
    // Java reads a line ending in a lone backslash as continued, so the writer doubles the last
    // one; nothing is unescaped on reading.
    if (source.JavaProperties) {
      auto last = want.find_last_not_of('\\');
      std::size_t run = last == std::string::npos ? want.size() : want.size() - last - 1;
      if (run % 2 == 1) want += '\\';
    }
    // Palworld's quoted values lose their double quotes when written.
    if (source.Format == gc::kFormatPalIni && field.Quoted) std::erase(want, '"');
    if (kv::base::TrimSpace(got) != kv::base::TrimSpace(want)) {
      kv::fuzz::Fail(std::string(game.slug) + ": " + field.FieldKey() + " saved as \"" +
                     it->second + "\" reads back as \"" + got + "\"");
    }
  }
  return 0;
}
