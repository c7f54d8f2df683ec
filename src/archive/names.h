// Names that every system can hold. A folder on this system may hold names that Windows cannot
// (a colon, a backslash, "aux.json", a trailing dot, two names that differ only in letter case)
// and names that are not UTF-8 at all. An archive that must come back whole on any system (a
// backup) stores such a name in a portable form: each byte that stands in the way is written as
// the private-use character U+F000 plus the byte (the form Cygwin and WSL give these names on
// Windows), and a stored name is read back by turning every U+F000..U+F0FF into its byte again.
// The forms are exact inverses, so every name comes back as it was where the system can hold
// it. Pure functions; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kv::archive {

// The bytes are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUTF8(std::string_view s);

// One name of a folder (no "/" inside) as Windows could hold it: valid UTF-8, no control
// character, none of < > : " / \ | ? *, no trailing dot or space, not a device name ("CON",
// "aux.json", "COM1.txt"), at most 255 UTF-16 units.
bool WindowsCanHold(std::string_view name);

// The letter-case-free form of a name by which Windows tells folder entries apart.
std::string FoldedName(std::string_view name);

// The portable form of one name of a folder. `taken` holds the folded stored names of the
// entries already stored in the same folder; the result's folded form is added to it, so that
// two names that differ only in letter case stay two entries.
std::string PortableName(std::string_view name, std::set<std::string>& taken);

// The name a stored name stands for on this kind of system: every U+F000..U+F0FF becomes its
// byte again. With `windows_rules` the stored form stays, since each escape stands for what
// Windows cannot hold in that folder (letter-case twins included); only a name that held the
// escape characters themselves comes back. Nothing when the result is no name at all (empty,
// ".", "..", or holding "/" or a NUL).
std::optional<std::string> LocalName(std::string_view stored, bool windows_rules);

// True where the system's own names follow Windows' rules.
#ifdef _WIN32
inline constexpr bool kWindowsNames = true;
#else
inline constexpr bool kWindowsNames = false;
#endif

}  // namespace kv::archive
