// What installing the program over itself needs of the system: the names of its release files,
// where a per-user install goes when nothing else says, and whether progress may be coloured.
#pragma once

#include <string>

#include "base/error.h"

namespace kv::platform {

// The program's file name in its install folder and inside a release archive.
std::string ProgramFileName();
// The system word of release archive names ("windows", "linux").
std::string ReleaseSystemName();
// The processor word of release archive names, "amd64" or "arm64"; any other processor is the
// error "unsupported architecture: <name>".
Result<std::string> ReleaseArch();
// The per-user install folder: LOCALAPPDATA/Programs/kestrova when LOCALAPPDATA is set, else
// the system's per-user program data folder.
Result<std::string> DefaultProgramDir();
// Whether the program's standard output is a terminal (and so takes colours).
bool StandardOutputIsTerminal();

// Removes a program file that may be the running program's own. POSIX removes it at once.
// Windows keeps the file of a running program: there a hidden command interpreter, outside the
// program's job, deletes it about two seconds later, when the program has ended. Errors: the
// removal's (a missing file too), or the interpreter's failure to start.
Status RemoveProgramFile(const std::string& path);

}  // namespace kv::platform
