// What the add-on list reads from a mod or plugin jar a user dropped in or a pack downloaded:
// META-INF/mods.toml, META-INF/neoforge.mods.toml, fabric.mod.json, plugin.yml and
// paper-plugin.yml, and the jar's file name. The input chooses which entries the jar holds, in
// which order, doubled or longer than the read cap, and their texts; the jar is written to a
// scratch folder and read as the add-on list and the client-only check read it. Checked: the
// metadata is that of the first candidate present, read from its first copy and cut at the cap,
// whatever the order of entries; every value is text of the entry the way its format writes it.
#include <array>
#include <string>

#include "archive/archive.h"
#include "base/strings.h"
#include "fuzz.h"
#include "install/detail/addons.h"
#include "install/detail/pack.h"

KV_FUZZ_TOKENS("[[mods]]", "modId=\"", "displayName=\"", "version=\"", "${file.jarVersion}",
               "\"id\": \"", "\"name\": \"", "\"version\": \"", "\"environment\": \"client\"",
               "name: ", "version: ", "main: ", "'", "\"", "\n", "\r\n", "#", " = ", ": ",
               "[[dependencies.examplemod]]", "side=\"CLIENT\"", "sodium", "-1.2.3", "_", "+",
               ".jar")

namespace detail = kv::install::detail;

namespace {

constexpr std::array<const char*, 5> kEntries = {"META-INF/mods.toml", "META-INF/neoforge.mods.toml",
                                                 "fabric.mod.json", "plugin.yml",
                                                 "paper-plugin.yml"};

detail::JarMetadata parseAs(std::size_t candidate, std::string_view text) {
  if (candidate < 2) return detail::parseModsToml(text);
  if (candidate == 2) return detail::parseFabricJSON(text);
  return detail::parsePluginYml(text);
}

bool same(const detail::JarMetadata& a, const detail::JarMetadata& b) {
  return a.name == b.name && a.version == b.version && a.id == b.id;
}

void checkValues(std::size_t candidate, std::string_view text, const detail::JarMetadata& m) {
  for (const std::string* v : {&m.name, &m.version, &m.id}) {
    if (!v->empty() && text.find(*v) == std::string_view::npos) {
      kv::fuzz::Fail("a metadata value that is not in the entry");
    }
    std::string_view banned = candidate < 2 ? "'\"" : candidate == 2 ? "\"" : "'\"\r\n#";
    if (v->find_first_of(banned) != std::string::npos) {
      kv::fuzz::Fail("a metadata value runs past its quote or line");
    }
  }
  if (candidate < 2 && m.version.find("${") != std::string::npos) {
    kv::fuzz::Fail("a build template kept as a version");
  }
  if (candidate > 2) {
    if (m.id != m.name) kv::fuzz::Fail("a plugin's id is not its name");
    if (kv::base::TrimSpace(m.name) != m.name || kv::base::TrimSpace(m.version) != m.version) {
      kv::fuzz::Fail("a plugin value not trimmed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::fuzz::Scratch scratch("jar_metadata");
  kv::fuzz::Input in(data, size);
  const std::uint8_t present = in.Byte();
  const std::uint8_t layout = in.Byte();
  std::array<std::string, kEntries.size()> texts;
  for (auto& t : texts) t = std::string(in.Until(kv::fuzz::kSplit));
  const std::string file_name(in.Rest().substr(0, 200));

  // The entry made longer than the cap, and how the jar is laid out.
  const std::size_t padded = layout & 0x1f;
  const bool reversed = (layout & 0x20) != 0;
  const bool doubled = (layout & 0x40) != 0;
  const bool long_entry = padded < texts.size() && (present >> padded & 1) != 0;
  if (long_entry) {
    texts[padded].resize(detail::kMaxJarMetadataBytes + 1 + (layout >> 7) * 4096, '\n');
  }

  const std::string jar = scratch.Fresh() + "/addon.jar";
  {
    auto w = kv::archive::Writer::ToFile(jar, kv::archive::Format::kZip);
    if (!w) kv::fuzz::Fail("cannot write the jar");
    (void)(*w)->AddFile("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n");
    for (std::size_t k = 0; k < kEntries.size(); ++k) {
      std::size_t i = reversed ? kEntries.size() - 1 - k : k;
      if ((present >> i & 1) == 0) continue;
      if (!(*w)->AddFile(kEntries[i], texts[i])) kv::fuzz::Fail("cannot add an entry");
      if (doubled) (void)(*w)->AddFile(kEntries[i], "modId=\"second\"\nname: second\n");
    }
    (void)(*w)->AddFile("com/example/Main.class", std::string("\xca\xfe\xba\xbe", 4));
    if (!(*w)->Close()) kv::fuzz::Fail("cannot finish the jar");
  }

  auto got = detail::readJarMetadata(jar);
  detail::JarMetadata want;
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    if ((present >> i & 1) == 0) continue;
    std::string_view text = std::string_view(texts[i]).substr(0, detail::kMaxJarMetadataBytes);
    want = parseAs(i, text);
    if (!same(got, want)) kv::fuzz::Fail("the jar's metadata is not its first candidate's");
    checkValues(i, text, got);
    break;
  }
  if (!same(got, want)) kv::fuzz::Fail("a jar without metadata gave some");

  // Its walk is line by line, linear but slow under the sanitizers for half a megabyte.
  if (!long_entry) (void)detail::isClientOnlyJar(jar);
  std::string pretty = detail::prettyFromFileName(file_name);
  if (pretty.find_first_of("_-") != std::string::npos) kv::fuzz::Fail("a pretty name kept _ or -");
  if (kv::base::TrimSpace(pretty) != pretty) kv::fuzz::Fail("a pretty name not trimmed");
  return 0;
}
