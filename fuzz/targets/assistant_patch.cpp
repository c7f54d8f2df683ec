// The assistant's patch text: a file's bytes decoded by their byte order mark, line endings
// found and converted, and patched bytes validated by file kind. Text that decodes must encode
// back to the same bytes; a diff and a normalized text are built for anything decoded.
#include <string>

#include "assistant/patch_text.h"
#include "fuzz.h"

KV_FUZZ_TOKENS("\xef\xbb\xbf", "\xff\xfe", "\xfe\xff", "\r\n", "\r", "\n", "\t", "<?xml", "<a>",
               "</a>", "<!--", "-->", "<![CDATA[", "]]>", "<!DOCTYPE", "&amp;", "&#x0;", "{", "}",
               "[", "]", "\"k\":", "=", "#", "server-port=", "\xed\xa0\x80", "\xf4\x90\x80\x80",
               "\xc0\x80", std::string("\0", 1), std::string("\xd8\x00", 2),
               std::string("\x00\xd8", 2))

namespace as = kv::assistant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* kPaths[] = {"server.properties",
                                 "config/app.json",
                                 "plugins/a/config.xml",
                                 "server.cfg",
                                 "whitelist.json",
                                 "config.yml",
                                 "a.txt",
                                 "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini"};
  kv::fuzz::Input in(data, size);
  std::uint8_t pick = in.Byte();
  std::string_view bytes = in.Rest();
  (void)as::aiPatchRevision(bytes, true);
  (void)as::aiPatchValidate(kPaths[pick % std::size(kPaths)], bytes);
  (void)as::aiPatchCharCount(bytes);
  auto text = as::aiPatchDecode(bytes);
  if (!text) return 0;
  if (!as::aiPatchValidUTF8(text->text)) kv::fuzz::Fail("decoded text is not UTF-8");
  auto encoded = as::aiPatchEncode(text->text, text->encoding);
  if (!encoded || *encoded != bytes) kv::fuzz::Fail("decoded text does not encode back");
  (void)as::aiPatchLineEnding(text->text);
  std::string ending = as::aiPatchPreferredLineEnding(text->text);
  std::string normal = as::aiPatchNormalize(text->text, ending);
  if (as::aiPatchNormalize(normal, ending) != normal) kv::fuzz::Fail("normalizing is not stable");
  (void)as::aiPatchDiff(kPaths[pick % std::size(kPaths)], text->text, normal);
  return 0;
}
