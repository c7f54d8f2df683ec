// The program's text is UTF-8 and so are its paths: the manifest every program of the Windows
// build carries makes the system's narrow calls and the C runtime take UTF-8, and the one
// conversion of the platform layer builds paths from text where std::filesystem would not.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/archive.h"
#include "base/context.h"
#include "local/delete.h"
#include "net/download.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/cachedir.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

const std::string kName = "Jos\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c";  // "José 世界"
const std::wstring kWideName = L"Jos\u00e9 \u4e16\u754c";

class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(TempDir()) / ("kv code page " + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The UTF-8 text of a file in the scratch folder, as product code holds it.
  std::string Text(const std::string& name) const { return UTF8Of(dir_) + "\\" + name; }
  bool ExistsWide(const std::wstring& name) const { return fs::exists(dir_ / name); }

  fs::path dir_;
};

TEST_F(CodePageTest, TheProgramRunsWithUTF8AsItsCodePage) { EXPECT_EQ(::GetACP(), CP_UTF8); }

TEST_F(CodePageTest, TheCRuntimesNarrowCallsTakeUTF8) {
  FILE* f = std::fopen(Text(kName + ".fopen").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(ExistsWide(kWideName + L".fopen"));

  { std::ofstream(Text(kName + ".stream")) << "x"; }
  EXPECT_TRUE(ExistsWide(kWideName + L".stream"));
  std::string back;
  std::ifstream(Text(kName + ".stream")) >> back;
  EXPECT_EQ(back, "x");

  ASSERT_EQ(::_wputenv_s(L"KV_CODE_PAGE_PROBE", kWideName.c_str()), 0);
  const char* v = std::getenv("KV_CODE_PAGE_PROBE");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), kName);
}

// std::filesystem reads a narrow string in the C runtime's code page whatever the manifest
// says: the fault the conversion of the platform layer is there for.
TEST_F(CodePageTest, PathsFromTextGoThroughTheOneConversion) {
  EXPECT_NE(fs::path(kName).wstring(), kWideName) << "std::filesystem reads UTF-8 now: simplify";
  EXPECT_EQ(PathFromUTF8(kName).wstring(), kWideName);
  EXPECT_EQ(UTF8Of(fs::path(kWideName)), kName);
  EXPECT_EQ(UTF8Of(PathFromUTF8(Text(kName))), Text(kName));

  ASSERT_TRUE(fs::create_directories(PathFromUTF8(Text(kName)) / "sub"));
  EXPECT_TRUE(ExistsWide(kWideName + L"\\sub"));
  ASSERT_TRUE(MkdirAll(Text(kName + " 2") + "\\deeper", kPrivateDirMode));
  EXPECT_TRUE(ExistsWide(kWideName + L" 2\\deeper"));

  // Neither throws: a lone surrogate (a name Windows can hold) and bytes that are not UTF-8
  // both come out as U+FFFD.
  EXPECT_EQ(UTF8Of(fs::path(std::wstring(L"a\xd800z"))), "a\xef\xbf\xbdz");
  EXPECT_EQ(PathFromUTF8("a\xff"
                         "z")
                .wstring(),
            L"a\ufffdz");
}

// Product code beneath a folder named beyond ASCII: a zip made from a file there and extracted
// there, and a download into a folder the download makes.
TEST_F(CodePageTest, ArchivesAndDownloadsBeneathAFolderBeyondASCII) {
  const std::string folder = Text(kName);
  ASSERT_TRUE(MkdirAll(folder, kPrivateDirMode));
  { std::ofstream(dir_ / kWideName / L"level.dat", std::ios::binary) << "world"; }
  auto zip = archive::Writer::ToFile(folder + "\\world.zip", archive::Format::kZip);
  ASSERT_TRUE(zip) << zip.error().What();
  auto added = (*zip)->AddFileFrom("level.dat", folder + "\\level.dat", {});
  ASSERT_TRUE(added) << added.error().What();
  ASSERT_TRUE((*zip)->Close());
  auto st = archive::ExtractAll(folder + "\\world.zip", folder + "\\restored", {});
  ASSERT_TRUE(st) << st.error().What();
  std::string back;
  std::ifstream(dir_ / kWideName / L"restored" / L"level.dat") >> back;
  EXPECT_EQ(back, "world");

  net::Router router;
  ASSERT_TRUE(router.Handle("/file", [](net::Request&, net::ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write("payload");
  }));
  net::HttpServer server(std::move(router));
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().What();
  ASSERT_TRUE(server.Start(std::move(*listener)));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/file";
  auto got = net::DownloadFile(Context::Background(), net::HttpClient(), url,
                               folder + "\\downloads\\file.bin", {});
  server.Shutdown(std::chrono::milliseconds(500));
  ASSERT_TRUE(got) << got.error().What();
  std::ifstream(dir_ / kWideName / L"downloads" / L"file.bin") >> back;
  EXPECT_EQ(back, "payload");
}

// A server deletion never reaches the user's home folder, named beyond ASCII or not.
TEST_F(CodePageTest, TheHomeFolderIsRefusedAsADeletionTarget) {
  const std::string home = Text(kName);
  ASSERT_TRUE(MkdirAll(home, kPrivateDirMode));
  const wchar_t* old = ::_wgetenv(L"USERPROFILE");
  struct Restore {
    std::wstring value;
    ~Restore() { ::_wputenv_s(L"USERPROFILE", value.c_str()); }
  } restore{old != nullptr ? old : L""};
  ASSERT_EQ(::_wputenv_s(L"USERPROFILE", (dir_ / kWideName).wstring().c_str()), 0);
  for (const std::string& target : {home, UTF8Of(dir_)}) {
    auto v = local::validateDeletePath(target);
    ASSERT_FALSE(v) << target;
    EXPECT_EQ(v.error().What(), "refusing to delete a drive, home folder or application folder");
  }
  auto inside = local::validateDeletePath(home + "\\Kestrova Servers\\mc");
  EXPECT_TRUE(inside) << inside.error().What();
}

}  // namespace
}  // namespace kv::platform
