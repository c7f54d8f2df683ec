// A strict, non-validating XML tokenizer that answers one question about a patched file: is it
// exactly one well-formed document? Text outside the root element and more or fewer than one
// root are told apart from a broken token.
#pragma once

#include <string_view>

namespace kv::assistant::detail {

enum class XmlVerdict {
  kOneDocument,      // one root element, every element closed
  kTextOutsideRoot,  // character data other than white space outside the root
  kInvalid,          // a broken token, a mismatched end tag, or the input ends inside one
  kNotOneDocument,   // no root element, or more than one
};

// `text` is UTF-8 without control characters (other than tab, line feed, carriage return).
XmlVerdict checkXmlDocument(std::string_view text);

}  // namespace kv::assistant::detail
