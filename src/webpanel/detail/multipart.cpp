#include "webpanel/detail/multipart.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace kv::webpanel::detail {

namespace {

// A delimiter line is the delimiter followed by "--" (the last one) or by optional blanks and
// the line end; anything else after it is content that merely looks alike.
bool delimiterAt(std::string_view body, size_t after) {
  std::string_view rest = body.substr(after);
  if (rest.starts_with("--")) return true;
  size_t pad = 0;
  while (pad < rest.size() && (rest[pad] == ' ' || rest[pad] == '\t')) ++pad;
  return rest.substr(pad, 2) == "\r\n";
}

// The first delimiter line in `body` from `from`: the position after the delimiter.
std::optional<size_t> findDelimiter(std::string_view body, std::string_view inner, size_t from) {
  for (size_t at = body.find(inner, from); at != std::string_view::npos;
       at = body.find(inner, at + 1)) {
    if (delimiterAt(body, at + inner.size())) return at;
  }
  return std::nullopt;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// "type/subtype; a=b; c=\"d\"": the lower-case media type and its parameters (names lower-case).
Result<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> multipartMediaType(
    std::string_view text) {
  size_t semi = text.find(';');
  std::string type = base::ToLower(base::TrimSpace(text.substr(0, semi)));
  if (type.empty()) return Fail("no media type");
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view rest = semi == std::string_view::npos ? "" : text.substr(semi + 1);
  while (true) {
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return Fail("malformed parameter");
    std::string key = base::ToLower(base::TrimSpace(rest.substr(0, eq)));
    if (key.empty()) return Fail("malformed parameter");
    for (char c : key) {
      if (!isTokenChar(c)) return Fail("malformed parameter");
    }
    rest = base::TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return Fail("unterminated quoted parameter");
      rest.remove_prefix(i);
      rest = base::TrimSpace(rest);
      if (!rest.empty() && rest.front() != ';') return Fail("malformed parameter");
    } else {
      size_t end = rest.find(';');
      value = std::string(base::TrimSpace(rest.substr(0, end)));
      rest = end == std::string_view::npos ? "" : rest.substr(end);
    }
    if (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
    for (const auto& [k, v] : params) {
      if (k == key) return Fail("duplicate parameter " + key);
    }
    params.emplace_back(std::move(key), std::move(value));
  }
  return std::pair{std::move(type), std::move(params)};
}

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> formBoundary(std::string_view content_type) {
  auto mt = multipartMediaType(content_type);
  if (!mt) return Fail(mt.error());
  if (mt->first != "multipart/form-data") return Fail("not a form upload");
  auto b = param(mt->second, "boundary");
  if (!b || b->empty() || b->size() > 70) return Fail("no usable boundary");
  return *b;
}

Result<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view boundary,
                                             const MultipartLimits& limits) {
  const std::string delim = "--" + std::string(boundary);
  const std::string inner = "\r\n" + delim;
  // The first delimiter opens the body or follows the preamble on a line of its own.
  size_t at;
  if (body.starts_with(delim) && delimiterAt(body, delim.size())) {
    at = delim.size();
  } else {
    auto found = findDelimiter(body, inner, 0);
    if (!found) return Fail("no multipart delimiter");
    at = *found + inner.size();
  }
  std::vector<FormPart> parts;
  while (true) {
    std::string_view rest = body.substr(at);
    if (rest.starts_with("--")) return parts;  // closing delimiter
    // Transport padding, then the line end.
    size_t pad = 0;
    while (pad < rest.size() && (rest[pad] == ' ' || rest[pad] == '\t')) ++pad;
    if (rest.substr(pad, 2) != "\r\n") return Fail("malformed multipart delimiter");
    rest.remove_prefix(pad + 2);
    if (parts.size() >= limits.max_parts) return Fail("too many parts");

    std::string_view head;
    std::string_view content;
    if (rest.starts_with("\r\n")) {
      content = rest.substr(2);  // a part without headers
    } else {
      size_t head_end = rest.substr(0, limits.max_header_bytes + 4).find("\r\n\r\n");
      if (head_end == std::string_view::npos) return Fail("part headers too long or unterminated");
      head = rest.substr(0, head_end);
      content = rest.substr(head_end + 4);
    }
    size_t content_at = static_cast<size_t>(content.data() - body.data());
    auto found = findDelimiter(body, inner, content_at);
    if (!found) return Fail("unterminated part");
    size_t end = *found - content_at;

    FormPart part;
    part.content = content.substr(0, end);
    bool disposition = false;
    for (const auto& line : base::Split(head, '\n')) {
      std::string_view l = line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) return Fail("malformed part header");
      std::string key = base::ToLower(base::TrimSpace(l.substr(0, colon)));
      std::string_view value = base::TrimSpace(l.substr(colon + 1));
      if (key == "content-disposition") {
        auto mt = multipartMediaType(value);
        if (!mt || mt->first != "form-data") return Fail("not a form-data part");
        part.name = param(mt->second, "name").value_or("");
        part.filename = param(mt->second, "filename");
        disposition = true;
      } else if (key == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) return Fail("part without Content-Disposition");
    parts.push_back(std::move(part));
    at = *found + inner.size();
  }
}

const FormPart* formFile(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts) {
    // An empty file name marks a plain value, as browsers send a file field left empty.
    if (p.name == name && p.filename && !p.filename->empty()) return &p;
  }
  return nullptr;
}

}  // namespace kv::webpanel::detail
