#include "assistant/patch_text.h"

#include <nlohmann/json.hpp>

#include "assistant/detail/utf8.h"
#include "assistant/detail/xml_check.h"
#include "base/crypto.h"
#include "base/strings.h"

namespace kv::assistant {

namespace {

constexpr std::string_view kPatchTextSentenceXml =
    "XML syntax and saved revision verified; running-server behavior is not yet verified.";
constexpr std::string_view kPatchTextSentenceJson =
    "JSON syntax and saved revision verified; running-server behavior is not yet verified.";
constexpr std::string_view kPatchTextSentenceProperties =
    "Configured port ranges and saved revision verified; restart/connectivity has not been "
    "verified.";
constexpr std::string_view kPatchTextSentenceOther =
    "Text encoding and saved revision verified; application format and running-server behavior "
    "are not validated.";

// Every CRLF and lone CR as LF.
std::string patchTextLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<std::string> patchTextDecodeUTF16(std::string_view body, bool little_endian) {
  if (body.size() % 2 != 0) return Fail("invalid UTF-16 text");
  auto unit = [&](size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(body[i]);
    auto b = static_cast<unsigned char>(body[i + 1]);
    return static_cast<char16_t>(little_endian ? (b << 8) | a : (a << 8) | b);
  };
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return Fail("invalid UTF-16 surrogate");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= body.size()) return Fail("invalid UTF-16 surrogate");
      char16_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return Fail("invalid UTF-16 surrogate");
      base::AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                (static_cast<char32_t>(low) - 0xDC00));
      i += 2;
      continue;
    }
    base::AppendUTF8(out, u);
  }
  return out;
}

void patchTextPutUnit(std::string& out, char16_t u, bool little_endian) {
  char hi = static_cast<char>(u >> 8);
  char lo = static_cast<char>(u & 0xFF);
  if (little_endian) {
    out += lo;
    out += hi;
  } else {
    out += hi;
    out += lo;
  }
}

std::string patchTextEncodeUTF16(std::string_view text, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (size_t i = 0; i < text.size();) {
    auto ch = detail::utf8At(text, i);
    i += ch.len;
    if (ch.code >= 0x10000) {
      char32_t v = ch.code - 0x10000;
      patchTextPutUnit(out, static_cast<char16_t>(0xD800 + (v >> 10)), little_endian);
      patchTextPutUnit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)), little_endian);
    } else {
      patchTextPutUnit(out, static_cast<char16_t>(ch.code), little_endian);
    }
  }
  return out;
}

// The last element of a path that may use either separator.
std::string_view patchTextBaseName(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view patchTextTrim(std::string_view s) { return base::TrimSpace(s); }

Result<std::string> patchTextCheckProperties(std::string_view text) {
  std::string lines = patchTextLineFeeds(text);
  for (const auto& raw : base::Split(lines, '\n')) {
    std::string_view line = patchTextTrim(raw);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    size_t cut = line.find_first_of("=: \t");
    if (cut == std::string_view::npos) continue;
    std::string_view key = patchTextTrim(line.substr(0, cut));
    if (key != "server-port" && key != "server-portv6" && key != "query.port" &&
        key != "rcon.port") {
      continue;
    }
    std::string_view value = patchTextTrim(line.substr(cut));
    size_t lead = value.find_first_not_of("=:");
    value = patchTextTrim(lead == std::string_view::npos ? std::string_view{} : value.substr(lead));
    auto port = value.starts_with("+-") ? std::nullopt : base::ParseInt(value);
    if (!port || *port < 1 || *port > 65535) {
      return Fail("server.properties ports must be integers from 1 to 65535");
    }
  }
  return std::string(kPatchTextSentenceProperties);
}

}  // namespace

std::string aiPatchRevision(std::string_view bytes, bool exists) {
  if (!exists) return std::string(kRevisionMissing);
  return base::HexLower(base::Sha256(bytes));
}

bool aiPatchValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto ch = detail::utf8At(text, i);
    if (ch.len == 0) return false;
    i += ch.len;
  }
  return true;
}

size_t aiPatchCharCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    auto ch = detail::utf8At(text, i);
    i += ch.len == 0 ? 1 : ch.len;
  }
  return n;
}

Result<AiDecodedText> aiPatchDecode(std::string_view bytes) {
  AiDecodedText out;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    out.text = bytes.substr(3);
    out.encoding = kEncodingUTF8BOM;
  } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    bool little = bytes[0] == '\xFF';
    auto text = patchTextDecodeUTF16(bytes.substr(2), little);
    if (!text) return Fail(text.error());
    out.text = std::move(*text);
    out.encoding = little ? kEncodingUTF16LE : kEncodingUTF16BE;
  } else {
    out.text = bytes;
    out.encoding = kEncodingUTF8;
  }
  if (!aiPatchValidUTF8(out.text)) {
    return Fail("unsupported text encoding; use UTF-8 or BOM-marked UTF-16");
  }
  for (char c : out.text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 && c != '\t' && c != '\n' && c != '\r') {
      return Fail("binary/control data is not supported by text patches");
    }
  }
  return out;
}

Result<std::string> aiPatchEncode(std::string_view text, std::string_view encoding) {
  if (!aiPatchValidUTF8(text)) return Fail("replacement text is not valid UTF-8");
  if (encoding == kEncodingUTF8) return std::string(text);
  if (encoding == kEncodingUTF8BOM) return "\xEF\xBB\xBF" + std::string(text);
  if (encoding == kEncodingUTF16LE) return patchTextEncodeUTF16(text, true);
  if (encoding == kEncodingUTF16BE) return patchTextEncodeUTF16(text, false);
  return Fail("unsupported patch encoding");
}

std::string aiPatchLineEnding(std::string_view text) {
  bool crlf = false, lf = false, cr = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      crlf = true;
      ++i;
    } else if (text[i] == '\r') {
      cr = true;
    } else if (text[i] == '\n') {
      lf = true;
    }
  }
  int kinds = int{crlf} + int{lf} + int{cr};
  if (kinds > 1) return "mixed";
  if (crlf) return "CRLF";
  if (cr) return "CR";
  if (lf) return "LF";
  return "none";
}

std::string aiPatchPreferredLineEnding(std::string_view text) {
  size_t crlf = 0, lf = 0, cr = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++crlf;
      ++i;
    } else if (text[i] == '\r') {
      ++cr;
    } else if (text[i] == '\n') {
      ++lf;
    }
  }
  if (crlf > 0 && crlf >= lf && crlf >= cr) return "CRLF";
  if (cr > lf) return "CR";
  return "LF";
}

std::string aiPatchNormalize(std::string_view text, std::string_view ending) {
  std::string lf = patchTextLineFeeds(text);
  if (ending != "CRLF" && ending != "CR") return lf;
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c != '\n') {
      out += c;
    } else if (ending == "CRLF") {
      out += "\r\n";
    } else {
      out += '\r';
    }
  }
  return out;
}

std::string aiPatchDiff(std::string_view path, std::string_view old_text,
                        std::string_view new_text) {
  std::string out = "--- " + std::string(path) + "\n+++ " + std::string(path) + "\n";
  auto side = [&out](std::string_view text, char marker) {
    out += marker;
    for (char c : patchTextLineFeeds(text)) {
      out += c;
      if (c == '\n') out += marker;
    }
    out += '\n';
  };
  side(old_text, '-');
  side(new_text, '+');
  return out;
}

Result<std::string> aiPatchValidate(std::string_view path, std::string_view bytes) {
  auto decoded = aiPatchDecode(bytes);
  if (!decoded) return Fail(decoded.error());
  const std::string& text = decoded->text;
  std::string_view name = patchTextBaseName(path);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : base::ToLower(name.substr(dot));
  if (ext == ".xml") {
    switch (detail::checkXmlDocument(text)) {
      case detail::XmlVerdict::kOneDocument:
        return std::string(kPatchTextSentenceXml);
      case detail::XmlVerdict::kTextOutsideRoot:
        return Fail("patch produces text outside the XML root");
      case detail::XmlVerdict::kInvalid:
        return Fail("patch produces invalid XML");
      case detail::XmlVerdict::kNotOneDocument:
        return Fail("patch requires one complete XML document");
    }
  }
  if (ext == ".json") {
    // The parser would skip a byte order mark left inside the text; one value means no mark.
    if (std::string_view(text).starts_with("\xEF\xBB\xBF") || !nlohmann::json::accept(text)) {
      return Fail("patch produces invalid JSON");
    }
    return std::string(kPatchTextSentenceJson);
  }
  if (base::EqualFold(name, "server.properties")) return patchTextCheckProperties(text);
  return std::string(kPatchTextSentenceOther);
}

}  // namespace kv::assistant
