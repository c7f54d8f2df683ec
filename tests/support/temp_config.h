// A private configuration folder per test: APPDATA, HOME and XDG_CONFIG_HOME point into a
// fresh temporary folder for the test's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kv::testing {

// Sets (or, without a value, removes) environment variables and restores what was there when
// it goes away; each name is restored once, however often it was set. Add a variable the
// process lacks only while no other thread of the test runs: adding one can move the array
// that a concurrent getenv (curl's proxy lookup, for one) is reading.
// Orders variable names as the system compares them: Windows ignores letter case.
struct EnvNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { Set(name, value); }
  // nullptr removes the variable.
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>, EnvNameLess> saved_;
};

class TempConfig {
 public:
  TempConfig();
  ~TempConfig();
  TempConfig(const TempConfig&) = delete;
  TempConfig& operator=(const TempConfig&) = delete;

  const std::string& Root() const { return root_; }
  // APPDATA: the parent of the configuration folder.
  std::string AppData() const { return root_ + "/appdata"; }
  // The program's configuration folder.
  std::string ConfigDir() const { return AppData() + "/kestrova"; }
  std::string Home() const { return root_ + "/home"; }
  // The environment a child program needs to use this folder.
  std::map<std::string, std::string> Env() const;

 private:
  std::string root_;
  ScopedEnv env_;
};

// Fixture for tests that touch the configuration folder.
class ConfigTest : public ::testing::Test {
 protected:
  TempConfig config_;
};

// Whether files carry POSIX permission bits that fs::status reads back. Windows keeps rights in
// access lists instead (the platform tests check them; Wine keeps none).
#ifdef _WIN32
inline constexpr bool kFileModes = false;
#else
inline constexpr bool kFileModes = true;
#endif
// Whether this system lets the tests plant symbolic links: Wine makes none, and Windows only
// for a user with the right to.
bool CanMakeSymlinks();

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& text);
// Moves the end of the file `path` (made when missing) to `bytes` without writing what lies
// between, so that a large file takes no real room where the system can make it so. Windows'
// C runtime grows a file by writing zeros, and under Wine now and then refuses to ("File too
// large"): there the end of the file is moved through its handle. False when it could not be.
bool GrowFile(const std::string& path, std::uint64_t bytes);

// Sets the last change of the file or folder `path` to `t`, to the system's finest step.
// Windows' C runtime sets whole seconds only, and of files alone: there it goes through a
// handle. False when it could not be set.
bool SetFileTime(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace kv::testing
