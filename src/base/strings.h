// Small text helpers shared by every component.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::base {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWithFold(std::string_view s, std::string_view prefix);
bool ContainsFold(std::string_view haystack, std::string_view needle);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Decimal integer of the whole text (leading sign allowed), nothing else.
std::optional<long long> ParseInt(std::string_view s);
// Decimal floating-point number of the whole text.
std::optional<double> ParseDouble(std::string_view s);
// Shortest decimal form that reads back as the same double (printf "%g" as Go prints it).
std::string FormatShortest(double v);
// The text in double quotes with quotes, backslashes and control bytes escaped ("%q").
std::string Quote(std::string_view s);
// True when every byte is printable ASCII (32..126).
bool IsPrintableASCII(std::string_view s);

}  // namespace kv::base
