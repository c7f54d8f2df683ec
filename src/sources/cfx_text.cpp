#include "sources/cfx_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/strings.h"

namespace kv::sources {

namespace {

struct CfxNamedEntity {
  std::string_view name;
  char32_t code;
};

constexpr std::array<CfxNamedEntity, 40> kCfxEntities = {{
    {"amp", U'&'},     {"lt", U'<'},       {"gt", U'>'},      {"quot", U'"'},    {"apos", U'\''},
    {"nbsp", 0xA0},    {"ndash", 0x2013},  {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"sbquo", 0x201A}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"hellip", 0x2026},
    {"bull", 0x2022},  {"middot", 0xB7},   {"laquo", 0xAB},   {"raquo", 0xBB},   {"copy", 0xA9},
    {"reg", 0xAE},     {"trade", 0x2122},  {"times", 0xD7},   {"divide", 0xF7},  {"deg", 0xB0},
    {"plusmn", 0xB1},  {"euro", 0x20AC},   {"pound", 0xA3},   {"yen", 0xA5},     {"cent", 0xA2},
    {"sect", 0xA7},    {"para", 0xB6},     {"larr", 0x2190},  {"rarr", 0x2192},  {"uarr", 0x2191},
    {"darr", 0x2193},  {"hearts", 0x2665}, {"check", 0x2713}, {"shy", 0xAD},     {"zwj", 0x200D},
}};

void cfxAppendUTF8(std::string& out, char32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  base::AppendUTF8(out, c);
}

// The reference at the start of `s` (just after "&"): its code point and length up to and
// including ";"; nothing when it is none we know.
std::optional<std::pair<char32_t, size_t>> cfxEntityAt(std::string_view s) {
  auto semi = s.find(';');
  if (semi == std::string_view::npos || semi == 0 || semi > 32) return std::nullopt;
  std::string_view body = s.substr(0, semi);
  if (body.front() == '#') {
    body.remove_prefix(1);
    int base = 10;
    if (!body.empty() && (body.front() == 'x' || body.front() == 'X')) {
      base = 16;
      body.remove_prefix(1);
    }
    if (body.empty() || body.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : body) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
      if (v > 0x10FFFF) v = 0x110000;  // stays out of range, never overflows
    }
    return std::make_pair(static_cast<char32_t>(v), semi + 1);
  }
  for (const auto& e : kCfxEntities) {
    if (e.name == body) return std::make_pair(e.code, semi + 1);
  }
  return std::nullopt;
}

const RE2& cfxEmojiCode() {
  static const RE2 re(R"((?i):[a-z0-9_+\-]+:)");
  return re;
}

// Elements dropped with everything inside them.
constexpr std::array<std::string_view, 16> kCfxDroppedElements = {
    "script",   "style", "iframe",   "object", "embed",  "svg",      "math",  "template",
    "noscript", "form",  "textarea", "select", "button", "frameset", "frame", "title"};

// Elements kept, without attributes.
constexpr std::array<std::string_view, 34> kCfxKeptElements = {
    "p",          "br",   "b",    "strong", "i",     "em",      "u",      "s",  "del",
    "ul",         "ol",   "li",   "h1",     "h2",    "h3",      "h4",     "h5", "h6",
    "blockquote", "code", "pre",  "hr",     "table", "thead",   "tbody",  "tr", "th",
    "td",         "div",  "span", "sub",    "sup",   "details", "summary"};

bool cfxIn(std::string_view name, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An address a link or picture may keep: http or https, a "//" address taken as https, or a
// "/" path below the forum; anything else gives "".
std::string cfxSafeAddress(std::string_view raw, std::string_view base_url) {
  std::string url(base::TrimSpace(DecodeHTMLEntities(raw)));
  if (url.starts_with("//")) return "https:" + url;
  if (url.starts_with('/')) return std::string(base_url) + url;
  if (base::StartsWithFold(url, "https://") || base::StartsWithFold(url, "http://")) return url;
  return "";
}

}  // namespace

std::string DecodeHTMLEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      if (auto e = cfxEntityAt(text.substr(i + 1))) {
        cfxAppendUTF8(out, e->first);
        i += 1 + e->second;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string cleanCfxTitle(std::string_view title) {
  static const RE2 blanks(R"(\s{2,})");
  std::string s(title);
  RE2::GlobalReplace(&s, cfxEmojiCode(), "");
  RE2::GlobalReplace(&s, blanks, " ");
  return std::string(base::TrimSpace(s));
}

bool cfxIsPaid(const std::vector<std::string>& tags, std::string_view title) {
  for (const auto& t : tags) {
    if (base::EqualFold(base::TrimSpace(t), "paid")) return true;
  }
  static const RE2 paid(R"((?i)\[\s*paid\s*\])");
  return RE2::PartialMatch(DecodeHTMLEntities(title), paid);
}

std::string cfxCookedToPlainText(std::string_view html) {
  if (html.empty()) return "";
  std::string s(html);
  for (const char* tag :
       {"aside", "script", "style", "table", "details", "blockquote", "code", "pre", "svg"}) {
    RE2 block(std::string("(?is)<") + tag + "[^>]*>.*?</" + tag + ">");
    RE2::GlobalReplace(&s, block, " ");
  }
  static const RE2 captions(
      R"re((?is)<span[^>]*\bclass\s*=\s*["'](?:filename|informations)["'][^>]*>.*?</span>)re");
  RE2::GlobalReplace(&s, captions, " ");
  static const RE2 images(R"((?i)<img[^>]*>)");
  RE2::GlobalReplace(&s, images, " ");
  static const RE2 breaks(R"((?i)<br\s*/?>|</p>|</div>|</h[1-6]>|</li>)");
  RE2::GlobalReplace(&s, breaks, "\n");
  static const RE2 tags(R"(<[^>]+>)");
  RE2::GlobalReplace(&s, tags, "");
  s = DecodeHTMLEntities(s);
  RE2::GlobalReplace(&s, cfxEmojiCode(), "");
  static const RE2 sizes(R"((?i)\S*\d+×\d+\s+\d+([.,]\d+)?\s*[KMG]?B)");
  RE2::GlobalReplace(&s, sizes, " ");
  static const RE2 blanks(R"(\s+)");
  RE2::GlobalReplace(&s, blanks, " ");
  return std::string(base::TrimSpace(s));
}

namespace {

// One tag at the start of `s` ("<" first): whether it closes, its lower-cased name, its
// attribute text and its length. Nothing when no name follows the "<" (the "<" is text then);
// a tag that never ends runs to the end of `s`.
struct CfxTag {
  bool closing = false;
  std::string name;
  std::string_view attrs;
  size_t length = 0;
  bool unterminated = false;  // no ">": as a browser does, the tag is dropped
};

std::optional<CfxTag> cfxTagAt(std::string_view s) {
  CfxTag t;
  size_t i = 1;
  if (i < s.size() && s[i] == '/') {
    t.closing = true;
    ++i;
  }
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
  if (i >= s.size() || !alpha(s[i])) return std::nullopt;
  size_t name_start = i;
  while (i < s.size() && alnum(s[i])) ++i;
  t.name = base::ToLower(s.substr(name_start, i - name_start));
  size_t attrs_start = i;
  while (i < s.size() && s[i] != '>') {
    if (s[i] == '"' || s[i] == '\'') {
      auto end = s.find(s[i], i + 1);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else {
      ++i;
    }
  }
  t.attrs = s.substr(attrs_start, std::min(i, s.size()) - attrs_start);
  t.length = i < s.size() ? i + 1 : s.size();
  t.unterminated = i >= s.size();
  return t;
}

// Where the element `name` that starts at `from` ends: just past its closing tag, or the end.
size_t cfxElementEnd(std::string_view html, size_t from, std::string_view name) {
  for (size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    std::string_view rest = html.substr(at + 2);
    if (base::StartsWithFold(rest, name)) {
      auto close = html.find('>', at);
      return close == std::string_view::npos ? html.size() : close + 1;
    }
  }
  return html.size();
}

}  // namespace

std::string SanitizeCfxHTML(std::string_view html, std::string_view base_url) {
  static const RE2 attr_re(
      R"re(([A-Za-z_:][-A-Za-z0-9_:.]*)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?)re");
  const std::string base = [&] {
    std::string b(base_url);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }();
  std::string out;
  out.reserve(html.size());
  std::string text;  // text waiting to be decoded and escaped
  auto flush = [&] {
    out += base::EscapeHTML(DecodeHTMLEntities(text));
    text.clear();
  };
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      text.push_back(html[i++]);
      continue;
    }
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      auto end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      auto end = html.find('>', i);
      i = end == std::string_view::npos ? html.size() : end + 1;
      continue;
    }
    auto tag = cfxTagAt(rest);
    if (!tag) {
      text.push_back(html[i++]);  // a lone "<" is text
      continue;
    }
    flush();
    i += tag->length;
    if (tag->unterminated) break;
    const std::string& name = tag->name;
    if (cfxIn(name, kCfxDroppedElements)) {
      if (!tag->closing) i = cfxElementEnd(html, i, name);
      continue;
    }
    std::string href, src, alt;
    if (!tag->closing && (name == "a" || name == "img")) {
      re2::StringPiece attrs(tag->attrs.data(), tag->attrs.size());
      std::string key, dq, sq, bare;
      while (RE2::FindAndConsume(&attrs, attr_re, &key, &dq, &sq, &bare)) {
        std::string value = !dq.empty() ? dq : (!sq.empty() ? sq : bare);
        key = base::ToLower(key);
        if (name == "a" && key == "href") href = cfxSafeAddress(value, base);
        if (name == "img" && key == "src") src = cfxSafeAddress(value, base);
        if (name == "img" && key == "alt") alt = DecodeHTMLEntities(value);
        dq.clear();
        sq.clear();
        bare.clear();
      }
    }
    if (name == "a") {
      if (tag->closing) {
        out += "</a>";
      } else if (href.empty()) {
        out += "<a>";
      } else {
        out += "<a href=\"" + base::EscapeHTML(href) +
               "\" rel=\"noopener noreferrer nofollow\" target=\"_blank\">";
      }
    } else if (name == "img") {
      if (!tag->closing && !src.empty()) {
        out += "<img src=\"" + base::EscapeHTML(src) + "\" alt=\"" + base::EscapeHTML(alt) +
               "\" loading=\"lazy\" referrerpolicy=\"no-referrer\">";
      }
    } else if (cfxIn(name, kCfxKeptElements)) {
      if (name == "br" || name == "hr") {
        if (!tag->closing) out += "<" + name + ">";
      } else {
        out += (tag->closing ? "</" : "<") + name + ">";
      }
    }
  }
  flush();
  return out;
}

}  // namespace kv::sources
