// The configuration editor's file side: which game files of a server are editable, with which
// typed fields, and reading and saving their values. Nothing is cached: every call looks at the
// files as they are now.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "session/store.h"

namespace kv::gameconfig {

// Submitted or read values by field key. Values are always text, whatever the field's type.
using Values = std::map<std::string, std::string>;

// A submitted value that may not be saved (a line break, a number out of range). The web
// panel answers it with 400; the message is a sentence for the user.
inline constexpr ErrorKind ErrInvalidValue{"invalid configuration value"};

// The Bedrock field that lives in the server's ".kestrova.json" instead of its own file.
inline constexpr char kSinglePortKey[] = "nethernet_single_public_port";

// Formats of a source; any other text reads as empty and saves nothing.
inline constexpr char kFormatProperties[] = "properties";
inline constexpr char kFormatYAML[] = "yaml";
inline constexpr char kFormatJSON[] = "json";
inline constexpr char kFormatFxCfg[] = "fxcfg";
inline constexpr char kFormatPalIni[] = "palini";

// One editable setting.
struct CfgField {
  std::string Key;  // name in the file (for "fxcfg", the name the value travels under)
  std::string Label;
  std::string Type;     // "text", "password", "int", "bool" or "select"
  std::string Default;  // shown when the file has no value; base of change decisions
  std::string Description;
  std::vector<std::string> Options;       // display texts of a "select"
  std::vector<std::string> OptionValues;  // stored values parallel to Options; empty: the texts
  std::optional<std::int64_t> Min;        // bounds of an "int"
  std::optional<std::int64_t> Max;
  std::string BoolTrue = "true";  // the file's texts for on and off of a "bool"
  std::string BoolFalse = "false";
  bool IsServerPort = false;  // the game port: a saved value also goes to the account record
  std::string Section;        // YAML parent path of Key
  std::string Directive;      // "fxcfg": leading word(s) of the line carrying the value
  bool Quoted = false;        // the writer puts the value in double quotes
  bool IsFxPort = false;      // "fxcfg": the value is the port of the endpoint lines

  // Section + "." + Key, or Key alone: the name the value travels under.
  std::string FieldKey() const;
  bool operator==(const CfgField&) const = default;
};

// One editable file of one server.
struct CfgSource {
  std::string ID;      // "server", "amxx" or "geyser"
  std::string Label;   // "Server Config", "AMX Mod X" or "Geyser"
  std::string File;    // full path of the file, inside Folder
  std::string Format;  // one of the kFormat* texts
  std::vector<CfgField> Schema;
  std::string Seed;    // read instead of File when File holds no settings (Palworld only)
  std::string Folder;  // the server folder: File and Seed are reached beneath it, never via links
  bool JavaProperties = false;  // "properties" that Java reads (Minecraft Java Edition)

  bool operator==(const CfgSource&) const = default;
};

// The editable files of a server, in display order: the game's own, then Geyser's when a
// Geyser plugin folder has its config.yml. A blank folder has none. Which server.cfg is live
// may be a preference in `store` (txAdmin's).
std::vector<CfgSource> ConfigSources(const session::Store& store, std::int64_t server_id,
                                     std::string_view game_slug, const std::string& folder);
// Hytale's config.json in Server/ or server/, else in the folder, else Server/config.json.
std::string FindHytaleConfig(const std::string& folder);
// config.yml of the first "Geyser-" folder (name order) under plugins/, then config/; or "".
std::string FindGeyserConfig(const std::string& folder);
// The whole Palworld source of a server folder; touches no file.
CfgSource PalworldConfigSource(const std::string& folder);

// The values a source's file holds. Never fails: what cannot be read gives no values.
Values LoadValues(const CfgSource& source);
// The value shown for `field`: the file's, even when empty, else the field's Default.
std::string ValueOf(const CfgField& field, const Values& loaded);

// Refuses, with an error of kind ErrInvalidValue, any value holding a carriage return, a line
// feed or a NUL character, and an "int" value that changes the file's value to one that is not
// a whole number (blanks around it allowed) inside the field's Min and Max.
Status ValidateValues(const CfgSource& source, const Values& values);
// Only the values of schema fields that differ from what the "fxcfg" file holds now.
Values ChangedFxFields(const Values& values, const CfgSource& source);
// Writes the submitted values into the source's file (and the Bedrock single-port setting).
// Values no field has are ignored; fields without a value keep theirs. A file that cannot be
// read or understood is an error and is left as it is.
Status SaveSnapshot(const Values& values, const CfgSource& source);
// The save of the editor: validation before anything is touched, changed "int" values written
// without the blanks around them, FiveM and RedM saves reduced to the changed fields, then
// SaveSnapshot.
Status SaveSource(std::string_view game_slug, const CfgSource& source, const Values& values);
// The port submitted for the source's first server-port field, when it is a valid port.
std::optional<int> SubmittedServerPort(const CfgSource& source, const Values& values);

// The browser's view of a source: {"id", "label", "fields": [...]} with each field's value.
base::OrderedJson SourceJson(const CfgSource& source, const Values& loaded);

}  // namespace kv::gameconfig
