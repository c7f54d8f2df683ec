// What the MySQL client prints, read into columns and rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::mysql {

// One cell: its text, or no value for SQL NULL.
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// A query's result. `columns` is absent when the client printed nothing (a statement without
// a result set, or an empty one); `rows` is absent when no row followed. Rows are not forced to
// the header's length.
struct QueryResult {
  std::optional<std::vector<std::string>> columns;
  std::optional<std::vector<Row>> rows;

  bool operator==(const QueryResult&) const = default;
};

// The client's tab-separated batch output. With `normalize_line_ends`, CR LF becomes LF first.
// The first line gives the column names as they stand; each further line is a row whose cells
// are unescaped (\\, \n, \t, \0). In this form a cell printed as \N or NULL is null, so the
// text "NULL" cannot be told from SQL NULL; the runs read the XML form instead.
QueryResult parseMysqlBatchOutput(std::string_view text, bool normalize_line_ends);

// The client's --xml output: one document per result set. The result sets are read as if
// printed one after the other in the batch form: the first one that has rows gives the
// columns, and each later one adds its column names as a row followed by its rows. Cells keep
// their exact text; a field marked nil is null.
Result<QueryResult> parseMysqlXmlOutput(std::string_view text);

}  // namespace kv::mysql
