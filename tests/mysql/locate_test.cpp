#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "mysql/client.h"
#include "support/temp_config.h"

namespace kv::mysql {
namespace {

namespace fs = std::filesystem;

std::string join(std::initializer_list<std::string> parts) {
  fs::path p;
  for (const auto& part : parts) p /= part;
  return p.string();
}

// An in-memory machine: environment, folders (name -> is folder) and existing files.
struct FakeMachine {
  std::map<std::string, std::string> env;
  std::map<std::string, std::map<std::string, bool>> dirs;
  std::set<std::string> files;

  WindowsFolders Folders() const {
    return {
        .getenv = [this](const std::string& n) -> std::optional<std::string> {
          auto it = env.find(n);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .list = [this](const std::string& d) -> std::optional<std::vector<WindowsFolders::Entry>> {
          auto it = dirs.find(d);
          if (it == dirs.end()) return std::nullopt;
          std::vector<WindowsFolders::Entry> out;
          // Newest first, as a listing may well come.
          for (auto e = it->second.rbegin(); e != it->second.rend(); ++e)
            out.push_back({e->first, e->second});
          return out;
        },
        .exists = [this](const std::string& p) { return files.contains(p) || dirs.contains(p); },
    };
  }
  void Install(const std::string& root, const std::string& name, bool with_client = true) {
    dirs[join({root, "MySQL"})][name] = true;
    if (with_client) files.insert(join({root, "MySQL", name, "bin", "mysql.exe"}));
  }
};

TEST(WindowsMySQLDirTest, PicksTheFirstInstallationWithAClient) {
  const std::string pf = "C:/Program Files", x86 = "C:/Program Files (x86)";
  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"oldest version first in byte order",
       [&](FakeMachine& m) {
         m.Install(pf, "MySQL Server 8.0");
         m.Install(pf, "MySQL Server 5.7");
       },
       join({pf, "MySQL", "MySQL Server 5.7"})},
      {"a folder without the client is passed over",
       [&](FakeMachine& m) {
         m.Install(pf, "MySQL Server 5.7", false);
         m.Install(pf, "MySQL Server 8.0");
       },
       join({pf, "MySQL", "MySQL Server 8.0"})},
      {"the prefix is case-sensitive, and files do not count",
       [&](FakeMachine& m) {
         m.Install(pf, "mysql server 8.0");
         m.Install(pf, "MySQL Workbench 8.0");
         m.dirs[join({pf, "MySQL"})]["MySQL Server 9.0"] = false;
         m.files.insert(join({pf, "MySQL", "MySQL Server 9.0", "bin", "mysql.exe"}));
       },
       ""},
      {"the 32-bit folder is searched second",
       [&](FakeMachine& m) {
         m.Install(pf, "MySQL Server 8.0", false);
         m.Install(x86, "MySQL Server 5.5");
       },
       join({x86, "MySQL", "MySQL Server 5.5"})},
      {"an unlistable first folder is skipped",
       [&](FakeMachine& m) { m.Install(x86, "MySQL Server 5.1"); },
       join({x86, "MySQL", "MySQL Server 5.1"})},
      {"no variables, no installation", [&](FakeMachine& m) { m.env.clear(); }, ""},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.env = {{"ProgramFiles", pf}, {"ProgramFiles(x86)", x86}};
    c.setup(m);
    EXPECT_EQ(findWindowsMySQLDir(m.Folders()), c.want) << c.name;
  }
}

TEST(WindowsMySQLDirTest, ReadsTheRealFileSystem) {
  testing::TempConfig tmp;
  std::string pf = tmp.Root() + "/pf";
  fs::create_directories(join({pf, "MySQL", "MySQL Server 8.0", "bin"}));
  fs::create_directories(join({pf, "MySQL", "MySQL Server 8.4", "bin"}));
  testing::WriteAll(join({pf, "MySQL", "MySQL Server 8.4", "bin", "mysql.exe"}), "");
  testing::ScopedEnv env("ProgramFiles", pf);
  env.Set("ProgramFiles(x86)", std::nullopt);
  EXPECT_EQ(findWindowsMySQLDir(systemWindowsFolders()), join({pf, "MySQL", "MySQL Server 8.4"}));
}

}  // namespace
}  // namespace kv::mysql
