#include "assistant/detail/xml_check.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/strings.h"

namespace kv::assistant::detail {

namespace {

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool xmlNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool xmlNameChar(unsigned char c) {
  return xmlNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool xmlCharAllowed(unsigned long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

class XmlScanner {
 public:
  explicit XmlScanner(std::string_view s) : s_(s) {}

  XmlVerdict Run() {
    while (pos_ < s_.size()) {
      std::optional<XmlVerdict> v = s_[pos_] == '<' ? markup() : text();
      if (v) return *v;
    }
    if (!open_.empty()) return XmlVerdict::kInvalid;
    return roots_ == 1 ? XmlVerdict::kOneDocument : XmlVerdict::kNotOneDocument;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  bool startsWith(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  void skipSpace() {
    while (!atEnd() && xmlSpace(s_[pos_])) ++pos_;
  }

  std::optional<std::string_view> name() {
    size_t start = pos_;
    if (atEnd() || !xmlNameStart(static_cast<unsigned char>(s_[pos_]))) return std::nullopt;
    while (!atEnd() && xmlNameChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // An entity or character reference at '&'; false when it is not a known, closed one.
  bool reference() {
    ++pos_;
    size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos) return false;
    std::string_view body = s_.substr(pos_, semi - pos_);
    pos_ = semi + 1;
    if (body.starts_with('#')) {
      body.remove_prefix(1);
      int radix = 10;
      if (body.starts_with('x')) {
        radix = 16;
        body.remove_prefix(1);
      }
      if (body.empty() || body.size() > 8) return false;
      unsigned long cp = 0;
      for (char c : body) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        cp = cp * static_cast<unsigned long>(radix) + static_cast<unsigned long>(d);
      }
      return xmlCharAllowed(cp);
    }
    return body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot";
  }

  std::optional<XmlVerdict> text() {
    bool content = false;
    while (!atEnd() && s_[pos_] != '<') {
      if (s_[pos_] == '&') {
        if (!reference()) return XmlVerdict::kInvalid;
        content = true;
        continue;
      }
      if (!xmlSpace(s_[pos_])) content = true;
      ++pos_;
    }
    if (content && open_.empty()) return XmlVerdict::kTextOutsideRoot;
    return std::nullopt;
  }

  std::optional<XmlVerdict> markup() {
    ++pos_;
    if (atEnd()) return XmlVerdict::kInvalid;
    if (s_[pos_] == '?') return instruction();
    if (startsWith("!--")) return comment();
    if (startsWith("![CDATA[")) return cdata();
    if (s_[pos_] == '!') return declaration();
    if (s_[pos_] == '/') return endTag();
    return startTag();
  }

  // <?target ...?>; the XML declaration must not name another encoding than UTF-8.
  std::optional<XmlVerdict> instruction() {
    ++pos_;
    auto target = name();
    if (!target) return XmlVerdict::kInvalid;
    size_t end = s_.find("?>", pos_);
    if (end == std::string_view::npos) return XmlVerdict::kInvalid;
    if (end != pos_ && !xmlSpace(s_[pos_])) return XmlVerdict::kInvalid;
    std::string_view body = s_.substr(pos_, end - pos_);
    pos_ = end + 2;
    if (*target != "xml") return std::nullopt;
    auto version = pseudoAttribute(body, "version");
    if (!version || (!version->empty() && *version != "1.0")) return XmlVerdict::kInvalid;
    auto encoding = pseudoAttribute(body, "encoding");
    if (!encoding || (!encoding->empty() && !base::EqualFold(*encoding, "utf-8"))) {
      return XmlVerdict::kInvalid;
    }
    return std::nullopt;
  }

  // The quoted value of `key` in an XML declaration: "" when absent, nothing when malformed.
  static std::optional<std::string_view> pseudoAttribute(std::string_view body,
                                                         std::string_view key) {
    size_t at = 0;
    while ((at = body.find(key, at)) != std::string_view::npos) {
      bool starts = at == 0 || xmlSpace(body[at - 1]);
      size_t i = at + key.size();
      at = i;
      if (!starts) continue;
      while (i < body.size() && xmlSpace(body[i])) ++i;
      if (i >= body.size() || body[i] != '=') continue;
      ++i;
      while (i < body.size() && xmlSpace(body[i])) ++i;
      if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) return std::nullopt;
      size_t close = body.find(body[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return body.substr(i + 1, close - i - 1);
    }
    return std::string_view{};
  }

  // <!-- ... -->, with no "--" inside.
  std::optional<XmlVerdict> comment() {
    pos_ += 3;
    size_t dashes = s_.find("--", pos_);
    if (dashes == std::string_view::npos) return XmlVerdict::kInvalid;
    if (dashes + 2 >= s_.size() || s_[dashes + 2] != '>') return XmlVerdict::kInvalid;
    pos_ = dashes + 3;
    return std::nullopt;
  }

  std::optional<XmlVerdict> cdata() {
    pos_ += 8;
    size_t end = s_.find("]]>", pos_);
    if (end == std::string_view::npos) return XmlVerdict::kInvalid;
    std::string_view body = s_.substr(pos_, end - pos_);
    pos_ = end + 3;
    bool content = std::any_of(body.begin(), body.end(), [](char c) { return !xmlSpace(c); });
    if (content && open_.empty()) return XmlVerdict::kTextOutsideRoot;
    return std::nullopt;
  }

  // <!DOCTYPE ...> and other declarations, with nested brackets and quoted parts.
  std::optional<XmlVerdict> declaration() {
    ++pos_;
    int depth = 1;
    char quote = 0;
    while (!atEnd()) {
      char c = s_[pos_++];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>' && --depth == 0) {
        return std::nullopt;
      }
    }
    return XmlVerdict::kInvalid;
  }

  std::optional<XmlVerdict> endTag() {
    ++pos_;
    auto n = name();
    if (!n) return XmlVerdict::kInvalid;
    skipSpace();
    if (atEnd() || s_[pos_] != '>') return XmlVerdict::kInvalid;
    ++pos_;
    if (open_.empty() || open_.back() != *n) return XmlVerdict::kInvalid;
    open_.pop_back();
    return std::nullopt;
  }

  std::optional<XmlVerdict> startTag() {
    auto n = name();
    if (!n) return XmlVerdict::kInvalid;
    // A hash set: a tag of many thousand attributes is checked in linear time.
    std::unordered_set<std::string_view> seen;
    for (;;) {
      size_t before = pos_;
      skipSpace();
      if (atEnd()) return XmlVerdict::kInvalid;
      if (startsWith("/>")) {
        pos_ += 2;
        if (open_.empty()) ++roots_;
        return std::nullopt;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        if (open_.empty()) ++roots_;
        open_.push_back(*n);
        return std::nullopt;
      }
      // Attributes are separated from the name and from each other by white space.
      if (pos_ == before) return XmlVerdict::kInvalid;
      auto attr = name();
      if (!attr) return XmlVerdict::kInvalid;
      if (!seen.insert(*attr).second) return XmlVerdict::kInvalid;
      skipSpace();
      if (atEnd() || s_[pos_] != '=') return XmlVerdict::kInvalid;
      ++pos_;
      skipSpace();
      if (atEnd() || (s_[pos_] != '"' && s_[pos_] != '\'')) return XmlVerdict::kInvalid;
      char quote = s_[pos_++];
      for (;;) {
        if (atEnd() || s_[pos_] == '<') return XmlVerdict::kInvalid;
        if (s_[pos_] == quote) break;
        if (s_[pos_] == '&') {
          if (!reference()) return XmlVerdict::kInvalid;
          continue;
        }
        ++pos_;
      }
      ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int roots_ = 0;
  std::vector<std::string_view> open_;
};

}  // namespace

XmlVerdict checkXmlDocument(std::string_view text) { return XmlScanner(text).Run(); }

}  // namespace kv::assistant::detail
