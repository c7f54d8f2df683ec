// Internal routines of the start-script contract, shared with the installers that write
// scripts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/folder_file.h"

namespace kv::install::detail {

// True when an already trimmed line is not a command line (comments, set-up lines, ...).
bool startScriptSkip(std::string_view trimmed_line);
// Index of the command line among the script's lines (split at "\n"), or -1.
int startCommandIndex(const std::vector<std::string>& lines);
// The mode to rewrite a script with: its own permission bits, else executable for ".sh", else
// readable by all.
int scriptFileMode(const std::string& path);
// A new start script for `command`: "@echo off" and the command for a ".bat" path, else a bash
// script (the Java launcher when the command begins with "java ").
Status writeGeneratedStartScript(const std::string& path, std::string_view command);
// The text with the quoted executable of its first launch line replaced by `exe`; the flag
// tells whether anything changed.
std::pair<std::string, bool> replaceScriptExe(std::string_view text, std::string_view exe,
                                              bool is_batch);
// WriteBatchFile with the mode and mode rule given: a script holding a password is written with
// its final owner-only mode from the first byte.
Status writeBatchFile(const std::string& path, std::string_view text, int mode,
                      platform::ModeRule rule);
// The bash Java launcher: finds Java (JAVA_HOME, PATH, /usr/bin/java) and ends with
// exec "$JAVA_BIN" followed by `java_args`.
std::string javaLauncherScript(std::string_view java_args);

}  // namespace kv::install::detail
