#include "mysql/output.h"

#include <pugixml.hpp>

namespace kv::mysql {

namespace {

std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

Cell batchCell(std::string_view raw) {
  if (raw == "\\N" || raw == "NULL") return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      switch (raw[i + 1]) {
        case '\\':
          out += '\\';
          ++i;
          continue;
        case 'n':
          out += '\n';
          ++i;
          continue;
        case 't':
          out += '\t';
          ++i;
          continue;
        case '0':
          out += '\0';
          ++i;
          continue;
        default:
          break;
      }
    }
    out += raw[i];
  }
  return out;
}

// The text of a field element: its character data, kept byte for byte.
std::string fieldText(const pugi::xml_node& field) {
  std::string out;
  for (const auto& child : field.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

}  // namespace

QueryResult parseMysqlBatchOutput(std::string_view text, bool normalize_line_ends) {
  std::string normalized;
  if (normalize_line_ends) {
    normalized.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      normalized += text[i];
    }
    text = normalized;
  }
  auto lines = splitAt(text, '\n');
  if (lines.back().empty()) lines.pop_back();
  QueryResult result;
  if (lines.empty()) return result;
  result.columns = splitAt(lines[0], '\t');
  if (lines.size() == 1) return result;
  result.rows.emplace();
  result.rows->reserve(lines.size() - 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    Row row;
    for (const auto& cell : splitAt(lines[i], '\t')) row.push_back(batchCell(cell));
    result.rows->push_back(std::move(row));
  }
  return result;
}

Result<QueryResult> parseMysqlXmlOutput(std::string_view text) {
  // Every result set is a document of its own, each opened by an XML declaration. Cell text
  // cannot hold one: the client writes '<' in data as an entity.
  constexpr std::string_view kDecl = "<?xml";
  std::vector<std::string_view> docs;
  size_t pos = text.find(kDecl);
  if (pos == std::string_view::npos) {
    if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return Fail("unexpected output from the MySQL client");
    }
    return QueryResult{};
  }
  if (text.substr(0, pos).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return Fail("unexpected output from the MySQL client");
  }
  while (pos != std::string_view::npos) {
    size_t next = text.find(kDecl, pos + kDecl.size());
    docs.push_back(text.substr(pos, next == std::string_view::npos ? next : next - pos));
    pos = next;
  }

  // No line-end or white-space normalisation: cells come back exactly as stored.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata;
  QueryResult result;
  for (std::string_view doc_text : docs) {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(doc_text.data(), doc_text.size(), kOptions, pugi::encoding_utf8);
    if (!parsed) {
      return Fail(std::string("unreadable output from the MySQL client: ") + parsed.description());
    }
    auto set = doc.child("resultset");
    if (!set) return Fail("unexpected output from the MySQL client");
    auto first = set.child("row");
    if (!first) continue;  // an empty result set prints nothing in the batch form either
    std::vector<std::string> names;
    for (const auto& field : first.children("field"))
      names.emplace_back(field.attribute("name").value());
    if (!result.columns) {
      result.columns = std::move(names);
      result.rows.emplace();
    } else {
      result.rows->emplace_back(names.begin(), names.end());
    }
    for (const auto& row_node : set.children("row")) {
      Row row;
      for (const auto& field : row_node.children("field")) {
        if (std::string_view(field.attribute("xsi:nil").value()) == "true") {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(fieldText(field));
        }
      }
      result.rows->push_back(std::move(row));
    }
  }
  return result;
}

}  // namespace kv::mysql
