#include "install/forge.h"

#include "install/detail/forge.h"

namespace kv::install {

namespace {
constexpr const char* kPending =
    "Forge and NeoForge installs are not available in this version yet";
}  // namespace

std::string ForgeMcOf(std::string_view) { return {}; }
kv::Result<std::vector<std::string>> ForgeMinecraftVersions(const Installer&, const Context&) {
  return Fail(kPending);
}
std::vector<std::string> ForgeBuildsFor(const Installer&, const Context&, std::string_view) {
  return {};
}
std::string DetectForgeVersion(const std::string&) { return {}; }
std::string DetectNeoForgeVersion(const std::string&) { return {}; }
std::string NeoForgeMcVersion(std::string_view) { return {}; }
kv::Result<std::vector<std::string>> NeoForgeMinecraftVersions(const Installer&, const Context&) {
  return Fail(kPending);
}
std::vector<std::string> NeoForgeBuildsFor(const Installer&, const Context&, std::string_view) {
  return {};
}

namespace detail {
kv::Result<std::string> installForge(const Installer&, const Context&, const std::string&,
                                     std::string_view, std::string_view, const Progress&) {
  return Fail(kPending);
}
kv::Result<std::string> installNeoForge(const Installer&, const Context&, const std::string&,
                                        std::string_view, const Progress&) {
  return Fail(kPending);
}
std::string forgeBuildOf(std::string_view) { return {}; }
kv::Result<std::string> resolveJava() { return Fail(kPending); }
Status writeForgeStartScripts(const std::string&) { return Fail(kPending); }
}  // namespace detail

}  // namespace kv::install
