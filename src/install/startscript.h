// The launch contract of a server folder: its start script and start command, the Java heap
// size in the command and in "user_jvm_args.txt", batch files that cmd.exe reads as UTF-8, and
// the Steam executable refresh. Plain functions: every call reads the files afresh and writes
// whole files; callers use them while the server is stopped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "games/loaders.h"

namespace kv::install {

// The folder's start script: the native kind's script when it exists, else the other kind's,
// else the native one (the path to create).
std::string StartScriptPath(const std::string& folder);
// The start command: the chosen command line, trimmed, without a leading "exec ". "" when the
// folder is blank, the script cannot be read or it has no command line.
std::string ReadStartCommand(const std::string& folder);
// Replaces the start command in place (indentation, "exec " and CRLF kept, other lines byte for
// byte), or writes a new script when there is none to edit.
Status WriteStartCommand(const std::string& folder, std::string_view command);
// True when the command starts Java.
bool StartCommandIsJava(std::string_view command);
// The command's heap size ("4G", "2048M"); "" when none.
std::string MemoryFromCommand(std::string_view command);
// Sets the command's heap size (and its initial heap flag, when it has one).
Status ApplyMemory(const std::string& folder, std::string_view memory);

// "<folder>/user_jvm_args.txt" when that exists as a file, else "".
std::string JvmArgsPath(const std::string& folder);
// The heap size of user_jvm_args.txt in whole gigabytes; 0 when none.
std::int64_t ReadJvmArgsRamGB(const std::string& folder);
// Replaces the heap-size arguments of user_jvm_args.txt with "-Xms<gb>G" and "-Xmx<gb>G".
Status WriteJvmArgsRamGB(const std::string& folder, std::int64_t gb);

// The form of a path to write into a batch file: its short form when the path is not plain and
// that form is.
std::string BatchPath(const std::string& path);
// Writes a batch file (readable by all); text with a character above code 126 gets "@chcp
// 65001>nul" as its first line, once.
Status WriteBatchFile(const std::string& path, std::string_view text);

// Brings the executable of a Steam game's start script up to date with the Steam table. Another
// game or an unreadable script is no error.
Status RefreshSteamStartScript(const std::string& folder, std::string_view slug);

// The line of a shell start script that exports `build`'s start environment while the files that
// show the loader installed are there, so that the script's "exec" line after it starts the game
// with the loader; "" for a loader without one.
std::string LoaderLine(const games::LoaderBuild& build);
// `text` (a shell start script) with LoaderLine put before its first "exec" line when it has it
// not yet; unchanged (false) when it has it, the loader has none or the script has no "exec" line.
std::pair<std::string, bool> WithLoaderLine(std::string_view text, const games::LoaderBuild& build);

}  // namespace kv::install
