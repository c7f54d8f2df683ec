// The Java launch mitigation of Minecraft servers: runtimes with the affected Base64
// acceleration start with it switched off through _JAVA_OPTIONS, proven by a second probe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/spawn.h"

namespace kv::local {

bool needsJavaBase64Mitigation(std::string_view version, std::string_view arch,
                               std::string_view vm_name);
std::string javaProperty(std::string_view output, std::string_view name);
std::string javaEnvironmentValue(const std::vector<std::string>& env, std::string_view name);
bool javaFileExists(const std::string& path);
// "" when the script names no usable Java path.
std::string explicitJavaExecutable(const std::string& script, const std::string& dir);
std::string javaOnPath(const platform::Command& cmd);
// The console message ("" when nothing was needed), or the error that refuses the start.
Result<std::string> applyJavaBase64Mitigation(platform::Command& cmd, const std::string& java);

}  // namespace kv::local
