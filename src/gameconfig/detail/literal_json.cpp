#include "gameconfig/detail/literal_json.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace kv::gameconfig::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint32_t kReplacement = 0xFFFD;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<JsonValue> Value(std::size_t& pos, int depth) {
    pos = SkipJsonSpace(s_, pos);
    if (pos >= s_.size() || depth > kMaxJsonDepth) return std::nullopt;
    JsonValue v;
    v.begin = pos;
    char c = s_[pos];
    bool ok = false;
    if (c == '{') {
      v.kind = JsonValue::Kind::Object;
      ok = object(v, pos, depth);
    } else if (c == '[') {
      v.kind = JsonValue::Kind::Array;
      ok = array(v, pos, depth);
    } else if (c == '"') {
      v.kind = JsonValue::Kind::String;
      ok = string(v.text, pos);
    } else if (c == '-' || isDigit(c)) {
      v.kind = JsonValue::Kind::Number;
      ok = number(v.text, pos);
    } else if (literal(pos, "true")) {
      v.kind = JsonValue::Kind::Bool, v.boolean = true, ok = true;
    } else if (literal(pos, "false")) {
      v.kind = JsonValue::Kind::Bool, ok = true;
    } else if (literal(pos, "null")) {
      ok = true;
    }
    if (!ok) return std::nullopt;
    v.end = pos;
    return v;
  }

 private:
  bool literal(std::size_t& pos, std::string_view word) {
    if (s_.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }

  bool object(JsonValue& v, std::size_t& pos, int depth) {
    ++pos;  // '{'
    pos = SkipJsonSpace(s_, pos);
    if (pos < s_.size() && s_[pos] == '}') {
      ++pos;
      return true;
    }
    for (;;) {
      pos = SkipJsonSpace(s_, pos);
      if (pos >= s_.size() || s_[pos] != '"') return false;
      std::string name;
      if (!string(name, pos)) return false;
      pos = SkipJsonSpace(s_, pos);
      if (pos >= s_.size() || s_[pos] != ':') return false;
      ++pos;
      auto member = Value(pos, depth + 1);
      if (!member) return false;
      v.members.emplace_back(std::move(name), std::move(*member));
      pos = SkipJsonSpace(s_, pos);
      if (pos >= s_.size()) return false;
      if (s_[pos] == '}') {
        ++pos;
        return true;
      }
      if (s_[pos] != ',') return false;
      ++pos;
    }
  }

  bool array(JsonValue& v, std::size_t& pos, int depth) {
    ++pos;  // '['
    pos = SkipJsonSpace(s_, pos);
    if (pos < s_.size() && s_[pos] == ']') {
      ++pos;
      return true;
    }
    for (;;) {
      auto item = Value(pos, depth + 1);
      if (!item) return false;
      v.items.push_back(std::move(*item));
      pos = SkipJsonSpace(s_, pos);
      if (pos >= s_.size()) return false;
      if (s_[pos] == ']') {
        ++pos;
        return true;
      }
      if (s_[pos] != ',') return false;
      ++pos;
    }
  }

  bool number(std::string& out, std::size_t& pos) {
    std::size_t start = pos;
    if (s_[pos] == '-') ++pos;
    if (pos >= s_.size() || !isDigit(s_[pos])) return false;
    if (s_[pos] == '0') {
      ++pos;
    } else {
      while (pos < s_.size() && isDigit(s_[pos])) ++pos;
    }
    if (pos < s_.size() && s_[pos] == '.') {
      ++pos;
      if (pos >= s_.size() || !isDigit(s_[pos])) return false;
      while (pos < s_.size() && isDigit(s_[pos])) ++pos;
    }
    if (pos < s_.size() && (s_[pos] == 'e' || s_[pos] == 'E')) {
      ++pos;
      if (pos < s_.size() && (s_[pos] == '+' || s_[pos] == '-')) ++pos;
      if (pos >= s_.size() || !isDigit(s_[pos])) return false;
      while (pos < s_.size() && isDigit(s_[pos])) ++pos;
    }
    out.assign(s_.substr(start, pos - start));
    return true;
  }

  bool hex4(std::size_t pos, std::uint32_t& out) const {
    if (pos + 4 > s_.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s_[pos + k];
      int d = isDigit(c)               ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  bool string(std::string& out, std::size_t& pos) {
    ++pos;  // opening quote
    out.clear();
    while (pos < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos + 1 >= s_.size()) return false;
        char e = s_[pos + 1];
        pos += 2;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(pos, cp)) return false;
            pos += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              std::uint32_t lo;
              if (pos + 1 < s_.size() && s_[pos] == '\\' && s_[pos + 1] == 'u' &&
                  hex4(pos + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                pos += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                cp = kReplacement;
              }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              cp = kReplacement;
            }
            base::AppendUTF8(out, cp);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      std::uint32_t cp;
      std::size_t n = base::UTF8At(s_, pos, cp);
      if (n == 0) {
        base::AppendUTF8(out, kReplacement);
        ++pos;
      } else {
        out.append(s_.substr(pos, n));
        pos += n;
      }
    }
    return false;
  }

  std::string_view s_;
};


void encode(std::string& out, const JsonValue& v, int level) {
  using K = JsonValue::Kind;
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(lvl) * 2, ' ');
  };
  switch (v.kind) {
    case K::Null:
      out += "null";
      return;
    case K::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case K::Number:
      out += v.text;
      return;
    case K::String:
      base::AppendJSONString(out, v.text);
      return;
    case K::Array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        newline(level + 1);
        encode(out, v.items[i], level + 1);
      }
      newline(level);
      out += ']';
      return;
    case K::Object: {
      // The last of repeated names counts, as when the document is read.
      std::vector<const std::pair<std::string, JsonValue>*> members;
      for (const auto& m : v.members) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return a->first < b->first; });
      std::vector<const std::pair<std::string, JsonValue>*> unique;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        unique.push_back(members[i]);
      }
      if (unique.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < unique.size(); ++i) {
        if (i > 0) out += ',';
        newline(level + 1);
        base::AppendJSONString(out, unique[i]->first);
        out += ": ";
        encode(out, unique[i]->second, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

JsonValue JsonValue::Number(std::string literal) {
  JsonValue v;
  v.kind = Kind::Number;
  v.text = std::move(literal);
  return v;
}

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

void JsonValue::Set(const std::string& name, JsonValue v) {
  std::erase_if(members, [&](const auto& m) { return m.first == name; });
  members.emplace_back(name, std::move(v));
}

std::size_t SkipJsonSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

std::optional<JsonValue> ParseJsonValue(std::string_view text, std::size_t& pos) {
  return Parser(text).Value(pos, 0);
}

std::string EncodeJson(const JsonValue& v) {
  std::string out;
  encode(out, v, 0);
  return out;
}

}  // namespace kv::gameconfig::detail
