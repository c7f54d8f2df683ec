#include "mysql/sql.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"

namespace kv::mysql {

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <class Allowed>
bool allBytes(std::string_view s, Allowed allowed) {
  return !s.empty() && s.size() <= 64 && std::ranges::all_of(s, allowed);
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::ranges::find(table, v) != table.end();
}

}  // namespace

bool isSystemSchema(std::string_view name) { return contains(systemSchemas, base::ToLower(name)); }

bool isGrantablePrivilege(std::string_view privilege) {
  std::string upper(base::TrimSpace(privilege));
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return contains(grantablePrivileges, upper);
}

bool isProtectedUser(std::string_view name) {
  return contains(protectedUsers, base::ToLower(name));
}

bool isValidIdent(std::string_view s) {
  return allBytes(s, [](char c) { return isAsciiAlnum(c) || c == '_' || c == '$'; });
}

bool isValidDbHost(std::string_view s) {
  return allBytes(
      s, [](char c) { return isAsciiAlnum(c) || c == '_' || c == '.' || c == '%' || c == '-'; });
}

std::string sqlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string sqlLiteral(const std::optional<std::string>& value) {
  if (!value) return "NULL";
  return "'" + sqlEsc(*value) + "'";
}

std::int64_t atoiDefault(std::string_view text, std::int64_t def) {
  std::string_view s = base::TrimSpace(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  // Accumulated as a negative number, whose range holds the most negative value too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    int d = c - '0';
    if (v < (kMin + d) / 10) return def;
    v = v * 10 - d;
  }
  if (negative) return v;
  if (v == kMin) return def;
  return -v;
}

}  // namespace kv::mysql
