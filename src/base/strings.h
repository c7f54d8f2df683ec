// Small text helpers shared by every component.
#pragma once

#include <cstdint>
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
// "1023 B", "1.5 KB", ... "1024.0 TB": steps of 1024, one decimal from KB on; a negative count
// stays in bytes.
std::string HumanBytes(std::int64_t n);
// `s` for HTML text or a quoted attribute: & < > " ' as &amp; &lt; &gt; &quot; &#39;.
std::string EscapeHTML(std::string_view s);
// True when every byte is printable ASCII (32..126).
bool IsPrintableASCII(std::string_view s);

// `s` for a URL query (form encoding): letters, digits and "-._~" stay, a blank becomes "+",
// every other byte %XX in capitals.
std::string QueryEscape(std::string_view s);

// Length of the valid UTF-8 sequence at s[i] (shortest form, no surrogate), with its code point
// in `cp`; 0 when the bytes there are not one.
std::size_t UTF8At(std::string_view s, std::size_t i, std::uint32_t& cp);
// True when all of `s` is valid UTF-8 as UTF8At reads it.
bool IsValidUTF8(std::string_view s);
// Appends the code point `cp` (at most U+10FFFF) in UTF-8.
void AppendUTF8(std::string& out, std::uint32_t cp);
// Appends `s` as a JSON string that is safe inside HTML and JavaScript too: quotes, backslashes
// and control bytes escaped (\b \f \n \r \t in short form), "<", ">" and "&" as \u00XX,
// U+2028 and U+2029 escaped, and each byte that is not valid UTF-8 as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace kv::base
