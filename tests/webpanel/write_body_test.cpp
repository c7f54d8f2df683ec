// The save body's streaming decoder reads what the lenient body reader reads, however the body
// is cut into pieces.
#include "webpanel/detail/write_body.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/strings.h"

namespace kv::webpanel::detail {
namespace {

struct Decoded {
  std::string path, content;
};

// What the panel's lenient reading gives: keys without regard to case, the last text wins,
// anything malformed or nested too deep reads as empty fields.
Decoded Lenient(const std::string& body) {
  Decoded out;
  auto j = base::ParseOrderedJsonBounded(body);
  if (!j || !j->is_object()) return out;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) continue;
    if (base::EqualFold(k, "path")) out.path = v.get<std::string>();
    if (base::EqualFold(k, "content")) out.content = v.get<std::string>();
  }
  return out;
}

Decoded Streamed(const std::string& body, size_t piece) {
  std::string content;
  WriteBodyDecoder d({.begin = [&] { return content.clear(), Ok(); },
                      .write = [&](std::string_view b) { return content.append(b), Ok(); }});
  for (size_t i = 0; i < body.size(); i += piece) EXPECT_TRUE(d.Feed(body.substr(i, piece)));
  EXPECT_TRUE(d.Finish());
  if (d.Malformed()) return {};
  return {d.Path(), content};
}

TEST(WriteBodyDecoder, ReadsWhatTheLenientReaderReads) {
  const std::string cases[] = {
      R"({"path":"/a.txt","content":"hello"})",
      R"({"CONTENT":"first","Path":"/b","content":"second","other":[1,{"content":"no"}]})",
      R"( { "content" : "tab\there \"quoted\" \\ \/ \b\f\n\r \u00e9 \u20ac \ud83d\ude00" , "path":"/c" } )",
      R"({"path":"/d","content":7,"x":null,"y":true,"z":-1.5e3})",
      R"({"path":"/e","content":"kept","content":{"nested":"object"}})",
      R"({})",
      "",
      "not json",
      R"([1,2])",
      R"({"path":"/f","content":"cut)",
      R"({"path":"/g","content":"x"} trailing)",
      R"({"path":"/h","content":"lone \ud83d"})",
      R"({"path":"/i","content":"ctl )" "\x01" R"("})",
      R"({"path":"/j","content":"x",})",
      R"({"path":"/k" "content":"x"})",
      R"({"path":"/l","content":01})",
      R"({"path":"/m","skip":)" + std::string(100, '[') + std::string(100, ']') + R"(,"content":"d"})",
      R"({"path":"/n","skip":)" + std::string(60, '[') + std::string(60, ']') + R"(,"content":"d"})",
      R"({"path":"/o","content":")" + std::string(300'000, 'y') + R"("})",
  };
  for (const auto& body : cases) {
    Decoded want = Lenient(body);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, body.size() + 1}) {
      if (piece == 0) continue;
      Decoded got = Streamed(body, piece);
      EXPECT_EQ(got.path, want.path) << body.substr(0, 80) << " in pieces of " << piece;
      EXPECT_EQ(got.content, want.content) << body.substr(0, 80) << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace kv::webpanel::detail
