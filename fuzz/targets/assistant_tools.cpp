// What the assistant's model sends back: a tool call's JSON arguments, the texts a tool's answer
// is cut to fit a request from, and the XML files its patches write, which the strict XML check
// reads. The input is the arguments and an XML text; a small tree built from the input's bytes is
// checked as well. Checked: an argument is a text exactly when it is a JSON string and a number
// exactly when it is a JSON number (its integer part, held within 64 bits); a cut text keeps to
// its budget, keeps whole UTF-8 sequences and is the text itself when it fits; a well-formed tree
// is one document, two of them are not one, text after it is text outside the root, and any cut
// of its end is broken; a document with white space after it is the same document.
#include <cmath>
#include <limits>
#include <string>

#include "assistant/detail/xml_check.h"
#include "assistant/patch_text.h"
#include "assistant/tool_result.h"
#include "base/json.h"
#include "fuzz.h"

KV_FUZZ_TOKENS("{\"path\":\"server.properties\",\"lines\":200}", "\"path\"", "\"lines\"",
               "\"command\"", "\"action\"", "1e300", "-1e300", "9223372036854775808",
               "-9223372036854775809", "1.5", "-0.5", "NaN", "null", "true", "<?xml version=\"1.0\"?>",
               "<!DOCTYPE a>", "<a>", "</a>", "<b/>", "<!--", "-->", "<![CDATA[", "]]>", "&amp;",
               "&#x41;", "&#0;", "<?pi?>", "=\"v\"", "xmlns:x=\"u\"", "\xc3\xa9", "\xf0\x9f\x98\x80")

namespace as = kv::assistant;
using as::detail::XmlVerdict;

namespace {

void checkArgs(std::string_view raw) {
  auto args = as::ToolArgs::Parse(raw);
  auto json = kv::base::ParseJson(raw);
  for (const char* name : {"path", "lines", "command", "action", ""}) {
    const kv::base::Json* v = nullptr;
    if (json && json->is_object()) {
      if (auto it = json->find(name); it != json->end()) v = &*it;
    }
    std::string text = args.Text(name);
    if (v != nullptr && v->is_string() ? text != v->get<std::string>() : !text.empty()) {
      kv::fuzz::Fail("an argument read as text that is not a JSON string");
    }
    auto number = args.Number(name);
    if (number.has_value() != (v != nullptr && v->is_number())) {
      kv::fuzz::Fail("an argument read as a number that is not a JSON number");
    }
    if (number && v->is_number_float()) {
      double d = std::trunc(v->get<double>());
      if (d > -9e18 && d < 9e18 && static_cast<double>(*number) != d) {
        kv::fuzz::Fail("a number argument not its integer part");
      }
    }
  }
}

void checkClamp(std::string_view text, long budget) {
  std::string cut = as::clampMiddle(text, budget);
  if (budget >= 0 && static_cast<std::size_t>(budget) >= text.size() && cut != text) {
    kv::fuzz::Fail("a text that fits was cut");
  }
  if (budget >= 0 && cut.size() > static_cast<std::size_t>(budget)) {
    kv::fuzz::Fail("a cut text over its budget");
  }
  if (as::aiPatchValidUTF8(text) && !as::aiPatchValidUTF8(cut)) {
    kv::fuzz::Fail("cutting a text split a UTF-8 sequence");
  }
}

// A well-formed element tree spelled by the input's bytes.
void tree(kv::fuzz::Input& in, std::string& out, int depth) {
  static const char* kNames[] = {"a", "server", "x:y", "_n-1.2", "\xc3\xa9l"};
  std::string name = kNames[in.Byte() % 5];
  out += "<" + name;
  if (std::uint8_t b = in.Byte(); b % 3 == 0) out += " k=\"v &amp; '\"";
  if (std::uint8_t b = in.Byte(); b % 4 == 0) {
    out += "/>";
    return;
  }
  out += ">";
  int children = depth < 4 ? in.Byte() % 4 : 0;
  for (int i = 0; i < children; ++i) {
    switch (in.Byte() % 5) {
      case 0: out += "text &lt; &#x41;"; break;
      case 1: out += "<!-- note -->"; break;
      case 2: out += "<![CDATA[<not/> a tag]]>"; break;
      case 3: out += "\r\n\t"; break;
      default: tree(in, out, depth + 1);
    }
  }
  out += "</" + name + ">";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  std::string_view raw = in.Until(kv::fuzz::kSplit);
  checkArgs(raw);
  const long budget = static_cast<long>(in.Byte()) * 8 - 16;
  std::string_view xml = in.Until(kv::fuzz::kSplit);
  checkClamp(raw, budget);
  checkClamp(xml, budget * 4);

  if (as::aiPatchValidUTF8(xml)) {
    auto v = as::detail::checkXmlDocument(xml);
    if (v == XmlVerdict::kOneDocument &&
        as::detail::checkXmlDocument(std::string(xml) + " \r\n\t") != v) {
      kv::fuzz::Fail("white space after a document changed it");
    }
  }

  std::string doc;
  tree(in, doc, 0);
  if (as::detail::checkXmlDocument(doc) != XmlVerdict::kOneDocument) {
    kv::fuzz::Fail("a well-formed tree is not one document: " + doc);
  }
  if (as::detail::checkXmlDocument("<?xml version=\"1.0\"?>\n" + doc) != XmlVerdict::kOneDocument) {
    kv::fuzz::Fail("a declared well-formed tree is not one document: " + doc);
  }
  if (as::detail::checkXmlDocument(doc + doc) != XmlVerdict::kNotOneDocument) {
    kv::fuzz::Fail("two roots read as one document: " + doc);
  }
  if (as::detail::checkXmlDocument(doc + "x") != XmlVerdict::kTextOutsideRoot) {
    kv::fuzz::Fail("text after the root not told apart: " + doc);
  }
  std::size_t cut = doc.size() - 1 - in.Byte() % doc.size();
  if (as::detail::checkXmlDocument(std::string_view(doc).substr(0, cut)) == XmlVerdict::kOneDocument) {
    kv::fuzz::Fail("a cut tree read as one document: " + doc.substr(0, cut));
  }
  return 0;
}
