// What the web panel's file editor tells the assistant about itself: the file shown, the files
// open, which of them hold unsaved changes, and an excerpt of the shown buffer. Validated
// against the server's folder before use; untrusted text for the model either way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv::assistant {

inline constexpr std::string_view kInvalidEditorContext = "Invalid editor context.";

struct EditorAIContext {
  std::string active_file_path;                    // "activeFilePath", server-relative
  std::vector<std::string> open_file_paths;        // "openFilePaths", at most 16
  std::vector<std::string> dirty_file_paths;       // "dirtyFilePaths", at most 16
  std::optional<std::string> active_file_content;  // "activeFileContent", at most 8,192 chars
  std::string root;  // the server folder, cleaned (not part of the JSON)

  // Whether the file at the absolute `path` is open with unsaved changes (letter case and the
  // kind of separator do not matter).
  bool dirty(std::string_view path) const;
  // The editor block of the system prompt, at most `budget` bytes; "" for a budget of 0 or less.
  std::string prompt(long budget) const;
};

// The context of the raw JSON for the server folder: nothing for an empty body or null, the
// error "Invalid editor context." for anything refused.
Result<std::optional<EditorAIContext>> parseEditorAIContext(std::string_view raw,
                                                            std::string_view server_folder);

// The longest prefix of `text` of at most `n` bytes that is valid UTF-8; "" for n below 0.
std::string editorFit(std::string_view text, long n);

}  // namespace kv::assistant
