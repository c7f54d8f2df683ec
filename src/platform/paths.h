// Facts about paths that only the system knows: short (8.3) names, the top of the system
// drive, whether the user may create folders somewhere, and whether one path lies beneath
// another under the system's naming rules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv::platform {

// The system's short (8.3) form of an existing path; "" when it has none or it equals the path.
// POSIX has no short names, so the answer there is always "".
std::string ShortPathName(const std::string& path);
// The top of the system drive: the SystemRoot volume (else "C:") and "\" on Windows, "/" here.
std::string SystemDriveRoot();

// The path that the program's UTF-8 text names, and the UTF-8 text of a path: build every path
// from text through these. On Windows std::filesystem reads a narrow string in the C runtime's
// code page (Latin-1 until a locale is set; that runtime has no UTF-8 locale) and writes UTF-8
// back, so "C:\Users\José" would become another folder on the way in, and path::string()
// throws on a name UTF-16 cannot carry as UTF-8 (a lone surrogate). Neither throws: what does
// not convert becomes U+FFFD. Elsewhere both keep the bytes as they are.
std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string UTF8Of(const std::filesystem::path& path);

// Whether the user may create files and folders in the existing folder `dir`.
bool CanCreateIn(const std::string& dir);

// How a system spells paths. kPosix: '/' separates, names compare byte for byte. kWindows: '/'
// and '\' both separate, letters compare without case, the last name loses its trailing dots
// and spaces and any other name one trailing dot (not beneath "\\?\"), and "C:",
// "\\server\share", "\\?\C:" and "\\?\UNC\server\share" are roots.
enum class PathRules { kPosix, kWindows };
#ifdef _WIN32
inline constexpr PathRules kSystemPathRules = PathRules::kWindows;
#else
inline constexpr PathRules kSystemPathRules = PathRules::kPosix;
#endif

// Whether `path` is `folder` or lies beneath it, judged from the names alone (no link is
// followed, nothing is read): both are cleaned of ".", ".." and repeated separators first. An
// absolute path is never within a relative folder nor the other way round, paths on different
// roots never are, and a relative path whose ".." climbs above its start is within nothing.
bool IsWithin(std::string_view path, std::string_view folder, PathRules rules = kSystemPathRules);

}  // namespace kv::platform
