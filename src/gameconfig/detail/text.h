// Line-level text work shared by the formats: lines that keep their own line ends, capped
// reads of game files and their atomic replacement, both confined to the server folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gameconfig/gameconfig.h"

namespace kv::gameconfig::detail {

// Game configuration files are small; anything larger is not one and is not held in memory.
inline constexpr std::size_t kMaxConfigBytes = 4 << 20;

// The whole file `path` inside the server folder `folder`, when it is a regular file of at most
// kMaxConfigBytes reached without a link (a pipe would block the caller, a link could lead
// anywhere). A missing file is an error of kind ErrNotFound.
Result<std::string> ReadConfigFile(const std::string& folder, const std::string& path);
// ReadConfigFile for a writer: its error says that the file cannot be edited.
Result<std::string> ReadForSave(const std::string& folder, const std::string& path);
// Replaces the file through a temporary file in its folder, keeping the rights of the file it
// replaces (readable by all for a new one); never writes through a link.
Status WriteConfigFile(const std::string& folder, const std::string& path, std::string_view text);

struct Line {
  std::string text;
  std::string end;  // "\r\n", "\n", "\r", or "" for a last line without one
};

// A file's lines, each with its own line end, so that lines not edited are written back byte
// for byte. A line ends at a line feed, a carriage return and line feed, or a lone carriage
// return; a final line end leaves no empty last line.
class Lines {
 public:
  explicit Lines(std::string_view text);

  std::vector<Line>& All() { return lines_; }
  const std::vector<Line>& All() const { return lines_; }
  // Adds a line after the last one, ending it (and the old last line) with the file's line end.
  void Append(std::string text);
  std::string Join() const;
  // The end of the file's first ended line; a line feed when there is none.
  const std::string& NewLine() const { return newline_; }

 private:
  std::vector<Line> lines_;
  std::string newline_;
};

// The submitted value of a field, looked up under its field key; null when there is none.
const std::string* Submitted(const Values& values, const CfgField& field);

// Leading blanks and tabs removed.
std::string_view TrimIndent(std::string_view s);
// Trailing blanks and tabs removed.
std::string_view TrimTrailingBlanks(std::string_view s);
// Where an inline comment starts in `rest`: the first '#' outside double quotes that is not its
// first character and follows a blank, tab, carriage return or line feed; npos when none.
std::size_t InlineComment(std::string_view rest);

}  // namespace kv::gameconfig::detail
