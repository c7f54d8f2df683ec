#include "support/temp_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(const std::string& name, const char* value) {
  Set(name, value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

TempConfig::TempConfig() {
  std::string tmpl = (fs::temp_directory_path() / "kv-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  root_ = made;
  fs::create_directories(AppData());
  fs::create_directories(Home());
  for (const auto& [k, v] : Env()) env_.Set(k, v);
}

TempConfig::~TempConfig() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::map<std::string, std::string> TempConfig::Env() const {
  // The account API and the IP-echo services point at a closed local port so no test reaches
  // outside by accident.
  return {{"APPDATA", AppData()},
          {"HOME", Home()},
          {"XDG_CONFIG_HOME", root_ + "/xdg"},
          {"KESTROVA_API_URL", "http://127.0.0.1:9"},
          {"KESTROVA_IP_ECHO_URLS", "http://127.0.0.1:9"},
          {"KESTROVA_VERSIONS_URL", "http://127.0.0.1:9"}};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kv::testing
