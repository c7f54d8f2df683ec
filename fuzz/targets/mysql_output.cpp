// What the MySQL client prints, as the database manager reads it: the tab-separated batch form
// and the --xml form. A reply comes from the host's database server, whose contents a shared
// user or a game server may have written. Reading CR LF line ends must be the same as reading
// the text with them made LF first.
#include <string>

#include "fuzz.h"
#include "mysql/output.h"

KV_FUZZ_TOKENS("\t", "\n", "\r\n", "\\N", "NULL", "\\\\", "\\t", "\\n", "\\0",
               "<?xml version=\"1.0\"?>", "<resultset statement=\"SELECT 1\">", "</resultset>",
               "<row>", "</row>", "<field name=\"a\">", "</field>", "xsi:nil=\"true\"",
               "<field name=\"b\" xsi:nil=\"true\" />", "&amp;", "&#x41;", "&lt;")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normalized = kv::mysql::parseMysqlBatchOutput(text, true);
  std::string lf(text);
  for (auto at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at)) {
    lf.erase(at, 1);
  }
  if (kv::mysql::parseMysqlBatchOutput(lf, false) != normalized) {
    kv::fuzz::Fail("CR LF read otherwise than LF");
  }
  (void)kv::mysql::parseMysqlXmlOutput(text);
  return 0;
}
