#include "api/detail/redact.h"

#include "base/strings.h"

namespace kv::api::detail {

namespace {

bool isSecretKey(std::string_view key) {
  std::string k = base::ToLower(key);
  for (std::string_view word : {"token", "secret", "password"}) {
    if (k == word) return true;
    std::string suffix = "_" + std::string(word);
    if (k.size() > suffix.size() && k.ends_with(suffix)) return true;
  }
  return false;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that starts with the quote at `start` (or the text's end).
size_t stringEnd(std::string_view s, size_t start) {
  for (size_t i = start + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

}  // namespace

std::string RedactSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    size_t end = stringEnd(s, i);
    std::string_view token = s.substr(i, end - i);
    out += token;
    i = end;
    // A key is a string followed by a colon.
    size_t j = i;
    while (j < s.size() && isSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != ':' || token.size() < 2) continue;
    std::string_view key = token.substr(1, token.size() - 2);
    if (!isSecretKey(key)) continue;
    ++j;
    while (j < s.size() && isSpace(s[j])) ++j;
    out += s.substr(i, j - i);
    i = j;
    if (i >= s.size() || s[i] == '{' || s[i] == '[') continue;
    if (s[i] == '"') {
      i = stringEnd(s, i);
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
    }
    out += "\"[redacted]\"";
  }
  return out;
}

std::string Excerpt(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…";
}

}  // namespace kv::api::detail
