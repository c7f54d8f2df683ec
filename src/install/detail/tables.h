// Package-wide tables of the installers, built once at first use and read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

namespace kv::install::detail {

// Mod identifiers (lower case) that only matter on a game client; modpack installs move jars
// of these mods aside.
const std::set<std::string, std::less<>>& clientOnlyMods();
// Web frameworks a web server can be created with: slug to display name.
const std::map<std::string, std::string, std::less<>>& webFrameworkNames();

}  // namespace kv::install::detail
