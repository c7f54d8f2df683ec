// Row adjustments shared by the schema tables.
#pragma once

#include <string>
#include <vector>

#include "gameconfig/schemas.h"

namespace kv::gameconfig::detail {

// Only "bool" rows carry the game's own on/off texts; other rows keep "true"/"false".
inline void boolTexts(std::vector<CfgField>& schema, const std::string& on,
                      const std::string& off) {
  for (auto& f : schema) {
    if (f.Type != "bool") continue;
    f.BoolTrue = on;
    f.BoolFalse = off;
  }
}

// Console variables are named in the file exactly as the field.
inline void directiveIsKey(std::vector<CfgField>& schema) {
  for (auto& f : schema) f.Directive = f.Key;
}

}  // namespace kv::gameconfig::detail
