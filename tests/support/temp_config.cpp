#include "support/temp_config.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/spawn.h"

namespace kv::testing {

namespace fs = std::filesystem;

namespace {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The C library's copy and the process's own, which the program reads, change together; an
  // empty value removes the variable there. Wide: the narrow call reads the value byte by byte
  // as Latin-1, and the values are UTF-8 ("C:\Users\José").
  auto wide = [](const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(static_cast<size_t>(::MultiByteToWideChar(
        CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
    return w;
  };
  ::_wputenv_s(wide(name).c_str(), wide(value.value_or("")).c_str());
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

bool EnvNameLess::operator()(const std::string& a, const std::string& b) const {
  if (platform::PathListSeparator() != ';') return a < b;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) {
  Set(name, value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) setVariable(name, value);
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setVariable(name, value);
}

TempConfig::TempConfig() {
  std::random_device random;
  for (int attempt = 0; root_.empty(); ++attempt) {
    if (attempt == 100) throw std::runtime_error("no fresh temporary folder");
    auto dir = fs::temp_directory_path() / ("kv-test-" + std::to_string(random()));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) root_ = dir.string();
  }
  std::error_code ec;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace, ec);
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
  std::map<std::string, std::string> env{{"APPDATA", AppData()},
                                         {"HOME", Home()},
                                         {"XDG_CONFIG_HOME", root_ + "/xdg"},
                                         {"KESTROVA_API_URL", "http://127.0.0.1:9"},
                                         {"KESTROVA_IP_ECHO_URLS", "http://127.0.0.1:9"},
                                         {"KESTROVA_VERSIONS_URL", "http://127.0.0.1:9"}};
#ifdef _WIN32
  // Windows finds the home and the cache folders through variables of its own.
  env["USERPROFILE"] = Home();
  env["LOCALAPPDATA"] = root_ + "/localappdata";
#endif
  return env;
}

bool CanMakeSymlinks() {
  static const bool can = [] {
    TempConfig probe;
    std::error_code ec;
    fs::create_symlink(probe.Root() + "/target", probe.Root() + "/link", ec);
    return !ec;
  }();
  return can;
}

namespace {

// The tests' paths are UTF-8; a std::string path means the code page on Windows.
fs::path utf8Path(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

std::string ReadAll(const std::string& path) {
  std::ifstream in(utf8Path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(utf8Path(path), std::ios::binary | std::ios::trunc);
  out << text;
}

bool GrowFile(const std::string& path, std::uint64_t bytes) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(utf8Path(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(bytes);
  BOOL ok = ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
  ::CloseHandle(h);
  return ok;
#else
  if (!std::filesystem::exists(utf8Path(path))) WriteAll(path, "");
  std::error_code ec;
  std::filesystem::resize_file(utf8Path(path), bytes, ec);
  return !ec;
#endif
}

bool SetFileTime(const std::string& path, std::chrono::system_clock::time_point t) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(utf8Path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // 100-nanosecond steps since 1601.
  auto ticks = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
      116444736000000000LL);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  BOOL set = ::SetFileTime(h, nullptr, &ft, &ft);
  ::CloseHandle(h);
  return set != FALSE;
#else
  std::error_code ec;
  std::filesystem::last_write_time(utf8Path(path), std::chrono::file_clock::from_sys(t), ec);
  return !ec;
#endif
}

}  // namespace kv::testing
