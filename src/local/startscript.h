// Start scripts of a server folder: which one a start runs, and why another would not do.
// Installers write both kinds ("start.bat" and "start.sh"); this system runs its own kind
// (platform::NativeScriptKind) and the choice rules below are the same for both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script.h"

namespace kv::local {

using platform::ScriptKind;

// One analysed script file.
struct ScriptCandidate {
  std::string file_name;  // as the folder listing gives it
  std::string full_path;  // the folder joined with the file name
  bool is_batch = false;  // ".bat" or ".cmd"
  ScriptKind kind = ScriptKind::Shell;
  int rank = 0;                       // preference by file name (scriptRank)
  std::vector<std::string> problems;  // why it cannot be used, in order of detection

  bool Usable() const { return problems.empty(); }
};

// "start.bat" or "start.sh".
std::string StartScriptName(ScriptKind kind);
// The start script of this system's kind.
inline std::string NativeStartScriptName() { return StartScriptName(platform::NativeScriptKind()); }

// Every readable script file of the folder (".bat", ".cmd", ".sh"), usable ones first, then by
// rank, then by name. Empty for a blank folder name or an unreadable folder.
std::vector<ScriptCandidate> FindStartScripts(const std::string& folder);
// The first usable candidate of the given kind; nothing when there is none.
std::optional<ScriptCandidate> BestStartScript(const std::string& folder,
                                               ScriptKind kind = platform::NativeScriptKind());
// The script a start runs: the native start script when anything exists at its path, else
// the best usable script of the native kind; nothing when there is none.
std::optional<std::string> ChooseStartScript(const std::string& folder);

// Whether `text` is a start script in one of the forms this program's installers write (the
// launch line may have been edited since); a script of the user's own is not.
bool WrittenByProgram(std::string_view text);
// Whether the folder's start.bat or start.sh, read without following links, is WrittenByProgram.
bool HasProgramStartScript(const std::string& folder);

// Reads and judges one script; nothing when the file cannot be read.
std::optional<ScriptCandidate> analyzeScript(const std::string& folder,
                                             const std::string& file_name);
// Preference by file name: "start" 100, "run" 90, "server" 80, ... anything else 10.
int scriptRank(std::string_view file_name);

}  // namespace kv::local
