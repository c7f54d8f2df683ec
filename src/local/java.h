// Java runtimes: finding one on this PC, or downloading one into the per-user cache.
// Nothing about the choice is stored; every call searches again.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kv::local {

// One usable runtime.
struct JavaInstall {
  int major = 0;                // feature version: 8 for "1.8", then 11, 17, 21, 25, ...
  std::string executable_path;  // the runtime's java launcher
  std::string source;           // "JAVA_HOME", "PATH", "System", "Cache" or "Downloaded"

  bool operator==(const JavaInstall&) const = default;
};

// Receives one progress line ("[Java] ...").
using JavaLogFunc = std::function<void(const std::string&)>;

// Where runtimes are searched for and fetched from. The defaults are the public download
// services and this system's usual folders.
struct JavaSettings {
  std::string adoptium_base_url = "https://api.adoptium.net";
  std::string corretto_base_url = "https://corretto.aws";
  // Folders whose subfolders are installed runtimes; nothing: platform::JavaSystemRoots().
  std::optional<std::vector<std::string>> system_roots;
  std::string cache_root;  // "": the per-user cache folder's "kestrova/java"
};

// The Java runtimes of this PC: discovery on every call, and downloads into the cache that run
// one at a time, so that servers starting together download once. The run mode makes one and
// hands it to the server manager and the installers. Thread-safe.
class JavaRuntimes {
 public:
  explicit JavaRuntimes(JavaSettings settings = {}) : settings_(std::move(settings)) {}

  // A runtime with a major version from `min` to `max` (max <= 0: no upper bound), found on
  // this PC or downloaded. The context bounds the downloads only; `log` may be empty.
  Result<JavaInstall> EnsureJava(const Context& ctx, int min, int max, const JavaLogFunc& log);
  // Every runtime found, in discovery order (JAVA_HOME, PATH, system folders, cache), each
  // launcher once.
  std::vector<JavaInstall> ListJavaInstalls() const;
  // The download cache; not created here.
  std::string JavaCacheRoot() const;

 private:
  Result<JavaInstall> downloadAndExtractTemurin(const Context& ctx, int major,
                                                const JavaLogFunc& log);

  const JavaSettings settings_;
  std::mutex download_mu_;  // the second search and the download
};

// The feature version a folder's name announces ("jdk-21.0.5+11" 21, "jdk1.8.0_202" 8); 0 for
// none.
int versionFromPath(std::string_view path);
// "21+", "17" or "8-11".
std::string describeRange(int min, int max);
// The highest version inside the range, else the lowest above it; the earlier install wins a tie.
std::optional<JavaInstall> pickBest(const std::vector<JavaInstall>& installs, int min, int max);
// Unpacks a zip or tar archive (the format its name announces) into `dest`, confined to it:
// an entry that would land outside, or a link leading out, fails the whole unpacking before
// anything is written ("zip entry escapes destination: <name>").
Status extractArchive(const std::string& archive, const std::string& dest);

}  // namespace kv::local
