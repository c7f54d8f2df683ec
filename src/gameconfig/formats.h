// Readers and writers of the five configuration formats. A reader never fails: a file it cannot
// read or understand gives no values. A writer applies the submitted values of the schema's
// fields, changes nothing else it need not, keeps the file's line ends, and replaces the file
// atomically; a file it cannot read or understand is an error and stays untouched. `file` lies
// in the server folder `folder` and is reached beneath it, never through a link.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "gameconfig/gameconfig.h"

namespace kv::gameconfig {

using Schema = std::vector<CfgField>;

// key=value lines; "#" and "!" start comments; no escapes. Missing keys are appended. With
// `java` (a file Java's Properties reads), a value ending in a lone backslash gets a second one,
// so that it does not continue onto the next line.
Values LoadProperties(const std::string& folder, const std::string& file);
Status WriteProperties(const std::string& folder, const std::string& file, const Schema& schema,
                       const Values& values, bool java = false);

// Block mappings walked line by line into dotted keys; comments stay; keys are never added.
Values LoadYAML(const std::string& folder, const std::string& file);
Status WriteYAML(const std::string& folder, const std::string& file, const Schema& schema,
                 const Values& values);

// Top-level scalar members of one JSON object; the writer keeps every member and every number
// as written, and sorts members by name.
Values LoadJSONFile(const std::string& folder, const std::string& file);
Status WriteJSONFile(const std::string& folder, const std::string& file, const Schema& schema,
                     const Values& values);

// Console-style directive lines (FXServer, Source and GoldSrc server.cfg, amxx.cfg).
Values LoadFxCfg(const std::string& folder, const std::string& file, const Schema& schema);
Status WriteFxCfg(const std::string& folder, const std::string& file, const Schema& schema,
                  const Values& values);

// Palworld's OptionSettings=(...) list; `seed` stands in when `file` has no list.
Values LoadPalIni(const std::string& folder, const std::string& file, const std::string& seed);
Status WritePalIni(const std::string& folder, const std::string& file, const std::string& seed,
                   const Schema& schema, const Values& values);

}  // namespace kv::gameconfig
