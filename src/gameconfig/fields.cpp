#include "gameconfig/gameconfig.h"

namespace kv::gameconfig {

std::string CfgField::FieldKey() const { return Section.empty() ? Key : Section + "." + Key; }

std::string ValueOf(const CfgField& field, const Values& loaded) {
  auto it = loaded.find(field.FieldKey());
  return it == loaded.end() ? field.Default : it->second;
}

}  // namespace kv::gameconfig
