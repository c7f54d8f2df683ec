// Where Java runtimes live on this system, and which build of one suits it.
#pragma once

#include <string>
#include <vector>

namespace kv::platform {

// The launcher's file name inside a runtime's "bin" folder.
std::string JavaExecutableName();
// The runtime the user named in JAVA_HOME; "" when none is named. Read afresh on every call.
std::string JavaHomeDir();
// Folders whose subfolders are installed Java runtimes, in search order.
std::vector<std::string> JavaSystemRoots();

// The names the Java download services use for this system.
struct JavaDownloadTarget {
  std::string os;           // "linux", "windows"
  std::string arch;         // "x64", "aarch64"
  std::string archive_ext;  // "tar.gz", "zip"
};
JavaDownloadTarget JavaDownloadPlatform();

}  // namespace kv::platform
