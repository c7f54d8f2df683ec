#include "api/detail/redact.h"

#include "base/strings.h"

namespace kv::api::detail {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// "token", "secret" or "password", alone or as the last word of a key: after "_" or "-"
// ("access_token"), or capitalised after a lower-case letter ("accessToken").
bool isSecretKey(std::string_view key) {
  std::string k = base::ToLower(key);
  for (std::string_view word : {"token", "secret", "password"}) {
    if (k == word) return true;
    if (k.size() <= word.size() || !k.ends_with(word)) continue;
    char before = key[key.size() - word.size() - 1];
    char first = key[key.size() - word.size()];
    if (before == '_' || before == '-' || (isUpper(first) && !isUpper(before))) return true;
  }
  return false;
}

// A key whose list holds secrets: a secret key, or one in the plural ("tokens").
bool isSecretListKey(std::string_view key) {
  if (isSecretKey(key)) return true;
  return key.size() > 1 && (key.back() == 's' || key.back() == 'S') &&
         isSecretKey(key.substr(0, key.size() - 1));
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

// Index just past the object or list that starts at `start` (or the text's end).
size_t blockEnd(std::string_view s, size_t start) {
  int depth = 0;
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] == '"') {
      i = stringEnd(s, i) - 1;
    } else if (s[i] == '{' || s[i] == '[') {
      ++depth;
    } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

// Copies the list that starts at `i` with every text and bare value in it redacted; objects in
// it keep their keys and are scanned like the rest. Returns the index just past the list.
size_t redactList(std::string_view s, size_t i, std::string& out) {
  out += s[i++];
  while (i < s.size()) {
    char c = s[i];
    if (c == ']') {
      out += c;
      return i + 1;
    }
    if (isSpace(c) || c == ',') {
      out += c;
      ++i;
    } else if (c == '[') {
      i = redactList(s, i, out);
    } else if (c == '{') {
      size_t end = blockEnd(s, i);
      out += RedactSecrets(s.substr(i, end - i));
      i = end;
    } else {
      if (c == '"') {
        i = stringEnd(s, i);
      } else {
        while (i < s.size() && s[i] != ',' && s[i] != ']' && !isSpace(s[i])) ++i;
      }
      out += "\"[redacted]\"";
    }
  }
  return i;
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
    bool secret = isSecretKey(key);
    if (!secret && !isSecretListKey(key)) continue;
    size_t value = j + 1;
    while (value < s.size() && isSpace(s[value])) ++value;
    bool list = value < s.size() && s[value] == '[';
    if (!secret && !list) continue;
    out += s.substr(i, value - i);
    i = value;
    if (list) {
      i = redactList(s, i, out);
      continue;
    }
    if (i >= s.size() || s[i] == '{') continue;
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
