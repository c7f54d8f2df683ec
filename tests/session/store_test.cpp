#include "session/store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "session/secrets.h"
#include "support/temp_config.h"

namespace kv::session {
namespace {

using namespace std::chrono_literals;
using kv::testing::ReadAll;
using kv::testing::WriteAll;

class StoreTest : public kv::testing::ConfigTest {
 protected:
  std::string sessionFile() const { return config_.ConfigDir() + "/session.json"; }
  std::string prefsFile() const { return config_.ConfigDir() + "/prefs.json"; }
  Store store_;
};

// Windows keeps access lists instead of modes (the platform tests check those).
#ifdef _WIN32
constexpr bool kModes = false;
int modeOf(const std::string&) { return -1; }
#else
constexpr bool kModes = true;
int modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
#endif

TEST_F(StoreTest, FirstLoadMintsOneDeviceIdAndKeepsIt) {
  auto a = store_.Load();
  ASSERT_TRUE(a.has_value()) << a.error().What();
  auto b = store_.Load();
  EXPECT_EQ(a->device_id, b->device_id);
  EXPECT_EQ(a->device_id.size(), 36u);
  EXPECT_EQ(ReadAll(sessionFile()), "{\n  \"device_id\": \"" + a->device_id + "\"\n}");
  if (kModes) {
    EXPECT_EQ(modeOf(config_.ConfigDir()), 0700);
    EXPECT_EQ(modeOf(sessionFile()), 0600);
  }
}

// A user named José: the session and the preferences beneath an APPDATA beyond ASCII land in
// that very folder and are read back from it.
TEST_F(StoreTest, KeepsItsFilesBeneathAnAppDataNamedBeyondASCII) {
  namespace fs = std::filesystem;
  const std::u8string name = u8"Jos\u00e9 \u4e16\u754c";
  kv::testing::ScopedEnv env("APPDATA",
                             config_.Root() + "/" + std::string(name.begin(), name.end()));
  Store store;
  ASSERT_TRUE(store.Save(State{.email = "a@b.c", .token = "tok", .device_id = "dev"}));
  ASSERT_TRUE(store.SetPrefs({{"background_enabled", "false"}}));
  // Found through the listing, whose names come back as the system holds them.
  std::vector<fs::path> named;
  for (const auto& e : fs::directory_iterator(config_.Root())) {
    if (e.path().filename().u8string() == name) named.push_back(e.path());
  }
  ASSERT_EQ(named.size(), 1u) << [&] {
    std::string seen;
    for (const auto& e : fs::directory_iterator(config_.Root())) {
      auto u8 = e.path().filename().u8string();
      seen += " [" + std::string(u8.begin(), u8.end()) + "]";
    }
    return seen;
  }();
  EXPECT_TRUE(fs::is_regular_file(named[0] / "kestrova" / "session.json"));
  EXPECT_TRUE(fs::is_regular_file(named[0] / "kestrova" / "prefs.json"));
  Store again;
  EXPECT_EQ(again.Load()->email, "a@b.c");
  EXPECT_EQ(again.GetPref("background_enabled", "").value(), "false");
}

TEST_F(StoreTest, SessionFileFormatAndClear) {
  State s{.email = "a@b.c", .token = "tok", .device_id = "dev"};
  ASSERT_TRUE(store_.Save(s));
  EXPECT_EQ(ReadAll(sessionFile()),
            "{\n  \"email\": \"a@b.c\",\n  \"token\": \"tok\",\n  \"device_id\": \"dev\"\n}");
  ASSERT_TRUE(store_.Clear(s));
  auto loaded = store_.Load();
  EXPECT_EQ(*loaded, (State{.device_id = "dev"}));
}

TEST_F(StoreTest, UndecodableSessionIsAnErrorAndLeftAlone) {
  std::filesystem::create_directories(config_.ConfigDir());
  for (std::string bad : {"{not json", R"({"email": 5})", "[]"}) {
    WriteAll(sessionFile(), bad);
    EXPECT_FALSE(store_.Load().has_value()) << bad;
    EXPECT_EQ(ReadAll(sessionFile()), bad);
  }
  WriteAll(sessionFile(), R"({"email":"x@y","unknown":1,"token":null})");
  auto s = store_.Load();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->email, "x@y");
  EXPECT_FALSE(s->device_id.empty());
}

TEST_F(StoreTest, SaveIfUnchangedWritesOnlyOverTheExpectedState) {
  State base{.email = "a@b.c", .token = "old", .device_id = "dev"};
  ASSERT_TRUE(store_.Save(base));
  State other = base;
  other.token = "from-another-process";
  ASSERT_TRUE(store_.Save(other));

  State mine = base;
  mine.token = "relogin";
  EXPECT_EQ(store_.SaveIfUnchanged(mine, base), false);
  EXPECT_EQ(store_.Load()->token, "from-another-process");
  EXPECT_EQ(store_.SaveIfUnchanged(mine, other), true);
  EXPECT_EQ(store_.Load()->token, "relogin");
}

TEST_F(StoreTest, PreferenceReadsAndDefaults) {
  ASSERT_TRUE(store_.SetPrefs(
      {{"port", " 9000 "}, {"empty", ""}, {"zero", "0"}, {"neg", "-5"}, {"abc", "abc"}}));
  EXPECT_EQ(store_.GetPref("empty", "def"), "def");
  EXPECT_EQ(store_.GetPref("missing", "def"), "def");
  struct Case {
    const char* key;
    int want;
  } cases[] = {{"port", 9000}, {"zero", 8090}, {"neg", 8090}, {"abc", 8090}, {"missing", 8090}};
  for (const auto& c : cases) EXPECT_EQ(store_.GetPrefInt(c.key, 8090), c.want) << c.key;
  EXPECT_EQ(
      ReadAll(prefsFile()),
      "{\n  \"abc\": \"abc\",\n  \"empty\": \"\",\n  \"neg\": \"-5\",\n  \"port\": \" 9000 \",\n"
      "  \"zero\": \"0\"\n}");
  if (kModes) {
    EXPECT_EQ(modeOf(prefsFile()), 0600);
  }
}

TEST_F(StoreTest, BadKeysWriteNothing) {
  ASSERT_TRUE(store_.SetPrefs({{"keep", "1"}}));
  for (std::string bad : {std::string(""), std::string("  "), std::string("a\0b", 3)}) {
    auto st = store_.SetPrefs({{"good", "x"}, {bad, "y"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "invalid preference key");
  }
  EXPECT_EQ(store_.GetPref("good", "none"), "none");
  std::filesystem::remove(prefsFile());
  EXPECT_TRUE(store_.SetPrefs({}));
  EXPECT_FALSE(std::filesystem::exists(prefsFile()));
}

TEST_F(StoreTest, BrokenPrefsReadAsEmptyAndAreKeptAsideOnTheNextWrite) {
  std::filesystem::create_directories(config_.ConfigDir());
  WriteAll(prefsFile(), "{\"auth_secret\": \"abc\", broken");
  EXPECT_EQ(store_.GetPref("auth_secret", "def"), "def");
  ASSERT_TRUE(store_.SetPrefs({{"a", "1"}}));
  EXPECT_EQ(ReadAll(prefsFile()), "{\n  \"a\": \"1\"\n}");
  EXPECT_EQ(ReadAll(prefsFile() + ".corrupt"), "{\"auth_secret\": \"abc\", broken");
  // Non-string values make the map undecodable as a whole.
  WriteAll(prefsFile(), R"({"a": "1", "b": 2})");
  EXPECT_EQ(store_.GetPref("a", "def"), "def");
}

TEST_F(StoreTest, EveryBrokenPrefsFileIsKeptAside) {
  std::filesystem::create_directories(config_.ConfigDir());
  for (std::string broken : {"first broken", "second broken", "third broken"}) {
    WriteAll(prefsFile(), broken);
    ASSERT_TRUE(store_.SetPrefs({{"a", broken}}));
  }
  EXPECT_EQ(ReadAll(prefsFile() + ".corrupt"), "first broken");
  EXPECT_EQ(ReadAll(prefsFile() + ".corrupt.2"), "second broken");
  EXPECT_EQ(ReadAll(prefsFile() + ".corrupt.3"), "third broken");
  EXPECT_EQ(store_.GetPref("a", ""), "third broken");
}

TEST_F(StoreTest, AnUnreadablePrefsFileIsNeitherMovedNorReplaced) {
  // A folder in the file's place cannot be read; its content is unknown, so nothing may
  // replace it.
  std::filesystem::create_directories(prefsFile());
  WriteAll(prefsFile() + "/inside", "x");
  EXPECT_EQ(store_.GetPref("a", "def"), "def");
  EXPECT_FALSE(store_.SetPrefs({{"a", "1"}}).has_value());
  EXPECT_EQ(ReadAll(prefsFile() + "/inside"), "x");
  EXPECT_FALSE(std::filesystem::exists(prefsFile() + ".corrupt"));
}

TEST_F(StoreTest, LooseSessionFileModesAreTightenedByTheNextWrite) {
  if (!kModes) GTEST_SKIP() << "Windows files have no modes";
  ASSERT_TRUE(store_.Save({.email = "a@b.c", .device_id = "dev"}));
  EXPECT_TRUE(kv::platform::SetMode(sessionFile(), kv::platform::kSharedFileMode));
  ASSERT_TRUE(store_.Load().has_value());
  EXPECT_EQ(modeOf(sessionFile()), 0644) << "reading changes nothing";
  ASSERT_TRUE(store_.Save({.email = "x@y.z", .device_id = "dev"}));
  EXPECT_EQ(modeOf(sessionFile()), 0600);
}

TEST_F(StoreTest, WritersInTwoProcessesKeepEachOthersKeys) {
#ifdef _WIN32
  GTEST_SKIP() << "the second writer is a fork() of the test program";
#else
  constexpr int kKeys = 40;
  auto writer = [this](const char* prefix) {
    for (int i = 0; i < kKeys; ++i) {
      if (!store_.SetPrefs({{std::string(prefix) + std::to_string(i), "v"}})) return false;
    }
    return true;
  };
  pid_t child = ::fork();
  if (child == 0) ::_exit(writer("child") ? 0 : 1);
  bool ok = writer("parent");
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto j = base::ParseJson(ReadAll(prefsFile()));
  EXPECT_EQ(j->size(), 2u * kKeys);
#endif
}

TEST_F(StoreTest, LockHeldElsewhereFailsReadsAndWritesAfterTheDeadline) {
#ifdef _WIN32
  GTEST_SKIP() << "the lock's holder is a fork() of the test program";
#else
  ASSERT_TRUE(store_.SetPrefs({{"k", "stored"}}));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = platform::FileLock::Acquire(prefsFile() + ".lock");
    char c = lock ? 'y' : 'n';
    ssize_t n = ::write(ready[1], &c, 1);
    ::sleep(30);
    ::_exit(n == 1 ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Store busy({.lock_timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto st = busy.SetPrefs({{"k", "new"}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrLockViolation));
  // A busy file is an error to the reader, never the default value.
  auto read = busy.GetPref("k", "default");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), ErrLockViolation));
  EXPECT_FALSE(busy.GetPrefInt("k", 8090).has_value());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(store_.GetPref("k", "default"), "stored");
  ::close(ready[0]);
  ::close(ready[1]);
#endif
}

// Preferences another program keeps past a whole wait: the reads and writes after it try once
// rather than each wait again (the daemon reads several for one request), and once the file
// was taken again they wait as before.
TEST_F(StoreTest, PrefsHeldPastAWaitAreNotWaitedForAgainUntilTakenAgain) {
  ASSERT_TRUE(store_.SetPrefs({{"k", "stored"}}));
  Store busy({.lock_timeout = 1s});
  auto took = [](const std::function<void()>& call) {
    auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
  };
  auto busyRead = [&] {
    auto r = busy.GetPref("k", "default");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrLockViolation));
  };
  auto held = platform::FileLock::Acquire(prefsFile() + ".lock");
  ASSERT_TRUE(held);
  EXPECT_GE(took(busyRead), 1s);
  EXPECT_LT(took(busyRead), 500ms);
  EXPECT_LT(took([&] { EXPECT_FALSE(busy.GetPrefInt("k", 8090).has_value()); }), 500ms);
  EXPECT_LT(took([&] { EXPECT_FALSE(busy.SetPrefs({{"k", "new"}})); }), 500ms);

  held->Release();
  EXPECT_EQ(busy.GetPref("k", "default"), "stored");
  held = platform::FileLock::Acquire(prefsFile() + ".lock");
  ASSERT_TRUE(held);
  EXPECT_GE(took(busyRead), 1s);
  held->Release();
  ASSERT_TRUE(busy.SetPrefs({{"k", "new"}}));
  held = platform::FileLock::Acquire(prefsFile() + ".lock");
  ASSERT_TRUE(held);
  EXPECT_GE(took([&] { EXPECT_FALSE(busy.SetPrefs({{"k", "lost"}})); }), 1s);
  held->Release();
  EXPECT_EQ(store_.GetPref("k", "default"), "new");
}

// The same for the session, which the daemon reads again for every request, one sync at a
// time: each of them waiting the whole wait kept the requests behind it for tens of seconds.
// Nothing is written while the file is held, and every call fails with the lock's error.
TEST_F(StoreTest, SessionHeldPastAWaitIsNotWaitedForAgainUntilTakenAgain) {
  const State stored{.email = "a@b.c", .token = "tok", .device_id = "dev"};
  ASSERT_TRUE(store_.Save(stored));
  const std::string before = ReadAll(sessionFile());
  Store busy({.lock_timeout = 1s});
  const State other{.email = "x@y.z", .token = "other", .device_id = "dev"};
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"Load",
       [&]() -> Status {
         auto r = busy.Load();
         if (r) return Ok();
         return Fail(r.error());
       }},
      {"Save", [&] { return busy.Save(other); }},
      {"SaveIfUnchanged",
       [&]() -> Status {
         auto r = busy.SaveIfUnchanged(other, stored);
         if (r) return Ok();
         return Fail(r.error());
       }},
      {"Clear",
       [&] {
         State s = stored;
         return busy.Clear(s);
       }},
  };
  auto took = [](const std::function<Status()>& call, Status& out) {
    auto start = std::chrono::steady_clock::now();
    out = call();
    return std::chrono::steady_clock::now() - start;
  };
  for (const auto& [first, call] : calls) {
    SCOPED_TRACE(first);
    auto held = platform::FileLock::Acquire(sessionFile() + ".lock");
    ASSERT_TRUE(held);
    Status st = Ok();
    EXPECT_GE(took(call, st), 1s);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrLockViolation));
    for (const auto& [name, next] : calls) {
      SCOPED_TRACE(name);
      EXPECT_LT(took(next, st), 500ms);
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrLockViolation));
    }
    EXPECT_EQ(ReadAll(sessionFile()), before);
    held->Release();
    // Taken again: the next hold is waited for again.
    auto loaded = busy.Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().What();
    EXPECT_EQ(*loaded, stored);
  }
}

TEST_F(StoreTest, SecretsRoundTripAndNeverAppearInTheClear) {
  ASSERT_TRUE(SavePassword(store_, "p@ss word"));
  ASSERT_TRUE(SaveFarwireToken(store_, "fw-token"));
  EXPECT_EQ(LoadPassword(store_), "p@ss word");
  EXPECT_EQ(LoadFarwireToken(store_), "fw-token");
  auto prefs = ReadAll(prefsFile());
  EXPECT_EQ(prefs.find("p@ss"), std::string::npos);
  EXPECT_EQ(prefs.find("fw-token"), std::string::npos);

  ASSERT_TRUE(SavePassword(store_, ""));
  EXPECT_EQ(store_.GetPref("auth_secret", "missing"), "missing");  // stored as ""
  EXPECT_NE(ReadAll(prefsFile()).find("\"auth_secret\": \"\""), std::string::npos);
  EXPECT_EQ(LoadPassword(store_), "");
}

TEST_F(StoreTest, DamagedOrForeignSecretsLoadEmpty) {
  ASSERT_TRUE(SavePassword(store_, "secret"));
  std::string good = store_.GetPref("auth_secret", "").value();
  // A byte of the sealed part near the end: Windows' blob begins with fields of its own
  // (Wine's DPAPI reads past a change to its description).
  std::string flipped = good;
  size_t at = flipped.size() - 8;
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  for (const auto& v : {std::string("not base64!"), std::string("c2VjcmV0"), flipped}) {
    ASSERT_TRUE(store_.SetPrefs({{"auth_secret", v}}));
    EXPECT_EQ(LoadPassword(store_), "") << v;
  }
}

TEST_F(StoreTest, TebexSecretsAreScoped) {
  for (auto [a, b] : {std::pair{0LL, 5LL}, std::pair{5LL, -1LL}}) {
    auto st = SaveTebexSecret(store_, a, b, "x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "invalid Tebex credential scope");
    EXPECT_EQ(LoadTebexSecret(store_, a, b), "");
  }
  ASSERT_TRUE(SaveTebexSecret(store_, 7, 12, "seven-twelve"));
  ASSERT_TRUE(SaveTebexSecret(store_, 12, 7, "twelve-seven"));
  EXPECT_EQ(LoadTebexSecret(store_, 7, 12), "seven-twelve");
  EXPECT_EQ(LoadTebexSecret(store_, 12, 7), "twelve-seven");
  EXPECT_NE(store_.GetPref("tebex_secret_7_12", ""), "");
}

}  // namespace
}  // namespace kv::session
