// Reading and saving a source: dispatch to its format, the Bedrock single-port switch kept in
// ".kestrova.json", and the checks a save passes before any file is touched.
#include <string>

#include "base/strings.h"
#include "gameconfig/detail/text.h"
#include "gameconfig/formats.h"
#include "gameconfig/gameconfig.h"
#include "games/catalogue.h"
#include "local/server_settings.h"

namespace kv::gameconfig {
namespace {

const CfgField* singlePortField(const CfgSource& source) {
  for (const auto& f : source.Schema) {
    if (f.Key == kSinglePortKey) return &f;
  }
  return nullptr;
}

// The switch is on until someone turns it off.
bool singlePortEnabled(const CfgSource& source) {
  return local::LoadServerConfig(source.Folder).NetherNetSinglePort.value_or(true);
}

Error invalid(std::string message) { return Error(std::move(message), &ErrInvalidValue); }

std::string rangeText(const CfgField& f) {
  if (f.Min && f.Max) return "from " + std::to_string(*f.Min) + " to " + std::to_string(*f.Max);
  if (f.Min) return "of at least " + std::to_string(*f.Min);
  return "of at most " + std::to_string(*f.Max);
}

}  // namespace

Values LoadValues(const CfgSource& source) {
  Values out;
  const std::string& f = source.Format;
  if (f == kFormatProperties) {
    out = LoadProperties(source.Folder, source.File);
  } else if (f == kFormatYAML) {
    out = LoadYAML(source.Folder, source.File);
  } else if (f == kFormatJSON) {
    out = LoadJSONFile(source.Folder, source.File);
  } else if (f == kFormatFxCfg) {
    out = LoadFxCfg(source.Folder, source.File, source.Schema);
  } else if (f == kFormatPalIni) {
    out = LoadPalIni(source.Folder, source.File, source.Seed);
  }
  if (singlePortField(source) != nullptr) {
    out[kSinglePortKey] = singlePortEnabled(source) ? "true" : "false";
  }
  return out;
}

Status ValidateValues(const CfgSource& source, const Values& values) {
  // A line break would let one value add lines (or console commands) of its own; a NUL ends
  // the text early for whatever reads the file.
  for (const auto& [key, value] : values) {
    bool breaks = value.find_first_of("\r\n") != std::string::npos;
    bool nul = value.find('\0') != std::string::npos;
    if (!breaks && !nul) continue;
    std::string name = "Values";
    for (const auto& f : source.Schema) {
      if (f.FieldKey() == key) name = f.Label;
    }
    return Fail(invalid(
        name + (breaks ? " cannot contain line breaks." : " cannot contain NUL characters.")));
  }
  std::optional<Values> current;
  // Characters that end a value early where the file's format has no escape for them: in
  // Palworld's OptionSettings=(...) a bare "," or ")" ends the option and the list; in a cfg file
  // a '"' ends the quoted argument and a bare ';' starts another console command.
  for (const auto& field : source.Schema) {
    std::string_view stops;
    std::string what;
    if (source.Format == kFormatPalIni && !field.Quoted) {
      stops = ",()\"";
      what = " cannot contain commas, brackets or double quotes.";
    } else if (source.Format == kFormatFxCfg) {
      stops = field.Quoted ? "\"" : "\";";
      what = field.Quoted ? " cannot contain double quotes."
                          : " cannot contain double quotes or semicolons.";
    }
    const std::string* v = detail::Submitted(values, field);
    if (stops.empty() || v == nullptr || v->find_first_of(stops) == std::string::npos) continue;
    if (!current) current = LoadValues(source);
    if (*v == ValueOf(field, *current)) continue;
    return Fail(invalid(field.Label + what));
  }
  for (const auto& field : source.Schema) {
    if (field.Type != "int" || (!field.Min && !field.Max)) continue;
    const std::string* v = detail::Submitted(values, field);
    if (v == nullptr) continue;
    // A value the file already holds is not the panel's to refuse.
    if (!current) current = LoadValues(source);
    if (*v == ValueOf(field, *current)) continue;
    auto n = base::ParseInt(base::TrimSpace(*v));
    if (!n || (field.Min && *n < *field.Min) || (field.Max && *n > *field.Max)) {
      return Fail(invalid(field.Label + " must be a whole number " + rangeText(field) + "."));
    }
  }
  return Ok();
}

Status SaveSnapshot(const Values& values, const CfgSource& source) {
  if (values.empty()) return Ok();
  const Values* to_write = &values;
  Values rest;
  if (const CfgField* single = singlePortField(source);
      single != nullptr && values.contains(single->FieldKey())) {
    Values current = LoadValues(source);
    bool changed = false;
    for (const auto& field : source.Schema) {
      if (&field == single) continue;
      const std::string* v = detail::Submitted(values, field);
      if (v != nullptr && *v != ValueOf(field, current)) changed = true;
    }
    bool want = values.at(single->FieldKey()) == "true";
    if (want != singlePortEnabled(source)) {
      if (auto st = local::SetBedrockSinglePortEnabled(source.Folder, want); !st) {
        return st;
      }
    }
    if (!changed) return Ok();
    rest = values;
    rest.erase(single->FieldKey());
    to_write = &rest;
  }
  const std::string& f = source.Format;
  const std::string& dir = source.Folder;
  if (f == kFormatProperties) {
    return WriteProperties(dir, source.File, source.Schema, *to_write, source.JavaProperties);
  }
  if (f == kFormatYAML) return WriteYAML(dir, source.File, source.Schema, *to_write);
  if (f == kFormatJSON) return WriteJSONFile(dir, source.File, source.Schema, *to_write);
  if (f == kFormatFxCfg) return WriteFxCfg(dir, source.File, source.Schema, *to_write);
  if (f == kFormatPalIni) {
    return WritePalIni(dir, source.File, source.Seed, source.Schema, *to_write);
  }
  return Ok();
}

Status SaveSource(std::string_view game_slug, const CfgSource& source, const Values& values) {
  if (auto st = ValidateValues(source, values); !st) return st;
  // The number that passed the check is the one written.
  Values clean = values;
  std::optional<Values> current;
  for (const auto& field : source.Schema) {
    if (field.Type != "int") continue;
    auto it = clean.find(field.FieldKey());
    if (it == clean.end()) continue;
    std::string_view trimmed = base::TrimSpace(it->second);
    if (trimmed.size() == it->second.size() || !base::ParseInt(trimmed)) continue;
    if (!current) current = LoadValues(source);
    if (it->second != ValueOf(field, *current)) it->second = std::string(trimmed);
  }
  if ((games::IsCfx(game_slug)) && source.Format == kFormatFxCfg) {
    return SaveSnapshot(ChangedFxFields(clean, source), source);
  }
  return SaveSnapshot(clean, source);
}

std::optional<int> SubmittedServerPort(const CfgSource& source, const Values& values) {
  for (const auto& field : source.Schema) {
    if (!field.IsServerPort) continue;
    const std::string* v = detail::Submitted(values, field);
    if (v == nullptr) return std::nullopt;
    auto port = base::ParseInt(base::TrimSpace(*v));
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return static_cast<int>(*port);
  }
  return std::nullopt;
}

base::OrderedJson SourceJson(const CfgSource& source, const Values& loaded) {
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(v);
  };
  auto bound = [](const std::optional<std::int64_t>& b) {
    return b ? base::OrderedJson(*b) : base::OrderedJson(nullptr);
  };
  base::OrderedJson fields = base::OrderedJson::array();
  for (const auto& f : source.Schema) {
    fields.push_back({{"key", f.FieldKey()},
                      {"label", f.Label},
                      {"type", f.Type},
                      {"value", ValueOf(f, loaded)},
                      {"description", f.Description},
                      {"options", list(f.Options)},
                      {"optionValues", list(f.OptionValues)},
                      {"min", bound(f.Min)},
                      {"max", bound(f.Max)},
                      {"boolTrue", f.BoolTrue},
                      {"boolFalse", f.BoolFalse}});
  }
  return {{"id", source.ID}, {"label", source.Label}, {"fields", std::move(fields)}};
}

}  // namespace kv::gameconfig
